// The print field selection screen.
#include "harness.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// SetUp gives the record in memory, KEMBRILO.DEF and opening_ the same content, then draws the
// input screen that PrintFieldSelect opens over. The key hook notes the cursor and part of row 10
// at each key read, which lets tests see states that are gone when the call returns. A test that
// changes the record before the call must also refresh opening_ and the file.
class FieldSelectTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        // Indices 20 to 29 have no cell; odd values there show that they are
        // carried through a save unchanged.
        definitions->PrintFlags[25].set('Y');
        definitions->PrintFlags[29].set(0x1234);
        // Copied after the odd values are set, so that comparisons with opening_ cover them too.
        opening_ = *definitions;
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        WorkInputScreen();
        // Runs while a key is being read, so an entry shows the result of the keys before it. The
        // first entry is the opening state, and the ending key adds one as well.
        console.on_key = [this](uint16_t) {
            cursor_.emplace_back(console.last_cursor.row, console.last_cursor.col);
            box_.push_back(Text(10, 29, 22));
        };
    }

    // The flag cells of the grid as shown: 20 characters, index order.
    std::string Flags() const {
        // Ten flags to a column from row 13 down: index 3 is at row 16, column 7, and index 13 on
        // the same row in column 29.
        std::string s;
        for (int i = 0; i < 20; ++i)
            s.push_back(static_cast<char>(CharAt(13 + i % 10, i < 10 ? 7 : 29)));
        return s;
    }
    // Flags take two bytes each from offset 820, and the first one holds the letter: index 3 is at
    // 826. A file that is too short throws in at() instead of giving a wrong string.
    std::string StoredFlags() const {
        const std::vector<uint8_t> def = ReadFile("KEMBRILO.DEF");
        std::string s;
        for (int i = 0; i < 20; ++i)
            s.push_back(static_cast<char>(def.at(820 + 2 * i)));
        return s;
    }

    DEFS opening_;
    std::vector<std::pair<int, int>> cursor_; // where the cursor stood at each key
    std::vector<std::string> box_;            // row 10 of the box area at each key
};

// Its 22 characters match the width that the key hook copies from row 10, so the two must change
// together.
const std::string kSaveBoxRow = "\xB3  Data has Changed  \xB3";

TEST_F(FieldSelectTest, Layout) {
    // Ten rows of 80 cells, two bytes a cell. It has to be a copy taken before the call, because
    // the screen is drawn into the same memory.
    std::vector<uint8_t> menu(scr_address, scr_address + 10 * 160);
    const std::string row12 = RowText(12);
    // With nothing changed, Esc leaves without the save question, so no box covers the rows
    // checked below.
    Keys({KB_ESC});
    EXPECT_EQ(PrintFieldSelect(), 0);

    EXPECT_EQ(std::vector<uint8_t>(scr_address, scr_address + 10 * 160), menu);
    EXPECT_EQ(RowText(10), "\xDA" + std::string(78, '\xC4') + "\xBF");
    EXPECT_EQ(RowText(11), "\xB3                        Select which Field(s) to Print          "
                           "              \xB3");
    EXPECT_EQ(RowText(12), row12); // not drawn
    EXPECT_EQ(RowText(13), "\xB3      Y Company             Y Data Phone            Future Field "
                           "             \xB3");
    EXPECT_EQ(RowText(17), "\xB3      Y Address 2           N Security Level        Future Field "
                           "             \xB3");
    EXPECT_EQ(RowText(21), "\xB3      Y Country             N Secondaries           Future Field "
                           "             \xB3");
    EXPECT_EQ(RowText(22), "\xB3      Y Voice Phone         Y Comments              Future Field "
                           "             \xB3");
    EXPECT_EQ(RowText(23), "\xC0" + std::string(78, '\xC4') + "\xD9");
    EXPECT_EQ(RowText(24), "      AltS Save     TAB Next Field     SPACE BAR Toggle Y/N     ESC "
                           "Cancel      ");
    EXPECT_EQ(Flags(), "YYYYYYYYYYYYNNNNNNNY");

    for (int row = 11; row <= 22; ++row) {
        if (row == 12) continue;
        for (int col = 0; col < 80; ++col) {
            // Starts from the colour of frame and heading; the column ranges below override it.
            // They include their first column and exclude their last, so 8 to 28 is the first
            // label and column 29 is left for the second flag.
            uint8_t attr = 0x1F;
            if (row >= 13) {
                if ((col >= 8 && col < 29) || (col >= 30 && col < 51)) attr = 0x1B;
                if (col >= 52 && col < 73) attr = 0x18;
                if (col == 51) attr = 0x0E; // blank, unreachable
                if (col == 7 || col == 29) attr = CharAt(row, col) == 'Y' ? 0x0E : 0x07;
            }
            EXPECT_EQ(AttrAt(row, col), attr) << row << "," << col;
        }
    }
    EXPECT_EQ(CharAt(13, 51), ' ');
    // The ranges join without gaps from 0 to 80, so each cell of the row is checked once: key
    // names in 0x74, their descriptions in 0x70.
    const struct {
        int from, to;
        uint8_t attr;
    } legend[] = {{0, 10, 0x74},  {10, 20, 0x70}, {20, 23, 0x74}, {23, 39, 0x70},
                  {39, 48, 0x74}, {48, 64, 0x70}, {64, 67, 0x74}, {67, 80, 0x70}};
    for (const auto& piece : legend)
        for (int col = piece.from; col < piece.to; ++col)
            EXPECT_EQ(AttrAt(24, col), piece.attr) << col;

    // A single entry also proves that only one key was read.
    EXPECT_EQ(cursor_, (std::vector<std::pair<int, int>>{{13, 7}}));
    EXPECT_EQ(_getcurs() & 0x2000, 0x2000u); // hidden at the end
}

TEST_F(FieldSelectTest, GridMoves) {
    // Each key and the cell the cursor is on when the next key is read.
    const std::vector<std::pair<uint16_t, std::pair<int, int>>> moves = {
        {KB_UP, {13, 7}},         // top of the first column: no move
        {KB_DOWN, {14, 7}},       //
        {KB_RIGHT, {14, 29}},     // Title -> FAX Phone
        {KB_RIGHT, {14, 29}},     // second column: no move
        {KB_UP, {13, 29}},        // Data Phone
        {KB_UP, {13, 29}},        // top of the second column
        {KB_SHIFT_TAB, {22, 7}},  // 10 -> 9
        {KB_DOWN, {22, 7}},       // bottom of the first column
        {KB_TAB, {13, 29}},       // 9 -> 10
        {KB_LEFT, {13, 7}},       //
        {KB_LEFT, {13, 7}},       // first column: no move
        {KB_SHIFT_TAB, {22, 29}}, // 0 -> 19
        {KB_DOWN, {22, 29}},      // bottom of the second column
        {KB_TAB, {13, 7}},        // 19 -> 0
        {KB_F10, {13, 7}},        // ignored
    };
    for (const auto& [key, cell] : moves)
        Keys({key});
    // Ends the screen, and its read also records where the last move left the cursor.
    Keys({KB_ESC});
    PrintFieldSelect();
    // One entry more than the moves, for the opening position. It must hold before the loop, which
    // reads cursor_[i + 1].
    ASSERT_EQ(cursor_.size(), moves.size() + 1);
    for (std::size_t i = 0; i < moves.size(); ++i)
        EXPECT_EQ(cursor_[i + 1], moves[i].second) << "after key " << i;
}

TEST_F(FieldSelectTest, SpaceTogglesAndRedrawsTheCell) {
    definitions->PrintFlags[3].set('X'); // neither Y nor N: shown, never changed
    // SetUp saved its copy and the file before the X was set, so both are brought in line again.
    opening_ = *definitions;
    WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
    uint8_t attr_company_after_first = 0, attr_from_after = 0;
    // Takes the place of the fixture's hook, so cursor_ and box_ stay empty in this test. The
    // count already includes the key being read: at 2 the first Space has been handled, at 10 the
    // ninth key.
    console.on_key = [&](uint16_t) {
        if (console.keys_read == 2) attr_company_after_first = AttrAt(13, 7);
        if (console.keys_read == 10) attr_from_after = AttrAt(16, 29);
    };
    // Three Spaces take index 0 from Y to N to Y to N. Three Tabs reach index 3, where Space
    // leaves the X alone. Right moves to index 13, whose N becomes Y, and Alt-S saves.
    Keys({KB_SPACE, KB_SPACE, KB_SPACE, KB_TAB, KB_TAB, KB_TAB, KB_SPACE, KB_RIGHT, KB_SPACE,
          KB_ALT_S});
    PrintFieldSelect();
    EXPECT_EQ(attr_company_after_first, 0x07); // Y -> N
    EXPECT_EQ(AttrAt(13, 7), 0x07);            // three Spaces: N
    EXPECT_EQ(CharAt(16, 7), 'X');
    EXPECT_EQ(attr_from_after, 0x0E); // N -> Y
    EXPECT_EQ(Flags(), "NYYXYYYYYYYYNYNNNNNY");
    EXPECT_EQ(StoredFlags(), "NYYXYYYYYYYYNYNNNNNY");
}

TEST_F(FieldSelectTest, EndingKeys) {
    // Each changing case presses Space once on the first flag, so a save differs from the opening
    // record in that flag alone.
    struct Case {
        const char* what;
        std::vector<uint16_t> keys;
        bool box;   // the save question was asked
        bool saved; // KEMBRILO.DEF and the live record hold the change
    } cases[] = {
        {"Enter without a change", {KB_ENTER}, false, false},
        {"Esc without a change", {KB_ESC}, false, false},
        {"Alt-S", {KB_SPACE, KB_ALT_S}, false, true},
        {"Enter, Y", {KB_SPACE, KB_ENTER, KB_Y}, true, true},
        {"Enter, y", {KB_SPACE, KB_ENTER, KB_y}, true, true},
        {"Esc, Enter", {KB_SPACE, KB_ESC, KB_ENTER}, true, true},
        {"Enter, N", {KB_SPACE, KB_ENTER, KB_N}, true, false},
        {"Esc, n", {KB_SPACE, KB_ESC, KB_n}, true, false},
        {"Esc, Esc", {KB_SPACE, KB_ESC, KB_ESC}, true, false},
    };
    for (const Case& c : cases) {
        *definitions = opening_;
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        WorkInputScreen();
        // Cleared so that the last entry belongs to this case.
        box_.clear();
        console.keys.assign(c.keys.begin(), c.keys.end());

        EXPECT_EQ(PrintFieldSelect(), 0) << c.what;
        EXPECT_TRUE(console.keys.empty()) << c.what;
        // The last key read is the answer when the question was asked, so the box is on screen at
        // that moment. Otherwise it is the ending key, read while row 10 still shows the plain
        // frame.
        EXPECT_EQ(box_.back() == kSaveBoxRow, c.box) << c.what;

        DEFS changed = opening_;
        changed.PrintFlags[0].set('N');
        // File and memory are held to the same record: declining the save must also take the
        // toggled flag back out of memory. The bytewise compare includes the odd values at 25 and
        // 29.
        const DEFS& expected = c.saved ? changed : opening_;
        EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(expected)) << c.what;
        EXPECT_EQ(std::memcmp(definitions, &expected, sizeof(DEFS)), 0) << c.what;
        EXPECT_EQ(_getcurs() & 0x2000, 0x2000u) << c.what;
    }
}

TEST_F(FieldSelectTest, AltSWritesTheFileEvenWithoutAChange) {
    // With the file gone, finding it again after the call proves a write; an unchanged file would
    // look the same either way.
    std::filesystem::remove(HomePath("KEMBRILO.DEF"));
    Keys({KB_ALT_S});
    PrintFieldSelect();
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(opening_));
}

} // namespace
