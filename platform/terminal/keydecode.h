// Decoding of terminal keyboard input into BIOS key codes (scan code * 256 +
// character code, US layout). Pure functions: no terminal, no ncurses state.
//
// Input reaches the console in two layers. ncurses' keypad mode turns the
// sequences terminfo knows into KEY_ codes (BiosCodeForCursesKey); whatever it
// passes through as plain bytes (ESC prefixes for Alt, sequences the terminfo
// entry lacks, eighth-bit meta) is parsed by DecodeInput.
#pragma once

#include "pc.h"

#include <cstddef>
#include <cstdint>

// The ESC character: the Esc key alone, and the first byte of an Alt key
// and of the terminal's escape sequences.
inline constexpr uint8_t kEscByte = 0x1B;
static_assert((KB_ESC & 0xFF) == kEscByte);

// What a key that no PC key produces reads as: it matches no code the program
// compares with.
inline constexpr uint16_t kUnknownKey = 0xFFFF;

// Modifier bits of xterm's "CSI 1 ; m X" form, after subtracting 1 from m.
inline constexpr unsigned kModShift = 1;
inline constexpr unsigned kModAlt = 2;
inline constexpr unsigned kModCtrl = 4;

// The BIOS code of an ncurses key code (a byte 0-255 or a KEY_ constant).
// Extended keys whose codes ncurses assigns at run time (kLFT5 and the like)
// are not known here; see kExtendedKeys.
uint16_t BiosCodeForCursesKey(int key);

// The BIOS code of Alt with a printable ASCII character.
uint16_t BiosAltCode(unsigned char c);

// The BIOS code of a character typed as text, not by a key of the PC's US
// layout (an accented letter in a UTF-8 locale): its code-page-437 byte with
// no scan code, as the PC's Alt-and-keypad entry gives it, where the code page
// has the character among its printable codes 0x80 to 0xFF; kUnknownKey for a
// character it lacks, or has only as the glyph of a control code (0x01-0x1F,
// 0x7F), which is no text. ASCII gives the code of its key.
uint16_t BiosCodeForCharacter(char32_t c);

// What bytes of 0x80 and above are in the terminal's input.
enum class HighBytes {
    kMeta,       // a key typed with the eighth-bit meta (Alt) modifier: an 8-bit locale
    kUtf8,       // UTF-8 text
    kLocaleText, // the text of another multibyte locale, read with mbrtowc(3) in the
                 // calling thread's locale
};

struct DecodedKey {
    bool complete = false;  // false: the bytes so far may begin a longer key
    uint16_t code = 0;      // the BIOS code (when complete)
    std::size_t length = 0; // bytes of the input that make up the key
};

// Decodes the key at the start of `bytes` (count > 0). With more_may_follow
// set, a prefix of a possibly longer key (a lone ESC, "ESC [ 1 ;", the lead
// byte of a multibyte character) gives complete = false: the caller reads
// another byte and decodes again. With more_may_follow clear the answer is
// always complete. `high` says what bytes of 0x80 and above are; a character
// of text is BiosCodeForCharacter's code, and a byte that starts none is a
// key typed with the eighth-bit meta (Alt) modifier. Bytes after `length`
// belong to the next key.
DecodedKey DecodeInput(const uint8_t* bytes, std::size_t count, HighBytes high,
                       bool more_may_follow);

// Sequences the console hands to ncurses' define_key when the terminfo entry
// does not already define them, so that they arrive as one key code.
struct DefinedSequence {
    const char* bytes;
    uint16_t code;
};
inline constexpr DefinedSequence kDefinedSequences[] = {
    {"\x1b[1;5D", 0x7300}, // xterm Ctrl-Left
    {"\x1b[1;5C", 0x7400}, // xterm Ctrl-Right
    {"\x1b[5D", 0x7300},   // older xterm and screen Ctrl-Left
    {"\x1b[5C", 0x7400},   // older xterm and screen Ctrl-Right
    {"\x1bOd", 0x7300},    // rxvt Ctrl-Left
    {"\x1bOc", 0x7400},    // rxvt Ctrl-Right
    {"\x1b[1~", 0x4700},   // Home (vt220 Find)
    {"\x1b[4~", 0x4F00},   // End (vt220 Select)
    {"\x1b[7~", 0x4700},   // rxvt Home
    {"\x1b[8~", 0x4F00},   // rxvt End
    {"\x1b[H", 0x4700},    // Home, normal cursor mode
    {"\x1b[F", 0x4F00},    // End, normal cursor mode
    {"\x1bOH", 0x4700},    // Home, application cursor mode
    {"\x1bOF", 0x4F00},    // End, application cursor mode
    {"\x1b[Z", 0x0F00},    // Shift-Tab
};

// Extended terminfo key names (ncurses' use_extended_names) and their BIOS
// codes: the console asks ncurses which key code each one was given.
struct ExtendedKey {
    const char* capability;
    uint16_t code;
};
inline constexpr ExtendedKey kExtendedKeys[] = {
    {"kLFT5", 0x7300}, // Ctrl-Left
    {"kRIT5", 0x7400}, // Ctrl-Right
    {"kUP5", 0x8D00},  // Ctrl-Up
    {"kDN5", 0x9100},  // Ctrl-Down
    {"kHOM5", 0x7700}, // Ctrl-Home
    {"kEND5", 0x7500}, // Ctrl-End
    {"kPRV5", 0x8400}, // Ctrl-PgUp
    {"kNXT5", 0x7600}, // Ctrl-PgDn
    {"kDC5", 0x9300},  // Ctrl-Del
    {"kIC5", 0x9200},  // Ctrl-Ins
    {"kLFT3", 0x9B00}, // Alt-Left
    {"kRIT3", 0x9D00}, // Alt-Right
    {"kUP3", 0x9800},  // Alt-Up
    {"kDN3", 0xA000},  // Alt-Down
};
