// The glyphs of code page 437 on a Linux terminal.
#pragma once

#include "pc.h"

#include <cstdint>

// Cp437ToUnicode (pc.h) gives the Unicode character of every code.

// What shows code `c` on a terminal that cannot take Unicode: an ASCII
// character, or (acs set) the VT100 line-drawing letter whose ncurses ACS
// character stands in for it (for example 'q' for ACS_HLINE). Double lines
// become single lines, accented letters their base letter, the half blocks
// blanks.
struct NarrowGlyph {
    char ch;
    bool acs;
};
NarrowGlyph Cp437ToNarrow(uint8_t c);
