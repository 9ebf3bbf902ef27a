// CP437 to Unicode follows IBM's code page 437 with the glyphs the PC's
// character ROM shows for the control codes
// (https://en.wikipedia.org/wiki/Code_page_437).
#include "cp437.h"

namespace {

// clang-format off
constexpr char16_t kUnicode[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8
};
// Indexed by the code itself, eight entries to a row, with the row's first code in the comment at
// its end. 0xC4 and 0xCD, the single and the double horizontal line, both hold 'q' with the second
// member set. The five codes 0xDB to 0xDF give the third member too; the other entries leave it
// out and get false. An entry must keep its place: one added or dropped in the middle shifts the
// codes after it.
constexpr NarrowGlyph kNarrow[256] = {
    {' ', false}, {'o', false}, {'o', false}, {'*', false}, {'`', true}, {'*', false}, {'*', false}, {'~', true}, // 00
    {'#', false}, {'o', false}, {'o', false}, {'m', false}, {'f', false}, {'d', false}, {'d', false}, {'*', false}, // 08
    {'>', false}, {'<', false}, {'|', false}, {'!', false}, {'P', false}, {'S', false}, {'_', false}, {'|', false}, // 10
    {'-', true}, {'.', true}, {'+', true}, {',', true}, {'L', false}, {'-', false}, {'^', false}, {'v', false}, // 18
    {' ', false}, {'!', false}, {'"', false}, {'#', false}, {'$', false}, {'%', false}, {'&', false}, {'\'', false}, // 20
    {'(', false}, {')', false}, {'*', false}, {'+', false}, {',', false}, {'-', false}, {'.', false}, {'/', false}, // 28
    {'0', false}, {'1', false}, {'2', false}, {'3', false}, {'4', false}, {'5', false}, {'6', false}, {'7', false}, // 30
    {'8', false}, {'9', false}, {':', false}, {';', false}, {'<', false}, {'=', false}, {'>', false}, {'?', false}, // 38
    {'@', false}, {'A', false}, {'B', false}, {'C', false}, {'D', false}, {'E', false}, {'F', false}, {'G', false}, // 40
    {'H', false}, {'I', false}, {'J', false}, {'K', false}, {'L', false}, {'M', false}, {'N', false}, {'O', false}, // 48
    {'P', false}, {'Q', false}, {'R', false}, {'S', false}, {'T', false}, {'U', false}, {'V', false}, {'W', false}, // 50
    {'X', false}, {'Y', false}, {'Z', false}, {'[', false}, {'\\', false}, {']', false}, {'^', false}, {'_', false}, // 58
    {'`', false}, {'a', false}, {'b', false}, {'c', false}, {'d', false}, {'e', false}, {'f', false}, {'g', false}, // 60
    {'h', false}, {'i', false}, {'j', false}, {'k', false}, {'l', false}, {'m', false}, {'n', false}, {'o', false}, // 68
    {'p', false}, {'q', false}, {'r', false}, {'s', false}, {'t', false}, {'u', false}, {'v', false}, {'w', false}, // 70
    {'x', false}, {'y', false}, {'z', false}, {'{', false}, {'|', false}, {'}', false}, {'~', false}, {'^', false}, // 78
    {'C', false}, {'u', false}, {'e', false}, {'a', false}, {'a', false}, {'a', false}, {'a', false}, {'c', false}, // 80
    {'e', false}, {'e', false}, {'e', false}, {'i', false}, {'i', false}, {'i', false}, {'A', false}, {'A', false}, // 88
    {'E', false}, {'a', false}, {'A', false}, {'o', false}, {'o', false}, {'o', false}, {'u', false}, {'u', false}, // 90
    {'y', false}, {'O', false}, {'U', false}, {'c', false}, {'}', true}, {'Y', false}, {'P', false}, {'f', false}, // 98
    {'a', false}, {'i', false}, {'o', false}, {'u', false}, {'n', false}, {'N', false}, {'a', false}, {'o', false}, // A0
    {'?', false}, {'-', false}, {'-', false}, {'/', false}, {'/', false}, {'!', false}, {'<', false}, {'>', false}, // A8
    {'a', true}, {'a', true}, {'a', true}, {'x', true}, {'u', true}, {'u', true}, {'u', true}, {'k', true}, // B0
    {'k', true}, {'u', true}, {'x', true}, {'k', true}, {'j', true}, {'j', true}, {'j', true}, {'k', true}, // B8
    {'m', true}, {'v', true}, {'w', true}, {'t', true}, {'q', true}, {'n', true}, {'t', true}, {'t', true}, // C0
    {'m', true}, {'l', true}, {'v', true}, {'w', true}, {'t', true}, {'q', true}, {'n', true}, {'v', true}, // C8
    {'v', true}, {'w', true}, {'w', true}, {'m', true}, {'m', true}, {'l', true}, {'l', true}, {'n', true}, // D0
    {'n', true}, {'j', true}, {'l', true}, {' ', false, true}, {' ', false, true}, {' ', false, true}, {' ', false, true}, {' ', false, true}, // D8
    {'a', false}, {'B', false}, {'G', false}, {'{', true}, {'S', false}, {'s', false}, {'u', false}, {'t', false}, // E0
    {'F', false}, {'O', false}, {'O', false}, {'d', false}, {'8', false}, {'f', false}, {'e', false}, {'n', false}, // E8
    {'=', false}, {'g', true}, {'z', true}, {'y', true}, {'(', false}, {')', false}, {'/', false}, {'~', false}, // F0
    {'f', true}, {'~', true}, {'~', true}, {'v', false}, {'n', false}, {'2', false}, {'#', false}, {' ', false}, // F8
};
// clang-format on

} // namespace

// A table lookup, except that AsControls passes the codes below 0x20 and 0x7F through unchanged.
// Code 0x0D, for example, gives U+000D with AsControls and the note U+266A otherwise; 0x7F gives
// U+007F or the house U+2302.
char32_t Cp437ToUnicode(uint8_t c, Cp437Controls controls) {
    if (controls == Cp437Controls::AsControls && (c < 0x20 || c == 0x7F))
        return static_cast<char32_t>(c);
    // A uint8_t cannot index past the 256 entries. The entries are 16 bits wide, so the result
    // never exceeds 0xFFFF, and Cp437ToUtf8 relies on that for its three-byte limit.
    return kUnicode[c];
}

// Searches the table from code 1 upwards and returns the first match: U+00E9 gives 0x82. A glyph
// of the control codes gives a result below 0x20, as U+266A gives 0x0D, so a caller that wants
// only the upper half has to test for it, as BiosCodeForCharacter does with its comparison against
// 0x80.
int Cp437FromUnicode(char32_t c) {
    // The table holds glyphs in place of the control characters and of 0x7F, so without this
    // shortcut those characters would not be found and would give -1.
    if (c < 0x80) return static_cast<int>(c);
    // Code 0 shows as a blank too; a blank is 0x20.
    for (int code = 1; code < 256; ++code)
        if (kUnicode[code] == c) return code;
    // To be tested before the result is narrowed to a byte: -1 would turn into 0xFF, which is the
    // code of U+00A0.
    return -1;
}

// The character alone is not enough to draw from: for 0xC4 it is 'q', which would show as a letter
// if acs were ignored, and for 0xDB it is a blank, which shows nothing unless solid is honoured.
NarrowGlyph Cp437ToNarrow(uint8_t c) {
    return kNarrow[c];
}

// Writes one to three bytes and returns how many. No terminating NUL is added, so the caller must
// go by the returned length. With AsControls code 0 is written as a zero byte and counted as one;
// otherwise it becomes a blank.
int Cp437ToUtf8(uint8_t c, char out[3], Cp437Controls controls) {
    const char32_t u = Cp437ToUnicode(c, controls);
    // The tests run from the smallest range up, so each character gets its shortest form, the only
    // one valid in UTF-8.
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    // Up to 11 bits: five in the lead byte and six in the next. U+00E9 (code 0x82) gives 0xC0 | 3
    // = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    // Up to 16 bits, split four, six and six. U+2500 (code 0xC4) gives 0xE0 | 2 = 0xE2, then 0x80
    // | 0x14 = 0x94, then 0x80. A four-byte form is not needed, as no table entry is above 0xFFFF.
    out[0] = static_cast<char>(0xE0 | (u >> 12));
    out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (u & 0x3F));
    return 3;
}
