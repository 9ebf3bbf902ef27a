// The parts of the terminal console that do not need a terminal: how a PC
// attribute looks in curses terms, and which terminals take the cursor-shape
// sequence.
#pragma once

#include <cstdint>

// How one PC attribute (bits 0-3 foreground, 4-6 background, 7 blink) is
// shown. Colour numbers are curses' (COLOR_RED is 1, where the PC's red is 4).
struct CellLook {
    short fg = 7;
    short bg = 0;
    bool bold = false;
    bool blink = false;
    bool reverse = false;   // terminals without colours only
    bool underline = false; // terminals without colours only
    bool dim = false;       // terminals without colours only
};

// `colours` is the terminal's number of colours (curses' COLORS), 0 for a
// terminal without colours. With 16 or more colours the bright foregrounds
// 8-15 are colours 8-15; with 8 they are the dark colour in bold. Without
// colours the attribute is shown by the lightness of its two colours: reverse
// video where the background is the lighter, bold for a bright foreground,
// dim for dark grey, underline for coloured text on a light background and
// for blue on black (the monochrome adapter's underline attribute).
CellLook LookForAttribute(uint8_t attr, int colours);

// Whether a terminal of type `term` without the terminfo "Ss" capability is
// still known to take DECSCUSR (CSI n SP q), the cursor-shape sequence.
bool TermTakesCursorShape(const char* term);
