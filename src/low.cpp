// Screen model, colour attributes, cursor and screen-memory primitives, and the
// single-line field editor.
#include "kembrilo.h"

uint8_t* scr_address = nullptr;
int origvmode = 0;
int origvpage = 0;
int insert = 0;

int attr_WBK, attr_WLBK, attr_WRD, attr_WRDFL, attr_BLW, attr_BLBK, attr_BLLBK, attr_BLLCY,
    attr_BLLCYFL, attr_CYYL, attr_GRBK, attr_GRW, attr_BKGY, attr_BKYL, attr_BKLCY, attr_RDYL;

namespace {

struct NamedAttribute {
    int* global;
    int value;
};

// Background in bits 4-6, foreground in bits 0-3, blink in bit 7 of the
// attribute byte, which stands in the high byte of the value.
constexpr NamedAttribute kAttributes[] = {
    {&attr_WBK, 0x7000},     {&attr_WLBK, 0x7800}, {&attr_WRD, 0x7400},   {&attr_WRDFL, 0xF400},
    {&attr_BLW, 0x1F00},     {&attr_BLBK, 0x1000}, {&attr_BLLBK, 0x1800}, {&attr_BLLCY, 0x1B00},
    {&attr_BLLCYFL, 0x9B00}, {&attr_CYYL, 0x3E00}, {&attr_GRBK, 0x2000},  {&attr_GRW, 0x2F00},
    {&attr_BKGY, 0x0700},    {&attr_BKYL, 0x0E00}, {&attr_BKLCY, 0x0B00}, {&attr_RDYL, 0x4E00},
};

constexpr int kMonoAttribute = 0x0700;

bool monochrome() {
    return scr_address == video_memory_mono();
}

bool on_screen(int offset) {
    return offset >= 0 && offset < kVideoBytes;
}

// A cell outside the 25 x 80 screen is not written: the video memory ends
// with the screen.
void put_cell(int offset, unsigned char ch, int attr) {
    if (!on_screen(offset)) return;
    const int value = ch | (monochrome() ? kMonoAttribute : attr);
    scr_address[offset] = static_cast<uint8_t>(value & 0xFF);
    scr_address[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

} // namespace

std::string Repeat(char c, int n) {
    return std::string(n > 0 ? static_cast<std::size_t>(n) : 0, c);
}

std::string FrameRow(char left, char fill, char right) {
    return left + Repeat(fill, 78) + right;
}

void ShadowCell(int row, int col) {
    ScrPutc(static_cast<unsigned char>(row), static_cast<unsigned char>(col),
            static_cast<unsigned char>(GetScrChar(row, col)), attr_BKGY);
}

void ShowErrorLine(std::string_view message) {
    const std::size_t n = message.size() < 80 ? message.size() : 80;
    std::string row(80, ' ');
    row.replace((80 - n) / 2, n, message.substr(0, n));
    ScrPrintf(24, 0, row.c_str(), attr_RDYL);
    clock_delay_ms(5000);
    ScrPrintf(24, 0, Repeat(' ', 80).c_str(), attr_WBK);
}

void SetColourAttributes() {
    for (const NamedAttribute& a : kAttributes)
        *a.global = a.value;
}

// Writes the whole string from (row, col) on; past column 79 it goes on at
// column 0 of the next row.
void ScrPrintf(int row, int col, const char* string, int attr) {
    int offset = row * 160 + col * 2;
    for (const char* p = string; *p != '\0'; ++p, offset += 2)
        put_cell(offset, static_cast<unsigned char>(*p), attr);
}

void ScrPutc(unsigned char row, unsigned char col, unsigned char ch, int attr) {
    put_cell(row * 160 + col * 2, ch, attr);
}

int GetScrChar(int row, int col) {
    const int offset = row * 160 + col * 2;
    return on_screen(offset) ? scr_address[offset] : 0;
}

// Copies `length` cells into str, then cuts trailing blanks (and NULs) from
// index `length` down. str must hold length + 1 bytes.
int SaveStr(int row, int col, int length, char* str) {
    for (int i = 0; i < length; ++i)
        str[i] = static_cast<char>(GetScrChar(row, col + i));
    str[length] = '\0';
    for (int i = length; i >= 0; --i) {
        if (str[i] != ' ' && str[i] != '\0') break;
        str[i] = '\0';
    }
    return 0;
}

void _setcurs(int start, int stop) {
    bios_set_cursor_shape(start, stop);
}

unsigned int _getcurs() {
    return bios_get_cursor_shape(0);
}

int _graphic() {
    return (bios_equipment_list() & kEquipmentVideoMask) == kEquipmentVideoMono80 ? 0 : 1;
}

void CursLine() {
    const CursorShape shape = _graphic() == 1 ? kCursorLineColour : kCursorLineMono;
    _setcurs(shape.start, shape.stop);
}

void CursBlk() {
    const CursorShape shape = _graphic() == 1 ? kCursorBlockColour : kCursorBlockMono;
    _setcurs(shape.start, shape.stop);
}

void CursOn() {
    const unsigned shape = _getcurs();
    _setcurs(static_cast<int>((shape >> 8) & ~kCursorHideBit), static_cast<int>(shape & 0xFF));
}

void CursOff() {
    const unsigned shape = _getcurs();
    _setcurs(static_cast<int>((shape >> 8) | kCursorHideBit), static_cast<int>(shape & 0xFF));
}

void CursPos(unsigned char row, unsigned char col) {
    CursOn();
    if (insert == 1)
        CursBlk();
    else
        CursLine();
    bios_set_cursor_pos(origvpage, row, col);
}

// --- field editor ---------------------------------------------------------
namespace {

constexpr unsigned char kBlank = ' ';

// The field being edited: `length` cells of one row from `col` on. Its text
// exists only in these cells while the editor runs.
struct Field {
    int row;
    int col;
    int length;
    int attr;

    unsigned char at(int i) const { return static_cast<unsigned char>(GetScrChar(row, col + i)); }
    void put(int i, unsigned char ch) const {
        ScrPutc(static_cast<unsigned char>(row), static_cast<unsigned char>(col + i), ch, attr);
    }
    bool blank(int i) const { return at(i) == kBlank; }
    bool word_start(int i) const { return !blank(i) && (i == 0 || blank(i - 1)); }

    // Removes the character at `i`: the cells after it move one cell left and
    // the last cell becomes blank.
    void remove(int i) const {
        for (int j = i; j < length - 1; ++j)
            put(j, at(j + 1));
        put(length - 1, kBlank);
    }

    // Makes room at `i`: the cells from `i` up to the one before the last move
    // one cell right; the character in the last cell is lost.
    void open_gap(int i) const {
        for (int j = length - 1; j > i; --j)
            put(j, at(j - 1));
    }

    void clear() const {
        for (int j = 0; j < length; ++j)
            put(j, kBlank);
    }

    // The cell after the last non-blank cell, kept inside the field and never
    // left of `from`; `from` itself on a blank field.
    int end_target(int from) const {
        int last = length - 1;
        while (last >= 0 && blank(last))
            --last;
        if (last < 0) return from;
        const int target = last + 1 < length ? last + 1 : length - 1;
        return target > from ? target : from;
    }

    int next_word(int from) const {
        for (int j = from + 1; j < length; ++j)
            if (word_start(j)) return j;
        return length - 1;
    }

    int previous_word(int from) const {
        for (int j = from - 1; j >= 0; --j)
            if (word_start(j)) return j;
        return 0;
    }
};

// The character a key types into a field, or 0 for none: a printable ASCII
// character of its key, or a character of code page 437 above ASCII typed as
// text (such a key has no scan code, as the PC's Alt-and-keypad entry gives
// it).
unsigned char TypedCharacter(uint16_t key) {
    const unsigned char ch = static_cast<unsigned char>(key & 0xFF);
    if (ch >= 0x20 && ch <= 0x7E) return ch;
    if ((key >> 8) == 0 && ch >= 0x80) return ch;
    return 0;
}

bool IsEndingKey(uint16_t key) {
    switch (key) {
    case KB_ESC:
    case KB_ENTER:
    case KB_TAB:
    case KB_SHIFT_TAB:
    case KB_UP:
    case KB_DOWN:
    case KB_ALT_S:
    case KB_F10: return true;
    default: return false;
    }
}

} // namespace

// Edits the field in place and stores its text into str (length + 1 bytes)
// when an ending key comes; returns that key. Esc stores too: a caller that
// cancels puts back its own copy.
int ScrGets(int row, int col, int length, int attr, char* str) {
    if (length <= 0) return KB_ENTER;
    const Field f{row, col, length, attr};
    int ctr = 0; // cursor, as an index into the field
    for (;;) {
        CursPos(static_cast<unsigned char>(row), static_cast<unsigned char>(col + ctr));
        const uint16_t key = bios_read_key();
        if (IsEndingKey(key)) {
            SaveStr(row, col, length, str);
            return key;
        }
        switch (key) {
        case KB_LEFT:
            if (ctr > 0) --ctr;
            break;
        case KB_RIGHT:
            if (ctr < length - 1) ++ctr;
            break;
        case KB_HOME: ctr = 0; break;
        case KB_END: ctr = f.end_target(ctr); break;
        case KB_CTRL_RIGHT: ctr = f.next_word(ctr); break;
        case KB_CTRL_LEFT: ctr = f.previous_word(ctr); break;
        case KB_BACKSPACE:
            if (ctr > 0) {
                f.remove(ctr - 1);
                --ctr;
            }
            break;
        case KB_DEL: f.remove(ctr); break;
        case KB_INS:
            if (insert == 1) {
                insert = 0;
                CursLine();
            } else {
                insert = 1;
                CursBlk();
            }
            break;
        case KB_CTRL_Y:
        case KB_ALT_D:
            f.clear();
            ctr = 0;
            break;
        default: {
            const unsigned char ch = TypedCharacter(key);
            if (ch == 0) break;
            if (insert == 1) f.open_gap(ctr);
            f.put(ctr, ch);
            // On the last cell the cursor stays, so that further typing keeps
            // replacing the last character.
            if (ctr < length - 1) ++ctr;
            break;
        }
        }
    }
}
