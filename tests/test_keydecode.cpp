// Terminal input to BIOS key codes: byte strings as terminals send them, and
// the key codes of ncurses' keypad mode.
#include "keydecode.h"

#include <gtest/gtest.h>

#include <curses.h>

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <string>
#include <vector>

namespace {

// Feeds `bytes` to the decoder the way the console does: one byte more while
// the decoder asks for it, "nothing more" at the end of the input, and the
// bytes after each key start the next one.
std::vector<uint16_t> DecodeAll(const std::string& bytes, HighBytes high = HighBytes::kUtf8) {
    std::vector<uint16_t> codes;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t count = 1;
        DecodedKey key;
        for (;;) {
            const bool more = start + count < bytes.size();
            key = DecodeInput(data + start, count, high, true);
            if (key.complete) break;
            if (!more) {
                key = DecodeInput(data + start, count, high, false);
                break;
            }
            ++count;
        }
        EXPECT_TRUE(key.complete);
        EXPECT_GE(key.length, 1u);
        EXPECT_LE(key.length, count);
        codes.push_back(key.code);
        start += key.length;
    }
    return codes;
}

std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char buf[8];
        if (c == 0x1B)
            out += "ESC ";
        else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02X ", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
            out += ' ';
        }
    }
    return out;
}

struct ByteCase {
    std::string bytes;
    std::vector<uint16_t> codes;
};

void ExpectDecodes(const std::vector<ByteCase>& cases, HighBytes high = HighBytes::kUtf8) {
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(Printable(c.bytes));
        EXPECT_EQ(DecodeAll(c.bytes, high), c.codes);
    }
}

constexpr uint16_t kUnknown = kUnknownKey;

TEST(KeyDecode, PlainBytesAndControlCharacters) {
    ExpectDecodes(
        {
            {"Y", {0x1559}},
            {"y", {0x1579}},
            {"N", {0x314E}},
            {"n", {0x316E}},
            {" ", {0x3920}},
            {"~", {0x297E}},
            {"1", {0x0231}},
            {"!", {0x0221}},
            {"\r", {0x1C0D}},
            {"\n", {0x1C0D}},
            {"\t", {0x0F09}},
            {"\x7f", {0x0E08}},
            {"\x08", {0x0E08}},
            {"\x19", {0x1519}},
            {"\x01", {0x1E01}},
            {std::string(1, '\0'), {0x0300}},
            {"yN", {0x1579, 0x314E}},
        },
        HighBytes::kUtf8);
}

TEST(KeyDecode, EscapeAloneAndAltAsEscPrefix) {
    ExpectDecodes(
        {
            {"\x1b", {0x011B}},
            {"\x1b\x1b", {0x011B, 0x011B}}, // Esc twice, not Alt-Esc
            {"\x1bs", {0x1F00}},            // Alt-S
            {"\x1bS", {0x1F00}},
            {"\x1b"
             "d",
             {0x2000}}, // Alt-D
            {"\x1bx", {0x2D00}},
            {"\x1b"
             "1",
             {0x7800}}, // the top row has codes of its own
            {"\x1b"
             "0",
             {0x8100}},
            {"\x1b=", {0x8300}},
            {"\x1b\x7f", {0x0E00}},
            {"\x1b\r", {0x1C00}},
            {"\x1b\t", {0x0F00}}, // the Linux console's Shift-Tab
            {"\x1b[", {0x1A00}},  // Alt-[ cut short
            {"\x1bO", {0x1800}},  // Alt-Shift-O cut short
            {"\x1bs\x1b"
             "d",
             {0x1F00, 0x2000}},
        },
        HighBytes::kUtf8);
}

TEST(KeyDecode, CursorAndEditingKeysInTheirUsualSequences) {
    ExpectDecodes(
        {
            {"\x1b[A", {0x4800}},  {"\x1b[B", {0x5000}},  {"\x1b[C", {0x4D00}},
            {"\x1b[D", {0x4B00}},  {"\x1bOA", {0x4800}},  {"\x1bOD", {0x4B00}},
            {"\x1b[H", {0x4700}},  {"\x1bOH", {0x4700}},  {"\x1b[1~", {0x4700}},
            {"\x1b[7~", {0x4700}}, {"\x1b[F", {0x4F00}},  {"\x1bOF", {0x4F00}},
            {"\x1b[4~", {0x4F00}}, {"\x1b[8~", {0x4F00}}, {"\x1b[2~", {0x5200}},
            {"\x1b[3~", {0x5300}}, {"\x1b[5~", {0x4900}}, {"\x1b[6~", {0x5100}},
            {"\x1b[Z", {0x0F00}},  {"\x1bOM", {0x1C0D}},  {"\x1b[1;2A", {0x4800}},
        },
        HighBytes::kUtf8);
}

TEST(KeyDecode, CtrlAndAltWithCursorKeys) {
    ExpectDecodes(
        {
            {"\x1b[1;5D", {0x7300}}, // xterm
            {"\x1b[1;5C", {0x7400}},
            {"\x1b[5D", {0x7300}}, // older xterm, screen
            {"\x1b[5C", {0x7400}},
            {"\x1bOd", {0x7300}}, // rxvt
            {"\x1bOc", {0x7400}},
            {"\x1bO5D", {0x7300}},
            {"\x1b[1;5H", {0x7700}},
            {"\x1b[1;5F", {0x7500}},
            {"\x1b[3;5~", {0x9300}},
            {"\x1b[3^", {0x9300}},     // rxvt's Ctrl by final byte
            {"\x1b[1;3D", {0x9B00}},   // Alt-Left
            {"\x1b[1;7D", {kUnknown}}, // Ctrl-Alt-Left: no PC code
            {"\x1b[1;5Ax", {0x8D00, 0x2D78}},
        },
        HighBytes::kUtf8);
}

TEST(KeyDecode, FunctionKeys) {
    ExpectDecodes(
        {
            {"\x1bOP", {0x3B00}},
            {"\x1bOS", {0x3E00}},
            {"\x1b[11~", {0x3B00}},
            {"\x1b[15~", {0x3F00}},
            {"\x1b[17~", {0x4000}},
            {"\x1b[21~", {0x4400}},
            {"\x1b[23~", {0x8500}},
            {"\x1b[24~", {0x8600}},
            {"\x1b[[A", {0x3B00}},
            {"\x1b[[E", {0x3F00}},
            {"\x1b[1;2P", {0x5400}},
            {"\x1b[21;5~", {0x6700}},
            {"\x1b[21;3~", {0x7100}},
        },
        HighBytes::kUtf8);
}

TEST(KeyDecode, SequencesOfNoKeyMatchNothingAndDoNotSwallowTheNextKey) {
    ExpectDecodes(
        {
            {"\x1b[200~", {kUnknown}},  // bracketed paste start
            {"\x1b[?1;2c", {kUnknown}}, // a device attributes report
            {"\x1b[99~", {kUnknown}},
            {"\x1b[1;5X", {kUnknown}},
            {"\x1b[1\r", {kUnknown, 0x1C0D}}, // broken off by a control byte
            {"\x1b[1;5"
             "\x1b[A",
             {kUnknown, 0x4800}},
        },
        HighBytes::kUtf8);
    // A sequence without end is cut off rather than read forever.
    const std::string endless = "\x1b[" + std::string(100, '1');
    const DecodedKey cut = DecodeInput(reinterpret_cast<const uint8_t*>(endless.data()),
                                       endless.size(), HighBytes::kUtf8, true);
    EXPECT_TRUE(cut.complete);
    EXPECT_EQ(cut.code, kUnknown);
}

// Characters typed as text, as the field editor takes them: the code-page-437
// byte without a scan code where the code page has the character above ASCII;
// nothing a field takes where it lacks it, or has it only as the glyph of a
// control code.
const std::vector<ByteCase> kTypedText = {
    {"zo\xc3\xab", {0x2C7A, 0x186F, 0x0089}}, // zoë
    {"M\xc3\xbcller", {0x324D, 0x0081, 0x266C, 0x266C, 0x1265, 0x1372}},
    {"Pe\xc3\xb1"
     "a",
     {0x1950, 0x1265, 0x00A4, 0x1E61}},           // Peña
    {"\xc3\x89", {0x0090}},                       // É
    {"\xc3\x9f", {0x00E1}},                       // ß
    {"\xe2\x94\x80", {0x00C4}},                   // ─
    {"\xc2\xa0", {0x00FF}},                       // no-break space
    {"\xe2\x82\xac", {kUnknownKey}},              // € is not in the code page
    {"\xc3\xb5", {kUnknownKey}},                  // õ neither
    {"\xe2\x98\xba", {kUnknownKey}},              // ☺, the glyph of 0x01
    {"\xc2\xa7", {kUnknownKey}},                  // §, the glyph of 0x15
    {"\xe2\x8c\x82", {kUnknownKey}},              // ⌂, the glyph of 0x7F
    {"\xf0\x9f\x98\x80x", {kUnknownKey, 0x2D78}}, // an emoji, then x
    {"\xe0\x80\x80", {kUnknownKey}},              // an overlong NUL is no character
    {"\xed\xa0\x80", {kUnknownKey}},              // nor is a surrogate
};

TEST(KeyDecode, HighBytesAreTextOrEighthBitMeta) {
    // In a UTF-8 locale, bytes that start no character are Alt with the
    // byte's low seven bits.
    ExpectDecodes(kTypedText, HighBytes::kUtf8);
    ExpectDecodes(
        {
            {"\xf3", {0x1F00}},          // Alt-S as meta, nothing after it
            {"\xf3x", {0x1F00, 0x2D78}}, // ... and a key after it
            {"\xe4", {0x2000}},          // Alt-D
            {"\xc3"
             "A",
             {0x2E00, 0x1E41}},
        },
        HighBytes::kUtf8);
    // In an 8-bit locale every high byte is meta.
    ExpectDecodes(
        {
            {"\xf3", {0x1F00}},
            {"\xe4", {0x2000}},
            {"\xc3\xa9", {0x2E00, 0x8100}},
            {"\x80", {kUnknownKey}},
        },
        HighBytes::kMeta);
}

// Another multibyte locale's text is read by the C library in the thread's
// locale: here UTF-8 again, which must give what the decoder's own reading
// gives, character for character.
TEST(KeyDecode, TheTextOfAMultibyteLocaleIsReadInThatLocale) {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    ASSERT_NE(utf8, static_cast<locale_t>(0));
    const locale_t previous = uselocale(utf8);
    ExpectDecodes(
        {
            {"zo\xc3\xab", {0x2C7A, 0x186F, 0x0089}},
            {"\xe2\x94\x80", {0x00C4}},
            {"\xe2\x82\xac", {kUnknownKey}},
            {"\xf3x", {0x1F00, 0x2D78}},
        },
        HighBytes::kLocaleText);
    const auto* prefix = reinterpret_cast<const uint8_t*>("\xe2\x94");
    EXPECT_FALSE(DecodeInput(prefix, 2, HighBytes::kLocaleText, true).complete);
    uselocale(previous);
    freelocale(utf8);
}

TEST(KeyDecode, PrefixesAskForMoreBytes) {
    const std::vector<std::string> prefixes = {
        "\x1b", "\x1b[", "\x1b[1", "\x1b[1;5", "\x1bO", "\x1b[[", "\xc3", "\xe2\x94",
    };
    for (const std::string& bytes : prefixes) {
        SCOPED_TRACE(Printable(bytes));
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_FALSE(DecodeInput(data, bytes.size(), HighBytes::kUtf8, true).complete);
        EXPECT_TRUE(DecodeInput(data, bytes.size(), HighBytes::kUtf8, false).complete);
    }
    // Without a multibyte locale a lead byte is a whole key at once.
    const uint8_t lead = 0xC3;
    EXPECT_TRUE(DecodeInput(&lead, 1, HighBytes::kMeta, true).complete);
}

TEST(KeyDecode, DefinedSequencesDecodeAsTheirOwnCodes) {
    // The console defines these for ncurses; when ncurses passes them
    // through as bytes instead, the decoder must give the same key.
    for (const DefinedSequence& d : kDefinedSequences) {
        SCOPED_TRACE(Printable(d.bytes));
        EXPECT_EQ(DecodeAll(d.bytes), std::vector<uint16_t>{d.code});
    }
}

TEST(KeyDecode, CursesKeyCodes) {
    struct Case {
        int key;
        uint16_t code;
    };
    const Case cases[] = {
        {KEY_UP, 0x4800},
        {KEY_DOWN, 0x5000},
        {KEY_LEFT, 0x4B00},
        {KEY_RIGHT, 0x4D00},
        {KEY_HOME, 0x4700},
        {KEY_END, 0x4F00},
        {KEY_IC, 0x5200},
        {KEY_DC, 0x5300},
        {KEY_PPAGE, 0x4900},
        {KEY_NPAGE, 0x5100},
        {KEY_FIND, 0x4700},
        {KEY_SELECT, 0x4F00},
        {KEY_A1, 0x4700},
        {KEY_C1, 0x4F00},
        {KEY_BTAB, 0x0F00},
        {KEY_BACKSPACE, 0x0E08},
        {KEY_ENTER, 0x1C0D},
        {KEY_F(1), 0x3B00},
        {KEY_F(10), 0x4400},
        {KEY_F(11), 0x8500},
        {KEY_F(12), 0x8600},
        {KEY_F(13), 0x5400},
        {KEY_F(25), 0x5E00},
        {KEY_F(37), kUnknown},
        {KEY_F(49), 0x6800},
        {13, 0x1C0D},
        {10, 0x1C0D},
        {9, 0x0F09},
        {127, 0x0E08},
        {8, 0x0E08},
        {25, 0x1519},
        {27, 0x011B},
        {'Y', 0x1559},
        {' ', 0x3920},
        {KEY_RESIZE, kUnknown},
        {KEY_MOUSE, kUnknown},
        {KEY_MAX + 1, kUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(BiosCodeForCursesKey(c.key), c.code);
    }
}

} // namespace
