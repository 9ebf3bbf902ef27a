// The About box and the exit banner.
#include "kembrilo.h"

#include <array>
#include <cstdio>
#include <string>

namespace {

// The text takes columns 8 to 71 of a box row: 80 columns less two bars and twice 7 blanks.
// About() has the matching columns 8 and 72 written out, so they change together with this width.
constexpr std::size_t kAboutWidth = 64;

constexpr const char* kAboutHeading =
    "KEMBRILO is made by Norve: utilities and care for Wildcat boards";

// The row loop in About() counts to 7 by itself and fills rows 14 to 20; an eighth line would need
// row 21, which is drawn there as a blank row.
constexpr std::array<const char*, 7> kAboutLines = {
    "Norve writes small, dependable tools for sysops who run Wildcat",
    "bulletin boards: mailing lists from the user file, listings for",
    "the front desk, envelopes for the yearly newsletter. We install",
    "them, keep them working on new machines, and change them when a",
    "board's needs change. Questions, fixes and custom work are wel-",
    "come: leave a message to the sysop on the Norve support board,",
    "or write to Norve, P.O. Box 1141, and we will answer in a week.",
};

constexpr bool FitsAboutWidth(const char* text) {
    return std::string_view(text).size() <= kAboutWidth;
}
// The heading is exactly 64 characters, so one more stops the build here.
static_assert(FitsAboutWidth(kAboutHeading));
static_assert([] {
    for (const char* line : kAboutLines)
        if (!FitsAboutWidth(line)) return false;
    return true;
}());

// A box line: the frame's bar and 7 blanks, 64 characters of text, 7 blanks
// and the bar.
std::string Padded(const char* text) {
    std::string s(text);
    // Pads a short text but would also silently cut a long one, which is why the widths are
    // checked at compile time.
    s.resize(kAboutWidth, ' ');
    return s;
}

} // namespace

// Paints rows 10 to 23 over whatever is there and restores nothing, so redrawing is left to the
// caller.
void About() {
    const std::string bar(1, kBoxVertical);
    const std::string top = FrameRow(kBoxTopLeft, kBoxHorizontal, kBoxTopRight);
    const std::string bottom = FrameRow(kBoxBottomLeft, kBoxHorizontal, kBoxBottomRight);
    const std::string empty = FrameRow(kBoxVertical, ' ', kBoxVertical);
    const std::string left = bar + std::string(7, ' ');
    const std::string right = std::string(7, ' ') + bar;

    ScrPrintf(10, 0, top.c_str(), attr_BLW);
    for (int row : {11, 13, 21, 22})
        ScrPrintf(row, 0, empty.c_str(), attr_BLW);
    ScrPrintf(12, 0, left.c_str(), attr_BLW);
    ScrPrintf(12, 8, Padded(kAboutHeading).c_str(), attr_BLW);
    // Bar and blanks fill columns 72 to 79; a longer string would run on into the next row.
    ScrPrintf(12, 72, right.c_str(), attr_BLW);
    for (int i = 0; i < 7; ++i) {
        const int row = 14 + i;
        ScrPrintf(row, 0, left.c_str(), attr_BLW);
        ScrPrintf(row, 8, Padded(kAboutLines[static_cast<std::size_t>(i)]).c_str(), attr_BLLCY);
        ScrPrintf(row, 72, right.c_str(), attr_BLW);
    }
    ScrPrintf(23, 0, bottom.c_str(), attr_BLW);
    // Holds the box on screen until a key comes; which key it was is dropped.
    bios_read_key();
}

// Goes to standard output instead of the screen cells, so it depends on neither scr_address nor
// the colour attributes.
void CopyrightMsg() {
    std::fputs("KEMBRILO.EXE  Version 1.00  -  Copyright (c) Norve, all rights reserved\n"
               "                   Norve support board: leave a message to the sysop\n"
               "                   Mail: Norve, P.O. Box 1141\n"
               "                   Custom work for Wildcat boards on request\n"
               "\n",
               stdout);
}
