// The main-menu screen, the name disqualification editor and the
// confirmation boxes.
#include "kembrilo.h"

#include <cstdio>
#include <string>

namespace {

// Title and notice each fill one 80-column row. The title is 51 characters and gets fixed margins
// of 14 and 15 in WorkInputScreen, so a title of another length needs new margins; the notice is
// centred from its own length.
constexpr const char* kTitle = "Search and List Users from the Wildcat BBS Database";
constexpr const char* kNotice = "Turns the board's user file into a mailing list";

// Cells 1 to 9 in reading order, the numbering menu_choice uses. Each label is exactly 19
// characters, blank cell included, because the shadow is drawn 19 columns after the label starts.
constexpr const char* kCellLabels[9] = {
    "  Perform  Search  ", " Print Field Select", "    About Norve    ",
    "  Name Disqualify  ", "       Print       ", "                   ",
    " Zip Codes Qualify ", "   Configuration   ", "    Exit to DOS    ",
};

} // namespace

// Draws all 25 rows of the main screen.
void WorkInputScreen() {
    const std::string title = Repeat(' ', 14) + kTitle + Repeat(' ', 15);
    ScrPrintf(0, 0, title.c_str(), attr_WBK);

    const std::string_view notice = kNotice;
    // The 47-character notice leaves 33 columns: 16 go to the left and the odd one to the right,
    // making 17. The notice must not be longer than the row's 80 columns.
    const int left = static_cast<int>(80 - notice.size()) / 2;
    const std::string notice_row = Repeat(' ', left) + std::string(notice) +
                                   Repeat(' ', 80 - left - static_cast<int>(notice.size()));
    ScrPrintf(1, 0, notice_row.c_str(), attr_WBK);

    ScrPrintf(2, 0, FrameRow(kBoxTopLeft, kBoxHorizontal, kBoxTopRight).c_str(), attr_BLW);
    const std::string cell_shadow = kLowerHalfBlock + Repeat(' ', 6);
    const std::string last_shadow = kLowerHalfBlock + Repeat(' ', 3);
    // Drawn from column 1, so the first run of half blocks covers columns 5 to 23, one to the
    // right of the cell at 4 to 22. That offset makes the shadow. The whole string is 78 wide and
    // just fits between the side bars.
    const std::string under_cells = Repeat(' ', 4) + Repeat(kUpperHalfBlock, 19) + Repeat(' ', 7) +
                                    Repeat(kUpperHalfBlock, 19) + Repeat(' ', 7) +
                                    Repeat(kUpperHalfBlock, 19) + Repeat(' ', 3);
    const std::string bar(1, kBoxVertical);
    for (int grid_row = 0; grid_row < 3; ++grid_row) {
        const int row = 3 + 2 * grid_row;
        ScrPrintf(row, 0, (bar + "   ").c_str(), attr_BLW);
        for (int grid_col = 0; grid_col < 3; ++grid_col) {
            const int cell = grid_row * 3 + grid_col + 1;
            // Cells start at columns 4, 30 and 56: 19 for the label and 7 for the shadow and gap.
            // The last gap is 3 shorter, so that it ends at column 78, before the right bar.
            const int col = 4 + 26 * grid_col;
            ScrPrintf(row, col, kCellLabels[cell - 1], cell == menu_choice ? attr_GRW : attr_GRBK);
            ScrPrintf(row, col + 19, (grid_col < 2 ? cell_shadow : last_shadow).c_str(), attr_BLBK);
        }
        ScrPrintf(row, 79, bar.c_str(), attr_BLW);
        ScrPrintf(row + 1, 0, bar.c_str(), attr_BLW);
        ScrPrintf(row + 1, 1, under_cells.c_str(), attr_BLBK);
        ScrPrintf(row + 1, 79, bar.c_str(), attr_BLW);
    }
    ScrPrintf(9, 0, FrameRow(kBoxBottomLeft, kBoxHorizontal, kBoxBottomRight).c_str(), attr_BLW);

    ScrPrintf(10, 0, FrameRow(kBoxTopLeft, kBoxHorizontal, kBoxTopRight).c_str(), attr_BLW);
    const std::string empty_row = FrameRow(kBoxVertical, ' ', kBoxVertical);
    for (int row = 11; row <= 22; ++row)
        ScrPrintf(row, 0, empty_row.c_str(), attr_BLW);
    ScrPrintf(23, 0, FrameRow(kBoxBottomLeft, kBoxHorizontal, kBoxBottomRight).c_str(), attr_BLW);
    ScrPrintf(24, 0, Repeat(' ', 80).c_str(), attr_WBK);
}

// --- name disqualification editor ------------------------------------------
namespace {

// Ten names fill rows 13 to 22 exactly, between the intro lines and the bottom frame on row 23.
// More names would run into the frame.
constexpr int kNameCount = 10;
constexpr int kNameCol = 28;
constexpr int kNameLength = 24;

constexpr const char* kNamesIntro1 =
    "Names defined here will NOT be included in the list.  Each name ";
constexpr const char* kNamesIntro2 =
    "in the file is compared to the name strings here one at a time. ";
// The intro must span columns 8 to 71, between the two 8-column edges. The assertion holds its own
// copy of the text, so change both together.
static_assert(std::string_view("Names defined here will NOT be included in the list.  Each name ")
                  .size() == 64);
static_assert(std::string_view("in the file is compared to the name strings here one at a time. ")
                  .size() == 64);

int NameRow(int slot) {
    return 13 + slot;
}

void DrawNameScreen() {
    const std::string left = kBoxVertical + Repeat(' ', 7);
    const std::string right = Repeat(' ', 7) + kBoxVertical;
    ScrPrintf(10, 0, FrameRow(kBoxTopLeft, kBoxHorizontal, kBoxTopRight).c_str(), attr_BLW);
    ScrPrintf(11, 0, left.c_str(), attr_BLW);
    ScrPrintf(11, 8, kNamesIntro1, attr_BLW);
    ScrPrintf(11, 72, right.c_str(), attr_BLW);
    ScrPrintf(12, 0, left.c_str(), attr_BLW);
    ScrPrintf(12, 8, kNamesIntro2, attr_BLW);
    ScrPrintf(12, 72, right.c_str(), attr_BLW);

    const std::string field = Repeat(' ', kNameLength);
    const std::string after_field = Repeat(' ', 27) + kBoxVertical;
    for (int slot = 0; slot < kNameCount; ++slot) {
        const int row = NameRow(slot);
        char label[24];
        // The number is padded to two places, so labels 1 to 10 are all 20 characters and end
        // right where the name field starts, at column 28.
        std::snprintf(label, sizeof label, "Disqualify Name %2d: ", slot + 1);
        ScrPrintf(row, 0, left.c_str(), attr_BLW);
        ScrPrintf(row, 8, label, attr_BLLCY);
        ScrPrintf(row, kNameCol, field.c_str(), attr_BKYL);
        ScrPrintf(row, 52, after_field.c_str(), attr_BLW);
    }
    ScrPrintf(23, 0, FrameRow(kBoxBottomLeft, kBoxHorizontal, kBoxBottomRight).c_str(), attr_BLW);

    ScrPrintf(24, 0, "      AltS", attr_WRD);
    ScrPrintf(24, 10, " Save      ", attr_WBK);
    ScrPrintf(24, 21, "AltD", attr_WRD);
    ScrPrintf(24, 25, " Delete      ", attr_WBK);
    ScrPrintf(24, 38, "TAB/ENTER", attr_WRD);
    ScrPrintf(24, 47, " Next Name      ", attr_WBK);
    ScrPrintf(24, 63, "ESC", attr_WRD);
    ScrPrintf(24, 66, " Cancel       ", attr_WBK);

    // Names go on last, over the blank fields, so that a short name still shows the field's full
    // 24 columns.
    for (int slot = 0; slot < kNameCount; ++slot)
        ScrPrintf(NameRow(slot), kNameCol, definitions->DisqualifyName[slot], attr_BKYL);
}

} // namespace

// Edits the ten disqualified names in the live record.
int NameRemoval() {
    DrawNameScreen();
    int field = 0;
    // Both lambdas share `field`: the first edits that name, the second picks the next. Alt-S and
    // Esc end the loop inside EditSettingsInPlace and never reach the second one.
    EditSettingsInPlace(
        [&] {
            char* slot = definitions->DisqualifyName[field];
            const int key = ScrGets(NameRow(field), kNameCol, kNameLength, attr_BKYL, slot);
            // Done before the key is handed back, so that a save or the comparison after Esc
            // already sees the name in its final form.
            UpperCaseSlot(definitions->DisqualifyName[field]);
            ScrPrintf(NameRow(field), kNameCol, slot, attr_BKYL);
            return key;
        },
        [&](int key) {
            switch (key) {
            case KB_ENTER:
            case KB_TAB:
            case KB_DOWN: field = (field + 1) % kNameCount; break;
            case KB_SHIFT_TAB:
            // Adding kNameCount first keeps the sum from going negative: from field 0, (0 + 10 -
            // 1) % 10 gives 9, the last name.
            case KB_UP: field = (field + kNameCount - 1) % kNameCount; break;
            default: break; // F10: the same name again
            }
        });
    return 0;
}

// --- confirmation boxes ------------------------------------------------------
namespace {

// The box covers rows 9 to 13 and columns 29 to 50; its shadow lies one column to the right and
// one row below. ReplaceAskBox repaints this same area, so move them together.
constexpr int kBoxTop = 9;
constexpr int kBoxLeft = 29;
constexpr int kBoxShadowCol = 51;
constexpr int kBoxShadowRow = 14;

// The two message lines of a box. Each must be exactly 20 characters, the width between the bars,
// or the right edge goes out of line.
struct BoxText {
    const char* line1;
    const char* line2;
};

void DrawAskBox(const BoxText& text, int attr) {
    const std::string inner_rule = Repeat(kBoxHorizontal, 20);
    const std::string bar(1, kBoxVertical);
    const std::string lines[5] = {
        kBoxTopLeft + inner_rule + kBoxTopRight,
        bar + text.line1 + bar,
        bar + text.line2 + bar,
        bar + "     (Y/n/esc)?     " + bar,
        kBoxBottomLeft + inner_rule + kBoxBottomRight,
    };
    ScrPrintf(kBoxTop, kBoxLeft, lines[0].c_str(), attr);
    // The top line is drawn apart from this loop because the shadow starts one row lower, on row
    // 10.
    for (int i = 1; i < 5; ++i) {
        ScrPrintf(kBoxTop + i, kBoxLeft, lines[i].c_str(), attr);
        ShadowCell(kBoxTop + i, kBoxShadowCol);
    }
    for (int col = kBoxLeft + 1; col <= kBoxShadowCol; ++col)
        ShadowCell(kBoxShadowRow, col);
}

} // namespace

// Waits for an answer: Enter, Y or y give 1; Esc, N or n give 0; every other
// key is ignored.
int AskYesNo() {
    for (;;) {
        switch (bios_read_key()) {
        case KB_ENTER:
        case KB_Y:
        case KB_y: return 1;
        // Esc counts as no, so a second Esc at the save box makes CancelDefinitions drop the
        // changes instead of going back to the editor.
        case KB_ESC:
        case KB_N:
        case KB_n: return 0;
        default: break;
        }
    }
}

// 1 when the changed settings are to be saved; 0 when the user declines or
// nothing differs from the caller's copy (then no box is shown).
int AskToSave(const DEFS* copy) {
    // Works for both kinds of editor: the copy is the opening state when the live record is
    // edited, and the edited one otherwise. The comparison is bytewise over the whole record, so
    // bytes behind a text's terminating NUL count as a change too.
    if (std::memcmp(definitions, copy, sizeof(DEFS)) == 0) return 0;
    DrawAskBox({"  Data has Changed  ", "       Save?        "}, attr_RDYL);
    return AskYesNo();
}

// Returns 1 for yes and 0 for no. The box is still on the screen afterwards; ReplaceAskBox paints
// it out.
int AskToPrint() {
    DrawAskBox({"   Data is Ready!   ", "       Print?       "}, attr_CYYL);
    return AskYesNo();
}

// Paints the main-menu layout back where a box stood: the menu's bottom edge,
// the work box's top edge, and blank work-box rows.
void ReplaceAskBox() {
    // 23 columns are the box's 22 and the shadow's one. The rows run to 14 for the same reason,
    // one past the box's last line.
    const std::string rule = Repeat(kBoxHorizontal, 23);
    const std::string blanks = Repeat(' ', 23);
    ScrPrintf(9, kBoxLeft, rule.c_str(), attr_BLW);
    ScrPrintf(10, kBoxLeft, rule.c_str(), attr_BLW);
    for (int row = 11; row <= 14; ++row)
        ScrPrintf(row, kBoxLeft, blanks.c_str(), attr_BLW);
}
