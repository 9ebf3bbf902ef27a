// The ZIP code qualification editor.
#include "harness.h"

#include <vector>

namespace {

// One full 80-column row in code page 437: a corner, 78 horizontal bars and the other corner.
const std::string kFrameTop = "\xDA" + std::string(78, '\xC4') + "\xBF";
const std::string kFrameBottom = "\xC0" + std::string(78, '\xC4') + "\xD9";
const std::string kEmptyWorkRow = "\xB3" + std::string(78, ' ') + "\xB3";

// Runs the editor on scripted keys and records the screen at each key read. The hook fires before
// the editor acts on the key, so seen_[0] is the opening screen and seen_[n] shows the effect of
// the first n keys.
class ZipEditorTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        // Copied before a test changes the record, so that a cancelled edit can be compared with
        // it byte for byte.
        opening_ = *definitions;
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        WorkInputScreen();
        console.on_key = [this](uint16_t) { seen_.push_back(Look()); };
    }

    // What the screen shows when a key is read.
    struct Seen {
        std::string marks; // column 2 of rows 11, 13 and 19
        uint8_t include_attr, exclude_attr;
        bool cursor_shown;
        int cursor_row;
        bool operator==(const Seen&) const = default;
    };
    // Bit 0x2000 of the cursor shape means hidden. The row is then given as -1, so that a stale
    // cursor position cannot make two equal screens differ.
    Seen Look() const {
        const bool shown = (_getcurs() & 0x2000) == 0;
        return {std::string{static_cast<char>(CharAt(11, 2)), static_cast<char>(CharAt(13, 2)),
                            static_cast<char>(CharAt(19, 2))},
                AttrAt(13, 17), AttrAt(19, 17), shown, shown ? console.last_cursor.row : -1};
    }

    void SetFlag(int flag) { definitions->ZIPFlag.set(static_cast<uint16_t>(flag)); }
    // Read back as signed, so a stored 0xFFFF compares as -1; the out-of-range cases depend on
    // this.
    int Flag() const { return static_cast<int16_t>(definitions->ZIPFlag.get()); }

    DEFS opening_;
    std::vector<Seen> seen_;
};

TEST_F(ZipEditorTest, Layout) {
    SetSlot(definitions->ZIPInclude[0], "12345 67890");
    SetSlot(definitions->ZIPExclude[3], "99999");
    Keys({KB_ESC});
    EXPECT_EQ(ZipCodeQualify(), 0);

    EXPECT_EQ(RowText(10), kFrameTop);
    EXPECT_EQ(RowText(11), "\xB3 X Disabled     Activate only one catagory of ZIP Code searching"
                           "              \xB3");
    EXPECT_EQ(RowText(12), kEmptyWorkRow);
    // The field starts at column 17 and is 54 wide: 11 typed characters and 43 blanks reach column
    // 71, then 8 blanks and the frame fill the row to 80.
    EXPECT_EQ(RowText(13), "\xB3   Include Only 12345 67890" + std::string(43, ' ') +
                               std::string(8, ' ') + "\xB3");
    EXPECT_EQ(RowText(14), "\xB3" + std::string(70, ' ') + std::string(8, ' ') + "\xB3");
    EXPECT_EQ(RowText(17), kEmptyWorkRow);
    EXPECT_EQ(RowText(18), kEmptyWorkRow);
    EXPECT_EQ(Text(19, 0, 17), "\xB3   Exclude Only ");
    EXPECT_EQ(Text(22, 17, 6), "99999 ");
    EXPECT_EQ(RowText(23), kFrameBottom);
    EXPECT_EQ(RowText(24), "      AltS Save      AltD Delete      TAB ZIP Activation      ESC "
                           "Cancel        ");

    // Column ranges are half open: 17 to 71 covers the 54 columns of an input field.
    const struct {
        int row, from, to;
        uint8_t attr;
    } spans[] = {
        {11, 0, 2, 0x1F},   {11, 2, 3, 0x0E},   {11, 3, 12, 0x1B},  {11, 12, 80, 0x1F},
        {13, 0, 2, 0x1F},   {13, 2, 3, 0x0E},   {13, 3, 17, 0x1B},  {13, 17, 71, 0x07},
        {13, 71, 80, 0x1F}, {16, 0, 17, 0x1F},  {16, 17, 71, 0x07}, {16, 71, 80, 0x1F},
        {19, 3, 17, 0x1B},  {22, 17, 71, 0x07}, {24, 0, 10, 0x74},  {24, 10, 21, 0x70},
        {24, 21, 25, 0x74}, {24, 25, 38, 0x70}, {24, 38, 41, 0x74}, {24, 41, 62, 0x70},
        {24, 62, 65, 0x74}, {24, 65, 80, 0x70},
    };
    for (const auto& s : spans)
        for (int col = s.from; col < s.to; ++col)
            EXPECT_EQ(AttrAt(s.row, col), s.attr) << s.row << "," << col;
    EXPECT_EQ(console.keys_read, 1);
    EXPECT_EQ(files.writes, 0);
}

// No text is typed, yet passing through the include line counts as an edit: the fifth key answers
// the save box, and N must bring back the opening record.
TEST_F(ZipEditorTest, TabWalksThroughTheCategories) {
    Keys({KB_TAB, KB_TAB, KB_TAB, KB_ESC, KB_N});
    ZipCodeQualify();
    const std::vector<Seen> expected = {
        {"X  ", 0x07, 0x07, false, -1}, {" X ", 0x0E, 0x07, true, 13},
        {"  X", 0x07, 0x0E, true, 19},  {"X  ", 0x07, 0x07, false, -1},
        {"X  ", 0x07, 0x07, false, -1}, // the save box: the include line was edited
    };
    EXPECT_EQ(seen_, expected);
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(opening_));
}

TEST_F(ZipEditorTest, ShiftTabGoesBackwards) {
    Keys({KB_SHIFT_TAB, KB_DOWN, KB_SHIFT_TAB, KB_SHIFT_TAB, KB_ALT_S});
    ZipCodeQualify();
    // Fatal on a wrong count, because the lines below index seen_ directly.
    ASSERT_EQ(seen_.size(), 5u);
    EXPECT_EQ(seen_[1].marks, "  X"); // Disabled to Exclude Only, line 0
    EXPECT_EQ(seen_[1].cursor_row, 19);
    EXPECT_EQ(seen_[2].cursor_row, 20);
    EXPECT_EQ(seen_[3].marks, " X "); // then Include Only, back on line 0
    EXPECT_EQ(seen_[3].cursor_row, 13);
    EXPECT_EQ(seen_[4].marks, "X  ");
    EXPECT_EQ(Flag(), 0);
}

// Each block has four lines. Down from row 16 wraps to 13 and Up from 13 wraps to 16; F10 stays on
// row 15. Tab then enters the exclude block at row 19, from where Up wraps to 22.
TEST_F(ZipEditorTest, LineMovesWrap) {
    SetFlag(1);
    Keys({KB_DOWN, KB_ENTER, KB_DOWN, KB_DOWN, KB_UP, KB_UP, KB_F10, KB_TAB, KB_UP, KB_ALT_S});
    ZipCodeQualify();
    std::vector<int> rows;
    for (const Seen& s : seen_)
        rows.push_back(s.cursor_row);
    EXPECT_EQ(rows, (std::vector<int>{13, 14, 15, 16, 13, 16, 15, 15, 19, 22}));
}

TEST_F(ZipEditorTest, TypedTextIsStoredBeforeTheCategoryChanges) {
    SetFlag(1);
    Type("12345 54321");
    // The Rights come before Alt+D, yet 77 must end up at the start of the line, with no blanks
    // ahead of it.
    Keys({KB_TAB, KB_RIGHT, KB_RIGHT, KB_ALT_D, KB_F10});
    Type("77");
    Keys({KB_ALT_S});
    ZipCodeQualify();
    EXPECT_STREQ(definitions->ZIPInclude[0], "12345 54321");
    EXPECT_STREQ(definitions->ZIPExclude[0], "77");
    EXPECT_EQ(Flag(), 2);
    // A line takes 55 bytes, 54 characters and a terminator. An untouched line keeps its blanks,
    // while a stored one is filled up with zeros, as the loop below checks.
    EXPECT_STREQ(definitions->ZIPInclude[1], std::string(54, ' ').c_str()); // never edited
    for (int i = 2; i < 55; ++i)
        EXPECT_EQ(definitions->ZIPExclude[0][i], '\0') << i;
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(*definitions));
}

TEST_F(ZipEditorTest, AltDLeavesAnEmptyLine) {
    SetFlag(2);
    SetSlot(definitions->ZIPExclude[0], "11111 22222");
    Keys({KB_ALT_D, KB_ALT_S});
    ZipCodeQualify();
    const std::vector<uint8_t> saved = ReadFile("KEMBRILO.DEF");
    ASSERT_EQ(saved.size(), sizeof(DEFS));
    // Looks at all 55 bytes in the saved file, since a string comparison would stop at the first
    // zero and miss leftovers.
    for (int i = 0; i < 55; ++i)
        EXPECT_EQ(saved[600 + i], 0) << i;
}

TEST_F(ZipEditorTest, AltSWritesTheWholeRecordEvenWithoutAChange) {
    // Three bytes of other content, so that the file can match the record only if the save really
    // rewrote it.
    WriteFile("KEMBRILO.DEF", {'o', 'l', 'd'});
    Keys({KB_ALT_S});
    ZipCodeQualify();
    EXPECT_EQ(console.keys_read, 1); // no box
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(opening_));
}

TEST_F(ZipEditorTest, TypingWhileDisabledChangesNothing) {
    Type("12345");
    Keys({KB_ALT_D, KB_CTRL_Y, KB_ESC});
    ZipCodeQualify();
    // Five typed characters and three keys make 8; a save box would have needed a ninth.
    EXPECT_EQ(console.keys_read, 8); // Esc left at once: no box
    EXPECT_EQ(files.writes, 0);
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(opening_));
    EXPECT_EQ(Text(13, 17, 54), std::string(54, ' '));
}

// A stored category outside 0 to 2 behaves as Disabled but is left as it is until the user moves.
// Tab then gives 1 and Shift+Tab gives 2: from -1, Tab gives 1, not the 0 that plain counting
// would give.
TEST_F(ZipEditorTest, CategoryOutsideTheRangeStillReadsKeys) {
    const struct {
        int stored;
        uint16_t key;
        int result;
    } cases[] = {{7, KB_TAB, 1}, {7, KB_SHIFT_TAB, 2}, {-1, KB_TAB, 1}, {3, KB_SHIFT_TAB, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        SetFlag(c.stored);
        seen_.clear();
        // The counter runs on across cases, so it is cleared for the check below: two characters,
        // Down and Esc make 4.
        console.keys_read = 0;
        WorkInputScreen();
        Type("99");
        Keys({KB_DOWN, KB_ESC});
        ZipCodeQualify(); // unchanged: no box
        EXPECT_EQ(console.keys_read, 4);
        EXPECT_EQ(Flag(), c.stored);
        EXPECT_EQ(seen_.back(), (Seen{"X  ", 0x07, 0x07, false, -1})); // shown as Disabled

        Keys({c.key, KB_ALT_S});
        ZipCodeQualify();
        EXPECT_EQ(Flag(), c.result);
    }
}

TEST_F(ZipEditorTest, SaveAndCancelPaths) {
    // The record expected after a save. It starts as a copy of the opening one, so a change to a
    // field outside these three would show as a difference.
    DEFS edited = opening_;
    edited.ZIPFlag.set(1);
    SetSlot(edited.ZIPInclude[0], "11111");
    SetSlot(edited.ZIPInclude[1], "22222");
    ExpectEverySaveEnding({ZipCodeQualify, opening_, edited,
                           [&] {
                               Keys({KB_TAB});
                               Type("11111");
                               Keys({KB_DOWN});
                               Type("22222");
                           },
                           38, "TAB", nullptr});
}

} // namespace
