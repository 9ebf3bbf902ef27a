// Terminal input to BIOS key codes. The escape sequences follow xterm's
// "PC-Style Function Keys" and the VT220 editing-keypad codes
// (https://invisible-island.net/xterm/ctlseqs/ctlseqs.html), with the rxvt and
// Linux-console variants that differ from them.
#include "keydecode.h"

#include "cp437.h"
#include "keymap.h"

#include <curses.h>

#include <array>
#include <cwchar>

namespace {

// The keys that take modifiers, and their BIOS codes alone and with Shift,
// Ctrl or Alt (a PC keyboard gives Shift with a cursor key the plain code).
enum Nav : uint8_t {
    kUp,
    kDown,
    kRight,
    kLeft,
    kHome,
    kEnd,
    kPgUp,
    kPgDn,
    kIns,
    kDel,
    kCentre,
    kF1,
    kF2,
    kF3,
    kF4,
    kF5,
    kF6,
    kF7,
    kF8,
    kF9,
    kF10,
    kF11,
    kF12,
};

struct NavCodes {
    uint16_t plain, shift, ctrl, alt;
};

constexpr NavCodes kNavCodes[] = {
    {0x4800, 0x4800, 0x8D00, 0x9800},      // Up
    {0x5000, 0x5000, 0x9100, 0xA000},      // Down
    {0x4D00, 0x4D00, 0x7400, 0x9D00},      // Right
    {0x4B00, 0x4B00, 0x7300, 0x9B00},      // Left
    {0x4700, 0x4700, 0x7700, 0x9700},      // Home
    {0x4F00, 0x4F00, 0x7500, 0x9F00},      // End
    {0x4900, 0x4900, 0x8400, 0x9900},      // PgUp
    {0x5100, 0x5100, 0x7600, 0xA100},      // PgDn
    {0x5200, 0x5200, 0x9200, 0xA200},      // Ins
    {0x5300, 0x5300, 0x9300, 0xA300},      // Del
    {0x4C00, 0x4C00, 0x8F00, kUnknownKey}, // keypad 5
    {0x3B00, 0x5400, 0x5E00, 0x6800},      // F1
    {0x3C00, 0x5500, 0x5F00, 0x6900},      // F2
    {0x3D00, 0x5600, 0x6000, 0x6A00},      // F3
    {0x3E00, 0x5700, 0x6100, 0x6B00},      // F4
    {0x3F00, 0x5800, 0x6200, 0x6C00},      // F5
    {0x4000, 0x5900, 0x6300, 0x6D00},      // F6
    {0x4100, 0x5A00, 0x6400, 0x6E00},      // F7
    {0x4200, 0x5B00, 0x6500, 0x6F00},      // F8
    {0x4300, 0x5C00, 0x6600, 0x7000},      // F9
    {0x4400, 0x5D00, 0x6700, 0x7100},      // F10
    {0x8500, 0x8700, 0x8900, 0x8B00},      // F11
    {0x8600, 0x8800, 0x8A00, 0x8C00},      // F12
};

// `mods` is a mask of kModShift, kModAlt, kModCtrl; the PC has no code for
// two modifiers together.
uint16_t NavCode(Nav key, unsigned mods) {
    const NavCodes& c = kNavCodes[key];
    switch (mods) {
    case 0: return c.plain;
    case kModShift: return c.shift;
    case kModCtrl: return c.ctrl;
    case kModAlt: return c.alt;
    default: return kUnknownKey;
    }
}

// The key of "CSI n ~" (VT220 editing keypad and function keys); -1 for none.
int TildeKey(unsigned n) {
    switch (n) {
    case 1:
    case 7: return kHome;
    case 2: return kIns;
    case 3: return kDel;
    case 4:
    case 8: return kEnd;
    case 5: return kPgUp;
    case 6: return kPgDn;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return kF1 + static_cast<int>(n - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return kF6 + static_cast<int>(n - 17);
    case 23: return kF11;
    case 24: return kF12;
    default: return -1;
    }
}

// The key of a final byte A-D, H, F, P-S (CSI and SS3 forms); -1 for none.
int LetterKey(uint8_t final_byte) {
    switch (final_byte) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'E': return kCentre;
    case 'P': return kF1;
    case 'Q': return kF2;
    case 'R': return kF3;
    case 'S': return kF4;
    default: return -1;
    }
}

// The code of a single byte typed without Alt.
uint16_t PlainByteCode(uint8_t b) {
    switch (b) {
    case 0x00: return 0x0300; // Ctrl-@ (Ctrl-2)
    case 0x08:
    case 0x7F: return 0x0E08; // Backspace: terminals send either
    case 0x0A:
    case 0x0D: return 0x1C0D; // Enter
    case 0x1C: return 0x2B1C; // Ctrl-Backslash
    case 0x1D: return 0x1B1D; // Ctrl-]
    case 0x1E: return 0x071E; // Ctrl-^
    case 0x1F: return 0x0C1F; // Ctrl-_
    default: break;
    }
    const uint16_t code = b < 0x80 ? BiosCodeForAscii(b) : 0;
    return code != 0 ? code : kUnknownKey;
}

// The code of a byte typed with Alt (ESC prefix or eighth bit).
uint16_t AltByteCode(uint8_t b) {
    switch (b) {
    case 0x08:
    case 0x7F: return 0x0E00;     // Alt-Backspace
    case 0x09: return 0xA500;     // Alt-Tab
    case 0x0D: return 0x1C00;     // Alt-Enter
    case kEscByte: return 0x0100; // Alt-Esc
    default: break;
    }
    if (b >= 0x20 && b <= 0x7E) return BiosAltCode(b);
    return kUnknownKey;
}

constexpr DecodedKey Complete(uint16_t code, std::size_t length) {
    return DecodedKey{true, code, length};
}
constexpr DecodedKey Incomplete() {
    return DecodedKey{false, 0, 0};
}

// Longer sequences than this are no key of any terminal: they are dropped.
constexpr std::size_t kMaxSequence = 32;

// The numeric parameters of a control sequence (missing ones are 0).
struct Params {
    std::array<unsigned, 2> value{};
    std::size_t count = 0;
    bool other = false; // private markers, more than two parameters, overflow
};

Params ParseParams(const uint8_t* p, std::size_t n) {
    Params params;
    if (n == 0) return params;
    params.count = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (b == ';') {
            if (params.count == params.value.size()) {
                params.other = true;
                return params;
            }
            ++params.count;
        } else if (b >= '0' && b <= '9') {
            unsigned& v = params.value[params.count - 1];
            if (v > 1000) {
                params.other = true;
                return params;
            }
            v = v * 10 + (b - '0');
        } else {
            params.other = true; // '<', '=', '>', '?', ':' or an intermediate
            return params;
        }
    }
    return params;
}

// The modifier mask of an xterm parameter m (1 + mask); 0 and 1 are none.
unsigned ModifierMask(unsigned m) {
    return m > 1 ? (m - 1) & (kModShift | kModAlt | kModCtrl | 8u) : 0;
}

// Pre: bytes[0] is ESC and bytes[1] is '['.
DecodedKey DecodeCsi(const uint8_t* bytes, std::size_t count, bool more_may_follow) {
    // The Linux console's F1-F5: ESC [ [ A to ESC [ [ E.
    if (count >= 3 && bytes[2] == '[') {
        if (count == 3) return more_may_follow ? Incomplete() : Complete(kUnknownKey, 3);
        const uint8_t f = bytes[3];
        if (f >= 'A' && f <= 'E') return Complete(kNavCodes[kF1 + (f - 'A')].plain, 4);
        return Complete(kUnknownKey, 3);
    }
    std::size_t i = 2;
    while (i < count && bytes[i] >= 0x20 && bytes[i] <= 0x3F)
        ++i;
    if (i == count) {
        if (count >= kMaxSequence) return Complete(kUnknownKey, count);
        if (more_may_follow) return Incomplete();
        // Cut short: ESC [ alone is Alt-[, anything longer matches no key.
        return Complete(count == 2 ? BiosAltCode('[') : kUnknownKey, count);
    }
    const uint8_t final_byte = bytes[i];
    if (final_byte < 0x40 || final_byte > 0x7E) {
        // A control byte inside the sequence: the sequence is broken and the
        // byte starts the next key.
        return Complete(kUnknownKey, i);
    }
    const std::size_t length = i + 1;
    const Params params = ParseParams(bytes + 2, i - 2);
    if (params.other) return Complete(kUnknownKey, length);

    const int letter = LetterKey(final_byte);
    if (letter >= 0) {
        // CSI 1 ; m X (xterm), CSI m X (older xterm and screen), CSI X.
        unsigned m = 0;
        if (params.count == 2)
            m = params.value[1];
        else if (params.count == 1)
            m = params.value[0];
        return Complete(NavCode(static_cast<Nav>(letter), ModifierMask(m)), length);
    }
    switch (final_byte) {
    case 'Z': return Complete(params.count == 0 ? 0x0F00 : kUnknownKey, length);
    case 'a':
    case 'b':
    case 'c':
    case 'd': {
        // rxvt's Shift-arrows.
        constexpr Nav kArrows[] = {kUp, kDown, kRight, kLeft};
        return Complete(params.count == 0 ? NavCode(kArrows[final_byte - 'a'], kModShift)
                                          : kUnknownKey,
                        length);
    }
    case '~':
    case '^':
    case '$':
    case '@': {
        const int key = params.count >= 1 ? TildeKey(params.value[0]) : -1;
        if (key < 0) return Complete(kUnknownKey, length);
        unsigned mods = params.count == 2 ? ModifierMask(params.value[1]) : 0;
        // rxvt marks modifiers by the final byte instead of a parameter.
        if (final_byte == '^') mods |= kModCtrl;
        if (final_byte == '$') mods |= kModShift;
        if (final_byte == '@') mods |= kModCtrl | kModShift;
        return Complete(NavCode(static_cast<Nav>(key), mods), length);
    }
    case 'u': {
        // CSI code ; m u: a character key with modifiers (fixterms, kitty).
        if (params.count == 0 || params.value[0] > 0x7F) return Complete(kUnknownKey, length);
        const uint8_t c = static_cast<uint8_t>(params.value[0]);
        const unsigned mods = params.count == 2 ? ModifierMask(params.value[1]) : 0;
        if (mods == 0) return Complete(PlainByteCode(c), length);
        if (mods == kModAlt) return Complete(AltByteCode(c), length);
        if (mods == kModShift && c == 0x09) return Complete(0x0F00, length);
        if (mods == kModShift && c >= 0x20 && c <= 0x7E) return Complete(PlainByteCode(c), length);
        if (mods == kModCtrl && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return Complete(PlainByteCode(static_cast<uint8_t>(c & 0x1F)), length);
        return Complete(kUnknownKey, length);
    }
    default: return Complete(kUnknownKey, length);
    }
}

// Pre: bytes[0] is ESC and bytes[1] is 'O'.
DecodedKey DecodeSs3(const uint8_t* bytes, std::size_t count, bool more_may_follow) {
    std::size_t i = 2;
    while (i < count && i < kMaxSequence &&
           ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';'))
        ++i;
    if (i == count) {
        if (count >= kMaxSequence) return Complete(kUnknownKey, count);
        if (more_may_follow) return Incomplete();
        return Complete(count == 2 ? BiosAltCode('O') : kUnknownKey, count);
    }
    const uint8_t f = bytes[i];
    if (f < 0x40 || f > 0x7E) {
        // ESC O then a control byte: Alt-O, and the byte is the next key.
        return Complete(i == 2 ? BiosAltCode('O') : kUnknownKey, i);
    }
    const std::size_t length = i + 1;
    const Params params = ParseParams(bytes + 2, i - 2);
    if (params.other) return Complete(kUnknownKey, length);
    const unsigned mods = params.count >= 1 ? ModifierMask(params.value[params.count - 1]) : 0;

    const int letter = LetterKey(f);
    if (letter >= 0) return Complete(NavCode(static_cast<Nav>(letter), mods), length);
    if (mods != 0) return Complete(kUnknownKey, length);
    switch (f) {
    case 'a': return Complete(NavCode(kUp, kModCtrl), length); // rxvt Ctrl-arrows
    case 'b': return Complete(NavCode(kDown, kModCtrl), length);
    case 'c': return Complete(NavCode(kRight, kModCtrl), length);
    case 'd': return Complete(NavCode(kLeft, kModCtrl), length);
    case 'M': return Complete(0x1C0D, length); // keypad Enter
    default: break;
    }
    // The numeric keypad in application mode: ESC O p to ESC O y are 0 to 9.
    constexpr const char* kKeypad = "pqrstuvwxyjklmnoX";
    constexpr const char* kKeypadChars = "0123456789*+,-./=";
    for (int k = 0; kKeypad[k] != '\0'; ++k) {
        if (kKeypad[k] == f)
            return Complete(PlainByteCode(static_cast<uint8_t>(kKeypadChars[k])), length);
    }
    return Complete(kUnknownKey, length);
}

// Pre: bytes[0] >= 0x80, `high` is kUtf8. The character the bytes begin
// with; a byte that starts none was typed with the eighth-bit meta modifier.
DecodedKey DecodeUtf8(const uint8_t* bytes, std::size_t count, bool more_may_follow,
                      const DecodedKey& meta) {
    const uint8_t lead = bytes[0];
    std::size_t tail;
    char32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) {
        tail = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        tail = 2;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        tail = 3;
        c = lead & 0x07;
    } else {
        return meta;
    }
    for (std::size_t k = 1; k <= tail; ++k) {
        if (k == count) return more_may_follow ? Incomplete() : meta;
        if ((bytes[k] & 0xC0) != 0x80) return meta;
        c = c << 6 | (bytes[k] & 0x3F);
    }
    // An overlong form or a surrogate is no character.
    constexpr char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kShortest[tail] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return Complete(kUnknownKey, tail + 1);
    return Complete(BiosCodeForCharacter(c), tail + 1);
}

// Pre: bytes[0] >= 0x80, `high` is kLocaleText. As DecodeUtf8, in the
// encoding of the calling thread's locale.
DecodedKey DecodeLocaleText(const uint8_t* bytes, std::size_t count, bool more_may_follow,
                            const DecodedKey& meta) {
    wchar_t c = 0;
    mbstate_t state{};
    const std::size_t n = mbrtowc(&c, reinterpret_cast<const char*>(bytes), count, &state);
    if (n == static_cast<std::size_t>(-2)) return more_may_follow ? Incomplete() : meta;
    if (n == static_cast<std::size_t>(-1) || n == 0) return meta;
    return Complete(BiosCodeForCharacter(static_cast<char32_t>(c)), n);
}

// Pre: bytes[0] >= 0x80.
DecodedKey DecodeHighByte(const uint8_t* bytes, std::size_t count, HighBytes high,
                          bool more_may_follow) {
    const DecodedKey meta = Complete(AltByteCode(static_cast<uint8_t>(bytes[0] & 0x7F)), 1);
    switch (high) {
    case HighBytes::kMeta: break;
    case HighBytes::kUtf8: return DecodeUtf8(bytes, count, more_may_follow, meta);
    case HighBytes::kLocaleText: return DecodeLocaleText(bytes, count, more_may_follow, meta);
    }
    return meta;
}

} // namespace

uint16_t BiosAltCode(unsigned char c) {
    if (c == ' ') return 0x3920; // the BIOS keeps the space with Alt
    const uint16_t plain = c >= 0x20 && c <= 0x7E ? BiosCodeForAscii(c) : 0;
    const unsigned scan = plain >> 8;
    if (scan == 0) return kUnknownKey;
    // The top row (1 to =) has codes of their own with Alt: 0x78 to 0x83.
    if (scan >= 0x02 && scan <= 0x0D) return static_cast<uint16_t>((scan + 0x76) << 8);
    return static_cast<uint16_t>(scan << 8);
}

uint16_t BiosCodeForCharacter(char32_t c) {
    if (c < 0x80) return PlainByteCode(static_cast<uint8_t>(c));
    const int byte = Cp437FromUnicode(c);
    return byte >= 0x80 ? static_cast<uint16_t>(byte) : kUnknownKey;
}

DecodedKey DecodeInput(const uint8_t* bytes, std::size_t count, HighBytes high,
                       bool more_may_follow) {
    if (count == 0) return Complete(kUnknownKey, 0);
    const uint8_t b0 = bytes[0];
    if (b0 >= 0x80) return DecodeHighByte(bytes, count, high, more_may_follow);
    if (b0 != kEscByte) return Complete(PlainByteCode(b0), 1);

    if (count == 1) return more_may_follow ? Incomplete() : Complete(KB_ESC, 1);
    const uint8_t b1 = bytes[1];
    switch (b1) {
    case '[': return DecodeCsi(bytes, count, more_may_follow);
    case 'O': return DecodeSs3(bytes, count, more_may_follow);
    case 0x09: return Complete(0x0F00, 2);     // the Linux console's Shift-Tab
    case kEscByte: return Complete(KB_ESC, 1); // Esc, and the second ESC starts the next key
    default: break;
    }
    // ESC then a byte of another key that was waiting: the key typed with Alt.
    if (b1 >= 0x80) return Complete(KB_ESC, 1);
    const uint16_t alt = AltByteCode(b1);
    return Complete(alt, 2);
}

uint16_t BiosCodeForCursesKey(int key) {
    if (key >= 0 && key <= 0xFF) {
        const uint8_t b = static_cast<uint8_t>(key);
        return DecodeInput(&b, 1, HighBytes::kMeta, false).code;
    }
    struct Entry {
        int key;
        uint16_t code;
    };
    static constexpr Entry kTable[] = {
        {KEY_UP, 0x4800},        {KEY_DOWN, 0x5000},   {KEY_LEFT, 0x4B00},  {KEY_RIGHT, 0x4D00},
        {KEY_HOME, 0x4700},      {KEY_END, 0x4F00},    {KEY_PPAGE, 0x4900}, {KEY_NPAGE, 0x5100},
        {KEY_IC, 0x5200},        {KEY_DC, 0x5300},     {KEY_BTAB, 0x0F00},  {KEY_BACKSPACE, 0x0E08},
        {KEY_ENTER, 0x1C0D},     {KEY_A1, 0x4700},     {KEY_A3, 0x4900},    {KEY_B2, 0x4C00},
        {KEY_C1, 0x4F00},        {KEY_C3, 0x5100},     {KEY_FIND, 0x4700},  {KEY_SELECT, 0x4F00},
        {KEY_SLEFT, 0x4B00},     {KEY_SRIGHT, 0x4D00}, {KEY_SR, 0x4800},    {KEY_SF, 0x5000},
        {KEY_SHOME, 0x4700},     {KEY_SEND, 0x4F00},   {KEY_SIC, 0x5200},   {KEY_SDC, 0x5300},
        {KEY_SPREVIOUS, 0x4900}, {KEY_SNEXT, 0x5100},
    };
    for (const Entry& e : kTable) {
        if (e.key == key) return e.code;
    }
    // Function keys: terminfo numbers Shift-F1 as F13, Ctrl-F1 as F25,
    // Ctrl-Shift-F1 as F37 and Alt-F1 as F49 (xterm's layout).
    if (key >= KEY_F(1) && key <= KEY_F(60)) {
        const int n = key - KEY_F(1);
        const Nav f = static_cast<Nav>(kF1 + n % 12);
        constexpr unsigned kMods[] = {0, kModShift, kModCtrl, kModCtrl | kModShift, kModAlt};
        return NavCode(f, kMods[n / 12]);
    }
    return kUnknownKey;
}
