// The CP437 glyph tables: Unicode for UTF-8 terminals, ASCII and the
// line-drawing set for the others.
#include "cp437.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(Cp437, GlyphsTheScreensUse) {
    struct Case {
        uint8_t code;
        char32_t unicode;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x10, U'\u25BA'}, {0x1F, U'\u25BC'},
        {'A', U'A'},       {'~', U'~'},       {0x7F, U'\u2302'}, {0x80, U'\u00C7'},
        {0x9C, U'\u00A3'}, {0xB0, U'\u2591'}, {0xB3, U'\u2502'}, {0xBA, U'\u2551'},
        {0xBF, U'\u2510'}, {0xC0, U'\u2514'}, {0xC4, U'\u2500'}, {0xC9, U'\u2554'},
        {0xCD, U'\u2550'}, {0xD9, U'\u2518'}, {0xDA, U'\u250C'}, {0xDB, U'\u2588'},
        {0xDC, U'\u2584'}, {0xDF, U'\u2580'}, {0xE1, U'\u00DF'}, {0xF8, U'\u00B0'},
        {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(Cp437ToUnicode(c.code, Cp437Controls::AsGlyphs), c.unicode);
    }
}

TEST(Cp437, EveryCodeHasAGlyphOfItsOwn) {
    // A slip in the table shows up as two codes with one glyph (only 0x00
    // and the space share theirs) or as a control character on the screen.
    std::set<char32_t> seen;
    for (int c = 1; c < 256; ++c) {
        const char32_t u = Cp437ToUnicode(static_cast<uint8_t>(c), Cp437Controls::AsGlyphs);
        SCOPED_TRACE(c);
        EXPECT_TRUE(u >= 0x20 && (u < 0x7F || u > 0x9F));
        EXPECT_TRUE(seen.insert(u).second);
    }
    for (int c = 0x20; c < 0x7F; ++c)
        EXPECT_EQ(Cp437ToUnicode(static_cast<uint8_t>(c), Cp437Controls::AsGlyphs),
                  static_cast<char32_t>(c));
}

// A page shows a control code as its PC glyph; text for a file or a printer
// keeps it the control character it is. Every other code reads the same both
// ways.
TEST(Cp437, ControlCodesAreGlyphsOnAPageAndThemselvesInText) {
    struct Case {
        uint8_t code;
        std::string glyphs, controls; // UTF-8
    };
    const Case cases[] = {
        {0x00, " ", std::string(1, '\0')},
        {0x01, "\xE2\x98\xBA", "\x01"},
        {0x09, "\xE2\x97\x8B", "\t"},
        {0x0C, "\xE2\x99\x80", "\f"},
        {0x1F, "\xE2\x96\xBC", "\x1F"},
        {0x7F, "\xE2\x8C\x82", "\x7F"},
        {0x20, " ", " "},
        {0x41, "A", "A"},
        {0x82, "\xC3\xA9", "\xC3\xA9"},
        {0xDB, "\xE2\x96\x88", "\xE2\x96\x88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        char out[3];
        const int glyph_size = Cp437ToUtf8(c.code, out, Cp437Controls::AsGlyphs);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(glyph_size)), c.glyphs);
        const int control_size = Cp437ToUtf8(c.code, out, Cp437Controls::AsControls);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(control_size)), c.controls);
    }
}

TEST(Cp437, NarrowFallback) {
    struct Case {
        uint8_t code;
        char ch;
        bool acs;
        bool solid;
    };
    const Case cases[] = {
        {0xC4, 'q', true, false},
        {0xCD, 'q', true, false},
        {0xB3, 'x', true, false},
        {0xBA, 'x', true, false},
        {0xDA, 'l', true, false},
        {0xC9, 'l', true, false},
        {0xBF, 'k', true, false},
        {0xC0, 'm', true, false},
        {0xD9, 'j', true, false},
        {0xC3, 't', true, false},
        {0xB4, 'u', true, false},
        {0xC2, 'w', true, false},
        {0xC1, 'v', true, false},
        {0xC5, 'n', true, false},
        {0xB1, 'a', true, false},
        {0x82, 'e', false, false},
        {0x8E, 'A', false, false},
        {'Y', 'Y', false, false},
        // The blocks: a cell in the character's colour.
        {0xDB, ' ', false, true},
        {0xDC, ' ', false, true},
        {0xDD, ' ', false, true},
        {0xDE, ' ', false, true},
        {0xDF, ' ', false, true},
        // The blanks.
        {0x00, ' ', false, false},
        {0x20, ' ', false, false},
        {0xFF, ' ', false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        const NarrowGlyph g = Cp437ToNarrow(c.code);
        EXPECT_EQ(g.ch, c.ch);
        EXPECT_EQ(g.acs, c.acs);
        EXPECT_EQ(g.solid, c.solid);
    }
    // Every code falls back to printable ASCII, a VT100 line-drawing letter
    // or a solid cell; only the blanks look blank.
    const char* vt100 = "`afgjklmnopqrstuvwxyz{|}~+,-.0h";
    for (int c = 0; c < 256; ++c) {
        const NarrowGlyph g = Cp437ToNarrow(static_cast<uint8_t>(c));
        SCOPED_TRACE(c);
        if (g.acs) {
            EXPECT_NE(std::strchr(vt100, g.ch), nullptr);
        } else {
            EXPECT_TRUE(g.ch >= 0x20 && g.ch < 0x7F);
        }
        if (g.ch == ' ' && !g.solid) {
            EXPECT_TRUE(c == 0x00 || c == 0x20 || c == 0xFF);
        }
    }
}

} // namespace
