// The glyphs of code page 437 on a Linux terminal.
#pragma once

#include "pc.h"

#include <cstdint>

// Cp437ToUnicode (pc.h) gives the Unicode character of every code.

// The code that shows Unicode character `c`: the table of Cp437ToUnicode
// read the other way round, ASCII as itself; -1 when the code page lacks it.
int Cp437FromUnicode(char32_t c);

// What shows code `c` on a terminal whose character set lacks its glyph: an
// ASCII character, or (acs set) the VT100 line-drawing letter whose ncurses
// ACS character stands in for it (for example 'q' for ACS_HLINE), or (solid
// set) a whole cell in the character's colour: a blank in reverse video, for
// the full and half blocks. Double lines become single lines, accented
// letters their base letter. Only the blanks themselves (0x00, 0x20, 0xFF)
// stand in as blanks.
struct NarrowGlyph {
    char ch;
    bool acs;
    bool solid = false;
};
NarrowGlyph Cp437ToNarrow(uint8_t c);
