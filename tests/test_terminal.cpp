// How the terminal console shows PC attributes and which terminals get the
// cursor-shape sequence.
#include "terminal.h"

#include <gtest/gtest.h>

#include <curses.h>

namespace {

TEST(TerminalLook, PcColoursBecomeCursesColours) {
    struct Case {
        uint8_t attr;
        int colours;
        short fg, bg;
        bool bold, blink;
    };
    const Case cases[] = {
        // PC blue (1) is curses' COLOR_BLUE (4), PC red (4) is COLOR_RED (1).
        {0x1F, 256, 15, COLOR_BLUE, false, false},              // attr_BLW
        {0x1F, 8, COLOR_WHITE, COLOR_BLUE, true, false},        // bright as bold
        {0x4E, 256, 8 + COLOR_YELLOW, COLOR_RED, false, false}, // attr_RDYL
        {0x4E, 8, COLOR_YELLOW, COLOR_RED, true, false},
        {0x74, 16, COLOR_RED, COLOR_WHITE, false, false}, // attr_WRD
        {0xF4, 16, COLOR_RED, COLOR_WHITE, false, true},  // blink, background 7
        {0x9B, 256, 8 + COLOR_CYAN, COLOR_BLUE, false, true},
        {0x2F, 256, 15, COLOR_GREEN, false, false}, // attr_GRW
        {0x20, 256, COLOR_BLACK, COLOR_GREEN, false, false},
        {0x78, 16, 8 + COLOR_BLACK, COLOR_WHITE, false, false}, // dark grey
        {0x07, 8, COLOR_WHITE, COLOR_BLACK, false, false},
        {0x65, 8, COLOR_MAGENTA, COLOR_YELLOW, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c.attr) << " with " << std::dec << c.colours << " colours");
        const CellLook look = LookForAttribute(c.attr, c.colours);
        EXPECT_EQ(look.fg, c.fg);
        EXPECT_EQ(look.bg, c.bg);
        EXPECT_EQ(look.bold, c.bold);
        EXPECT_EQ(look.blink, c.blink);
        EXPECT_FALSE(look.reverse);
        EXPECT_FALSE(look.underline);
    }
}

// Without colours, the cells a user must tell apart look different: the
// highlighted menu cell from the others, a Y flag from an N flag, a key name
// from its meaning on the help line, an inactive key from an active one.
TEST(TerminalLook, WithoutColoursByLightness) {
    struct Case {
        uint8_t attr;
        bool reverse, underline, bold, dim, blink;
    };
    const Case cases[] = {
        {0x07, false, false, false, false, false}, // light grey on black: box shadows, N flags
        {0x0E, false, false, true, false, false},  // yellow on black: fields, Y flags
        {0x70, true, false, false, false, false},  // black on light grey: title, help texts
        {0x74, true, true, false, false, false},   // red on light grey: key names
        {0x78, true, false, false, true, false},   // dark grey on light grey: inactive key
        {0x20, true, false, false, false, false},  // black on green: menu cells
        {0x2F, false, false, true, false, false},  // white on green: the highlighted cell
        {0x10, true, false, false, false, false},  // black on blue: cell shadows
        {0x1F, false, false, true, false, false},  // white on blue: frames
        {0x18, false, false, false, true, false},  // dark grey on blue
        {0x4E, false, false, true, false, false},  // yellow on red: prompt boxes
        {0x3E, false, false, true, false, false},  // yellow on cyan
        {0x01, false, true, false, false, false},  // the monochrome adapter's underline
        {0x87, false, false, false, false, true},  {0xF4, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.attr));
        const CellLook look = LookForAttribute(c.attr, 0);
        EXPECT_EQ(look.reverse, c.reverse);
        EXPECT_EQ(look.underline, c.underline);
        EXPECT_EQ(look.bold, c.bold);
        EXPECT_EQ(look.dim, c.dim);
        EXPECT_EQ(look.blink, c.blink);
    }
}

TEST(TerminalCursor, ShapeSequenceOnlyForTerminalsThatTakeIt) {
    EXPECT_TRUE(TermTakesCursorShape("xterm"));
    EXPECT_TRUE(TermTakesCursorShape("xterm-256color"));
    EXPECT_TRUE(TermTakesCursorShape("tmux-256color"));
    EXPECT_TRUE(TermTakesCursorShape("screen"));
    EXPECT_TRUE(TermTakesCursorShape("rxvt-unicode"));
    EXPECT_FALSE(TermTakesCursorShape("linux"));
    EXPECT_FALSE(TermTakesCursorShape("vt100"));
    EXPECT_FALSE(TermTakesCursorShape("dumb"));
    EXPECT_FALSE(TermTakesCursorShape(""));
    EXPECT_FALSE(TermTakesCursorShape(nullptr));
}

} // namespace
