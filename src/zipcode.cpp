// The ZIP code qualification editor.
#include "kembrilo.h"

#include <string>

namespace {

// These are the values stored in ZIPFlag. Tab and Shift-Tab step through them modulo 3, so they
// must stay consecutive and start at 0.
constexpr int kDisabled = 0;
constexpr int kIncludeOnly = 1;
constexpr int kExcludeOnly = 2;

constexpr int kLines = 4;
constexpr int kLineCol = 17;
// One less than the 55 characters of a stored line, which leaves room for the terminator. Column
// 17 plus 54 gives 71, the column where DrawCategory starts the right edge.
constexpr int kLineLength = 54;
constexpr int kMarkCol = 2;

// The four lines of a category run down from its row: Include takes rows 13 to 16 and Exclude rows
// 19 to 22, just above the bottom frame in row 23.
constexpr int kDisabledRow = 11;
constexpr int kIncludeRow = 13;
constexpr int kExcludeRow = 19;

// Drawn at column 12, the 60 characters end at column 71, and the right edge starts at 72. The
// assertion below holds its own copy of the text, so change both together.
constexpr const char* kActivateText =
    "     Activate only one catagory of ZIP Code searching       ";
static_assert(
    std::string_view("     Activate only one catagory of ZIP Code searching       ").size() == 60);

// The category as the screen treats it. A stored value outside 0 to 2 (a
// damaged settings file) counts as Disabled, so the screen still reads keys;
// it stays stored as it is until Tab or Shift-Tab sets a valid category.
int ActiveCategory() {
    // The signed cast turns a stored 0xFFFF into -1, which the lower bound then rejects.
    const int flag = static_cast<int16_t>(definitions->ZIPFlag.get());
    return flag >= kDisabled && flag <= kExcludeOnly ? flag : kDisabled;
}

// Each row adds up to 80 columns: 17 on the left, 54 of input, then 8 blanks and the bar. In the
// first row the check box and the 14-character label take the place of the blank left edge.
void DrawCategory(int row, const char* label) {
    const std::string edge = Repeat(' ', 16);
    const std::string input = Repeat(' ', kLineLength);
    const std::string right = Repeat(' ', 8) + kBoxVertical;
    ScrPrintf(row, 0, (std::string(1, kBoxVertical) + " ").c_str(), attr_BLW);
    ScrPrintf(row, kMarkCol, " ", attr_BKYL);
    ScrPrintf(row, 3, label, attr_BLLCY);
    for (int i = 0; i < kLines; ++i) {
        if (i > 0) ScrPrintf(row + i, 0, (kBoxVertical + edge).c_str(), attr_BLW);
        ScrPrintf(row + i, kLineCol, input.c_str(), attr_BKYL);
        ScrPrintf(row + i, 71, right.c_str(), attr_BLW);
    }
}

void DrawZipScreen() {
    ScrPrintf(10, 0, FrameRow(kBoxTopLeft, kBoxHorizontal, kBoxTopRight).c_str(), attr_BLW);
    ScrPrintf(kDisabledRow, 0, (std::string(1, kBoxVertical) + " ").c_str(), attr_BLW);
    ScrPrintf(kDisabledRow, kMarkCol, " ", attr_BKYL);
    ScrPrintf(kDisabledRow, 3, " Disabled", attr_BLLCY);
    ScrPrintf(kDisabledRow, 12, kActivateText, attr_BLW);
    ScrPrintf(kDisabledRow, 72, (Repeat(' ', 7) + kBoxVertical).c_str(), attr_BLW);
    DrawCategory(kIncludeRow, " Include Only ");
    DrawCategory(kExcludeRow, " Exclude Only ");
    ScrPrintf(23, 0, FrameRow(kBoxBottomLeft, kBoxHorizontal, kBoxBottomRight).c_str(), attr_BLW);

    ScrPrintf(24, 0, "      AltS", attr_WRD);
    ScrPrintf(24, 10, " Save      ", attr_WBK);
    ScrPrintf(24, 21, "AltD", attr_WRD);
    ScrPrintf(24, 25, " Delete      ", attr_WBK);
    ScrPrintf(24, 38, "TAB", attr_WRD);
    ScrPrintf(24, 41, " ZIP Activation      ", attr_WBK);
    ScrPrintf(24, 62, "ESC", attr_WRD);
    ScrPrintf(24, 65, " Cancel        ", attr_WBK);
}

// Shows a line as stored, over the whole input line, so that the line takes
// its category's colour from end to end.
void ShowLine(int row, const char (&line)[55], int attr) {
    std::string shown(slot_text(line));
    shown.resize(kLineLength, ' ');
    ScrPrintf(row, kLineCol, shown.c_str(), attr);
}

// Only the active category gets the input colour and the X. The lines of the other keep their
// text, as switching category clears nothing.
void ShowState(int category) {
    for (int i = 0; i < kLines; ++i) {
        ShowLine(kIncludeRow + i, definitions->ZIPInclude[i],
                 category == kIncludeOnly ? attr_BKYL : attr_BKGY);
        ShowLine(kExcludeRow + i, definitions->ZIPExclude[i],
                 category == kExcludeOnly ? attr_BKYL : attr_BKGY);
    }
    ScrPrintf(kDisabledRow, kMarkCol, category == kDisabled ? "X" : " ", attr_BKYL);
    ScrPrintf(kIncludeRow, kMarkCol, category == kIncludeOnly ? "X" : " ", attr_BKYL);
    ScrPrintf(kExcludeRow, kMarkCol, category == kExcludeOnly ? "X" : " ", attr_BKYL);
}

} // namespace

// Edits the ZIP category and lists in the live record.
int ZipCodeQualify() {
    DrawZipScreen();
    int field = 0;
    EditSettingsInPlace(
        [&] {
            CursOff();
            // Read anew for each key, because Tab may have changed the category since the last
            // one.
            const int category = ActiveCategory();
            ShowState(category);
            if (category == kIncludeOnly)
                return ScrGets(kIncludeRow + field, kLineCol, kLineLength, attr_BKYL,
                               definitions->ZIPInclude[field]);
            if (category == kExcludeOnly)
                return ScrGets(kExcludeRow + field, kLineCol, kLineLength, attr_BKYL,
                               definitions->ZIPExclude[field]);
            // With Disabled active there is no line to edit, so the key is read directly.
            return static_cast<int>(bios_read_key());
        },
        [&](int key) {
            const int category = ActiveCategory();
            switch (key) {
            case KB_ENTER:
            case KB_DOWN: field = (field + 1) % kLines; break;
            case KB_UP: field = (field + kLines - 1) % kLines; break;
            case KB_TAB:
                // Steps on from the category as shown, so a damaged value such as 7 counts as 0
                // and Tab stores 1.
                definitions->ZIPFlag.set(static_cast<uint16_t>((category + 1) % 3));
                field = 0;
                break;
            case KB_SHIFT_TAB:
                // Adding 2 modulo 3 is one step back: Disabled goes to Exclude Only, and that to
                // Include Only.
                definitions->ZIPFlag.set(static_cast<uint16_t>((category + 2) % 3));
                field = 0;
                break;
            default: break;
            }
        });
    return 0;
}
