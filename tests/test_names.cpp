// The name disqualification editor.
#include "harness.h"

#include <vector>

namespace {

// Each test puts names into the settings record, queues keys and calls NameRemoval, then compares
// the screen, the record in memory and the file. opening_ holds the record as it was before
// editing, which is what must come back after a cancel. rows_ gets one entry per key read, taken
// before the key acts, so it traces the cursor from field to field. A test that needs its own key
// hook replaces that recording.
class NameEditorTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        opening_ = *definitions;
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        WorkInputScreen();
        // The row the cursor is on whenever a key is read.
        console.on_key = [this](uint16_t) { rows_.push_back(console.last_cursor.row); };
    }

    void SetName(int slot, const char* text) {
        // All 25 bytes are cleared so no tail of a longer name remains. Text may have at most 24
        // characters, because Name() reads up to the NUL.
        std::memset(definitions->DisqualifyName[slot], 0, 25);
        std::memcpy(definitions->DisqualifyName[slot], text, std::strlen(text));
    }
    std::string Name(int slot) const { return definitions->DisqualifyName[slot]; }

    DEFS opening_;
    std::vector<int> rows_;
};

TEST_F(NameEditorTest, Layout) {
    SetName(0, "SMITH");
    SetName(9, "ZZ TOP");
    WriteFile("KEMBRILO.DEF", RecordBytes(*definitions));
    // Ten rows of 80 cells, two bytes each. The editor must leave everything above its own box,
    // which starts at row 10, as it was.
    std::vector<uint8_t> menu(scr_address, scr_address + 10 * 160);
    Keys({KB_ESC});
    EXPECT_EQ(NameRemoval(), 0);

    EXPECT_EQ(std::vector<uint8_t>(scr_address, scr_address + 10 * 160), menu);
    EXPECT_EQ(RowText(10), "\xDA" + std::string(78, '\xC4') + "\xBF");
    EXPECT_EQ(RowText(11), "\xB3       Names defined here will NOT be included in the list.  Each "
                           "name        \xB3");
    EXPECT_EQ(RowText(12), "\xB3       in the file is compared to the name strings here one at a "
                           "time.        \xB3");
    const auto name_row = [](const char* label, std::string name) {
        // Padding to 24 gives the field its full width. The label ends at column 27, the field
        // fills 28 to 51, and 27 blanks lead to the border at column 79.
        name.resize(24, ' ');
        return "\xB3       Disqualify Name " + std::string(label) + ": " + name +
               std::string(27, ' ') + "\xB3";
    };
    EXPECT_EQ(RowText(13), name_row(" 1", "SMITH"));
    EXPECT_EQ(RowText(21), name_row(" 9", ""));
    EXPECT_EQ(RowText(22), name_row("10", "ZZ TOP"));
    EXPECT_EQ(RowText(23), "\xC0" + std::string(78, '\xC4') + "\xD9");
    EXPECT_EQ(RowText(24), "      AltS Save      AltD Delete      TAB/ENTER Next Name      ESC "
                           "Cancel       ");
    for (int row : {11, 12, 13, 22}) {
        for (int col = 0; col < 80; ++col) {
            uint8_t attr = 0x1F;
            if (row >= 13 && col >= 8 && col < 28) attr = 0x1B;
            if (row >= 13 && col >= 28 && col < 52) attr = 0x0E;
            EXPECT_EQ(AttrAt(row, col), attr) << row << "," << col;
        }
    }
    // `to` is exclusive and the pieces join without gaps from 0 to 80, so every column of the
    // legend is checked.
    const struct {
        int from, to;
        uint8_t attr;
    } legend[] = {{0, 10, 0x74},  {10, 21, 0x70}, {21, 25, 0x74}, {25, 38, 0x70},
                  {38, 47, 0x74}, {47, 63, 0x70}, {63, 66, 0x74}, {66, 80, 0x70}};
    for (const auto& piece : legend)
        for (int col = piece.from; col < piece.to; ++col)
            EXPECT_EQ(AttrAt(24, col), piece.attr) << col;
    EXPECT_EQ(rows_, std::vector<int>{13});  // editing starts on name 1
    EXPECT_EQ(_getcurs() & 0x2000, 0x2000u); // hidden at the end
}

TEST_F(NameEditorTest, FieldMovesWrapBothWays) {
    Keys({KB_DOWN, KB_ENTER, KB_TAB, KB_UP, KB_SHIFT_TAB, KB_UP, KB_SHIFT_TAB, KB_F10, KB_DOWN,
          KB_DOWN, KB_ESC});
    NameRemoval();
    // Each entry is the row before its key acts. Shift-Tab on row 13 wraps to 22, F10 leaves the
    // cursor there, and the next Down wraps back to 13.
    EXPECT_EQ(rows_, (std::vector<int>{13, 14, 15, 16, 15, 14, 13, 22, 22, 13, 14}));
}

TEST_F(NameEditorTest, NamesTurnUpperCaseWhenTheFieldIsLeft) {
    std::string while_typing;
    // The hook runs before the editor handles the key, so on Tab the field still shows the text as
    // it was typed.
    console.on_key = [&](uint16_t key) {
        if (key == KB_TAB) while_typing = Text(13, 28, 10);
    };
    Type("smith & co");
    Keys({KB_TAB, KB_ALT_S});
    NameRemoval();
    EXPECT_EQ(while_typing, "smith & co");
    EXPECT_EQ(Text(13, 28, 10), "SMITH & CO");
    EXPECT_EQ(Name(0), "SMITH & CO");
    const std::vector<uint8_t> saved = ReadFile("KEMBRILO.DEF");
    ASSERT_EQ(saved.size(), sizeof(DEFS));
    EXPECT_EQ(saved, RecordBytes(*definitions));
}

TEST_F(NameEditorTest, EditingRules) {
    SetName(1, "JONES");
    SetName(2, "KEEP");
    // Name 1: blanks only; name 2: blanked with Alt-D and left with F10 then
    // Esc; name 3: a leading blank typed in front.
    Type("   ");
    Keys({KB_DOWN, KB_ALT_D, KB_F10});
    // Ins switches to inserting, so the typed " x" pushes KEEP to the right instead of overwriting
    // it. Leading blanks are kept, while a name of blanks only is stored as empty.
    Keys({KB_DOWN, KB_INS});
    Type(" x");
    Keys({KB_ALT_S});
    NameRemoval();
    EXPECT_EQ(Name(0), "");
    EXPECT_EQ(Name(1), "");
    EXPECT_EQ(Name(2), " XKEEP");
    // The record is saved byte for byte, so what follows a name must be NUL and not remains of the
    // old text.
    for (int slot = 0; slot < 3; ++slot)
        for (int i = static_cast<int>(Name(slot).size()); i < 25; ++i)
            EXPECT_EQ(definitions->DisqualifyName[slot][i], '\0') << slot << " " << i;
    // Three blanks and Down are read on row 13, Alt-D, F10 and Down on 14, and Ins, two characters
    // and Alt-S on 15.
    EXPECT_EQ(rows_, (std::vector<int>{13, 13, 13, 13, 14, 14, 14, 15, 15, 15, 15}));
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(*definitions));
}

TEST_F(NameEditorTest, EscWithoutChangeShowsNoBoxAndWritesNothing) {
    // Already in upper case, so the conversion on leaving a field makes no difference that could
    // count as a change.
    SetName(4, "ALREADY UPPER");
    opening_ = *definitions;
    Keys({KB_TAB, KB_TAB, KB_ESC});
    NameRemoval();
    EXPECT_EQ(console.keys_read, 3);
    EXPECT_EQ(files.writes, 0);
    EXPECT_NE(Text(9, 29, 22), "\xDA" + std::string(20, '\xC4') + "\xBF");
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(opening_));
}

TEST_F(NameEditorTest, AltSWritesTheWholeRecordEvenWithoutAChange) {
    // A file with other contents shows that the record is really written and not skipped as
    // unchanged.
    WriteFile("KEMBRILO.DEF", {'o', 'l', 'd'});
    Keys({KB_ALT_S});
    NameRemoval();
    EXPECT_EQ(console.keys_read, 1); // no box
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(opening_));
}

TEST_F(NameEditorTest, StoredLowerCaseCountsAsAChange) {
    SetName(0, "lower");
    opening_ = *definitions;
    // Turning "lower" into upper case is enough to differ from the opening record, so Esc asks
    // first; N then puts the stored spelling back.
    Keys({KB_ESC, KB_N});
    NameRemoval();
    EXPECT_EQ(console.keys_read, 2); // the box asked
    EXPECT_EQ(Text(10, 29, 22), "\xB3  Data has Changed  \xB3");
    EXPECT_EQ(Name(0), "lower"); // declined: back to the opening value
}

// Every way the screen can end after names 1 and 3 were changed.
TEST_F(NameEditorTest, SaveAndCancelPaths) {
    DEFS edited = opening_;
    // Five bytes are copied without a NUL, which relies on the rest of the opening name being
    // zero.
    std::memcpy(edited.DisqualifyName[0], "ALPHA", 5);
    std::memcpy(edited.DisqualifyName[2], "GAMMA", 5);
    // The names are typed in lower case but expected in upper case. No move follows "gamma", so
    // the key that ends the screen has to convert the last field too.
    ExpectEverySaveEnding({NameRemoval, opening_, edited,
                           [&] {
                               Type("alpha");
                               Keys({KB_DOWN, KB_DOWN});
                               Type("gamma");
                           },
                           0, "      AltS", nullptr});
}

} // namespace
