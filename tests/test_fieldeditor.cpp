// The single-line field editor.
#include "harness.h"

#include <vector>

namespace {

// The column leaves room for the marker that DrawField puts at kCol - 1, so a test field cannot
// start at the edge of the screen.
constexpr int kRow = 5;
constexpr int kCol = 10;

using Script = std::vector<uint16_t>;

// One key per character. The loop variable is unsigned so that bytes above 0x7F reach
// BiosCodeForAscii as positive values and not sign-extended.
Script T(const std::string& text) {
    Script s;
    for (unsigned char c : text)
        s.push_back(BiosCodeForAscii(c));
    return s;
}

// Each part converts to a Script by itself, so a braced key list such as {KB_END} can stand beside
// the result of T or Repeat.
Script Cat(std::initializer_list<Script> parts) {
    Script s;
    for (const Script& p : parts)
        s.insert(s.end(), p.begin(), p.end());
    return s;
}

// The parentheses select the constructor that takes a count and a value; braces would take the
// count as an element of the list.
Script Repeat(uint16_t key, int n) {
    return Script(static_cast<std::size_t>(n), key);
}

class FieldEditorTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
    }

    // Draws the field as the callers do (blanks, then the text over them),
    // with a marker cell on either side of it.
    void DrawField(const std::string& text, int length, int attr) {
        // The markers use another attribute and characters no case types, so an edit that runs
        // over either end of the field shows up in the checks of Edit.
        ScrPutc(kRow, kCol - 1, '<', attr_BLW);
        // Blanks go first and cover the whole length, which clears what an earlier case left
        // behind the text. In the other order they would erase the text.
        ScrPrintf(kRow, kCol, std::string(static_cast<std::size_t>(length), ' ').c_str(), attr);
        ScrPrintf(kRow, kCol, text.c_str(), attr);
        ScrPutc(kRow, static_cast<unsigned char>(kCol + length), '>', attr_BLW);
    }

    struct Result {
        int key;
        std::string cells;
        int cursor; // index in the field when the ending key was read
        std::string stored;
    };

    // Runs one complete edit: draws the field, queues the keys, calls the editor and collects what
    // it left on the screen and in the buffer. The script has to contain a key that ends the
    // editing, since nothing is appended here.
    Result Edit(const std::string& text, int length, const Script& keys) {
        DrawField(text, length, attr_BKYL);
        for (uint16_t k : keys)
            console.keys.push_back(k);
        // One byte more than the field for the NUL. The 'x' filling makes untouched bytes visible:
        // for "AB" in a field of 8, the loop at the end expects NULs at indexes 2 to 8, not just
        // one terminator.
        std::vector<char> buf(static_cast<std::size_t>(length) + 1, 'x');
        Result r;
        r.key = ScrGets(kRow, kCol, length, attr_BKYL, buf.data());
        r.cells = Text(kRow, kCol, length);
        // The console records an absolute column; with the field at 10, a cursor in column 13
        // gives 3.
        r.cursor = console.last_cursor.col - kCol;
        r.stored = std::string(buf.data());
        EXPECT_EQ(console.last_cursor.row, kRow);
        EXPECT_EQ(CharAt(kRow, kCol - 1), '<') << "cell left of the field changed";
        EXPECT_EQ(CharAt(kRow, kCol + length), '>') << "cell right of the field changed";
        for (std::size_t i = r.stored.size(); i < buf.size(); ++i)
            EXPECT_EQ(buf[i], '\0') << "index " << i;
        return r;
    }
};

TEST_F(FieldEditorTest, KeyTable) {
    struct Case {
        const char* what;
        // Value given to the global insert flag before the edit. No case presses KB_INS, so the
        // flag must still hold this value afterwards.
        int insert_mode;
        const char* text;
        int length;
        Script keys; // Enter is appended
        const char* cells;
        int cursor;
        const char* stored;
    };
    // The cursor never leaves the field. With length 4, "abcdef" fills cells 0 to 3 with abcd, the
    // cursor stays on cell 3, and e and then f replace the d: "abcf", cursor 3. Inserting XY into
    // the full ABCDEFGH gives XABCDEFG and then XYABCDEF, each key pushing one character off the
    // end.
    const Case cases[] = {
        {"typing on a blank field", 0, "", 8, T("abc"), "abc     ", 3, "abc"},
        {"overwrite replaces", 0, "HELLO", 8, T("J"), "JELLO   ", 1, "JELLO"},
        {"insert pushes right", 1, "HELLO", 8, T("J"), "JHELLO  ", 1, "JHELLO"},
        {"insert on a full field loses the last character", 1, "ABCDEFGH", 8, T("XY"), "XYABCDEF",
         2, "XYABCDEF"},
        {"overwrite on the last cell keeps replacing it", 0, "ABCDEFGH", 8,
         Cat({{KB_END}, T("XY")}), "ABCDEFGY", 7, "ABCDEFGY"},
        {"insert on the last cell keeps replacing it", 1, "ABCDEFGH", 8,
         Cat({Repeat(KB_RIGHT, 7), T("XY")}), "ABCDEFGY", 7, "ABCDEFGY"},
        {"typing past the end of a field", 0, "", 4, T("abcdef"), "abcf", 3, "abcf"},
        {"the printable range ends at the tilde", 0, "", 8, T(" ~"), " ~      ", 2, " ~"},
        {"space types a blank", 0, "ABC", 8, {KB_RIGHT, KB_SPACE}, "A C     ", 2, "A C"},
        {"leading blanks stay", 0, "", 8, T("  x"), "  x     ", 3, "  x"},
        {"trailing blanks are cut", 0, "", 8, T("a  "), "a       ", 3, "a"},
        {"all blank gives the empty string", 0, "        ", 8, {}, "        ", 0, ""},
        {"left on the first cell", 0, "AB", 8, {KB_LEFT, KB_LEFT}, "AB      ", 0, "AB"},
        {"right stops on the last cell", 0, "", 4, Repeat(KB_RIGHT, 9), "    ", 3, ""},
        {"right then left", 0, "ABC", 8, {KB_RIGHT, KB_RIGHT, KB_LEFT}, "ABC     ", 1, "ABC"},
        {"home", 0, "ABC", 8, {KB_RIGHT, KB_RIGHT, KB_HOME}, "ABC     ", 0, "ABC"},
        {"end inside the text", 0, "AB CD", 8, {KB_RIGHT, KB_END}, "AB CD   ", 5, "AB CD"},
        {"end in the blanks after the text stays", 0, "AB", 8, Cat({Repeat(KB_RIGHT, 5), {KB_END}}),
         "AB      ", 5, "AB"},
        {"end on a blank field stays", 0, "", 8, {KB_RIGHT, KB_RIGHT, KB_END}, "        ", 2, ""},
        {"end on a full field goes to the last cell",
         0,
         "ABCDEFGH",
         8,
         {KB_END},
         "ABCDEFGH",
         7,
         "ABCDEFGH"},
        {"ctrl-right to the next word",
         0,
         "AB CD EF",
         8,
         {KB_CTRL_RIGHT},
         "AB CD EF",
         3,
         "AB CD EF"},
        {"ctrl-right on the last word goes to the last cell",
         0,
         "AB CD",
         8,
         {KB_CTRL_RIGHT, KB_CTRL_RIGHT},
         "AB CD   ",
         7,
         "AB CD"},
        {"ctrl-right over several blanks", 0, "A   B", 8, {KB_CTRL_RIGHT}, "A   B   ", 4, "A   B"},
        {"ctrl-left inside a word goes to its start", 0, "AB CDEF", 8,
         Cat({Repeat(KB_RIGHT, 5), {KB_CTRL_LEFT}}), "AB CDEF ", 3, "AB CDEF"},
        {"ctrl-left on a word start goes to the previous word", 0, "AB CDEF", 8,
         Cat({Repeat(KB_RIGHT, 3), {KB_CTRL_LEFT}}), "AB CDEF ", 0, "AB CDEF"},
        {"ctrl-left without a word start goes to the first cell", 0, "  AB", 8,
         Cat({Repeat(KB_RIGHT, 2), {KB_CTRL_LEFT}}), "  AB    ", 0, "  AB"},
        {"ctrl-left from the blanks after the text", 0, "AB CD", 8,
         Cat({Repeat(KB_RIGHT, 7), {KB_CTRL_LEFT}}), "AB CD   ", 3, "AB CD"},
        {"backspace on the first cell", 0, "ABC", 8, {KB_BACKSPACE}, "ABC     ", 0, "ABC"},
        {"backspace in the text",
         0,
         "ABCDE",
         8,
         {KB_RIGHT, KB_RIGHT, KB_BACKSPACE},
         "ACDE    ",
         1,
         "ACDE"},
        {"backspace on the last cell of a full field", 0, "ABCDEFGH", 8,
         Cat({Repeat(KB_RIGHT, 7), {KB_BACKSPACE}}), "ABCDEFH ", 6, "ABCDEFH"},
        {"del in the text", 0, "ABCDE", 8, {KB_RIGHT, KB_DEL}, "ACDE    ", 1, "ACDE"},
        {"del on the last cell blanks it",
         0,
         "ABCDEFGH",
         8,
         {KB_END, KB_DEL},
         "ABCDEFG ",
         7,
         "ABCDEFG"},
        {"alt-d blanks the field",
         0,
         "ABCDE",
         8,
         {KB_RIGHT, KB_RIGHT, KB_ALT_D},
         "        ",
         0,
         ""},
        {"ctrl-y blanks the field", 0, "ABCDE", 8, {KB_END, KB_CTRL_Y}, "        ", 0, ""},
        {"typing after alt-d", 0, "ABCDE", 8, Cat({{KB_END, KB_ALT_D}, T("Z")}), "Z       ", 1,
         "Z"},
        {"characters of the code page typed as text", 1, "AB", 8,
         Cat({T("z"), {0x0089, 0x0080, 0x00A4, 0x00FF}}),
         "z\x89\x80\xA4\xFF"
         "AB ",
         5,
         "z\x89\x80\xA4\xFF"
         "AB"},
        {"keys without meaning are ignored",
         0,
         "ABC",
         8,
         {KB_RIGHT, 0x3B00 /* F1 */, 0x2D00 /* Alt-X */, 0x1E01 /* Ctrl-A */, 0x48E0 /* grey Up */,
          0x011B & 0xFF00 /* scan code of Esc alone */, 0x0000, 0x0E7F /* Ctrl-Backspace */,
          0xFFFF /* a key of no PC keyboard, such as a character the code page lacks */,
          0x3081 /* a scan code with a character above ASCII */},
         "ABC     ",
         1,
         "ABC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flag outlives a call of the editor, so each case has to set it and cannot rely on
        // the one before.
        insert = c.insert_mode;
        Script keys = c.keys;
        keys.push_back(KB_ENTER);
        const Result r = Edit(c.text, c.length, keys);
        EXPECT_EQ(r.key, KB_ENTER);
        EXPECT_EQ(r.cells, c.cells);
        EXPECT_EQ(r.cursor, c.cursor);
        EXPECT_EQ(r.stored, c.stored);
        EXPECT_EQ(insert, c.insert_mode);
        // An empty queue shows that the appended Enter ended the edit. Had an earlier key ended
        // it, the rest would be read by the next case.
        EXPECT_TRUE(console.keys.empty());
    }
}

TEST_F(FieldEditorTest, EveryEndingKeyStoresAndIsReturned) {
    for (uint16_t key :
         {KB_ESC, KB_ENTER, KB_TAB, KB_SHIFT_TAB, KB_UP, KB_DOWN, KB_ALT_S, KB_F10}) {
        SCOPED_TRACE(key);
        // Relies on overwrite mode, where Q replaces the A; in insert mode the result would be
        // QABC.
        const Result r = Edit("ABC", 8, Cat({T("Q"), {key}}));
        EXPECT_EQ(r.key, key);
        EXPECT_EQ(r.stored, "QBC"); // Esc too: the caller undoes it from its own copy
    }
}

TEST_F(FieldEditorTest, WrittenAndMovedCellsGetTheFieldAttribute) {
    DrawField("ABC", 8, attr_BLW); // drawn in another colour on purpose
    insert = 1;
    // The editor is called directly because Edit would first redraw the field in attr_BKYL, and a
    // cell the editor failed to recolour could not be told apart.
    Keys({BiosCodeForAscii('X'), KB_ENTER});
    char buf[9];
    ScrGets(kRow, kCol, 8, attr_BKYL, buf);
    EXPECT_EQ(Text(kRow, kCol, 8), "XABC    ");
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(AttrAt(kRow, kCol + i), 0x0E) << i; // each cell moved right by one

    // The field is not redrawn in between, so this blanks the XABC still on the screen; the blanks
    // must carry the field's attribute as well.
    Keys({KB_ALT_D, KB_ENTER});
    ScrGets(kRow, kCol, 8, attr_BKYL, buf);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(AttrAt(kRow, kCol + i), 0x0E) << i;
}

TEST_F(FieldEditorTest, MonochromeWritesLightGrey) {
    platform_use(platform_current());
    StartScreens(true);
    DrawField("", 4, attr_BKYL);
    Keys({BiosCodeForAscii('M'), KB_ENTER});
    char buf[5];
    ScrGets(kRow, kCol, 4, attr_BKYL, buf);
    EXPECT_EQ(CharAt(kRow, kCol), 'M');
    // The call asks for attr_BKYL, which gives 0x0E on the colour screen; here the same request
    // must end up as 0x07.
    EXPECT_EQ(AttrAt(kRow, kCol), 0x07);
    EXPECT_STREQ(buf, "M");
}

TEST_F(FieldEditorTest, InsertModeCarriesOverToTheNextFieldAndShowsAsTheCursorShape) {
    // The steps below count toggles from the off state: the first KB_INS gives 1, the second gives
    // 0 again.
    ASSERT_EQ(insert, 0);
    Result r = Edit("AB", 8, {KB_INS, KB_TAB});
    EXPECT_EQ(insert, 1);
    EXPECT_TRUE(console.last_cursor.block);
    EXPECT_EQ(_getcurs(), 0x0407u);
    EXPECT_EQ(r.cells, "AB      "); // the toggle itself changes nothing

    r = Edit("CD", 8, Cat({T("x"), {KB_ENTER}}));
    EXPECT_EQ(r.cells, "xCD     "); // the second field starts inserting
    EXPECT_TRUE(console.last_cursor.block);
    EXPECT_TRUE(console.last_cursor.visible);

    // KB_INS is read before the y, so the mode is already back to overwrite and y replaces the E.
    r = Edit("EF", 8, Cat({{KB_INS}, T("y"), {KB_ENTER}}));
    EXPECT_EQ(r.cells, "yF      ");
    EXPECT_EQ(insert, 0);
    EXPECT_FALSE(console.last_cursor.block);
    EXPECT_EQ(_getcurs(), 0x0607u);
}

TEST_F(FieldEditorTest, CursorStaysVisibleOnReturn) {
    CursOff();
    Edit("AB", 8, {KB_ENTER});
    // Bit 0x2000 in the cursor shape hides the cursor. CursOff ran before the edit, so the editor
    // itself has to turn the cursor on and leave it on.
    EXPECT_EQ(_getcurs() & 0x2000, 0u);
}

TEST_F(FieldEditorTest, LengthZeroReturnsEnterAtOnce) {
    // Esc waits in the queue so that a read would be noticed: it would raise keys_read, and the
    // returned Enter cannot have come from the queue.
    Keys({KB_ESC});
    // The four characters have no NUL, hence the explicit length in the comparison; not even a
    // terminator may be written for a field of length zero.
    char buf[4] = {'k', 'e', 'e', 'p'};
    EXPECT_EQ(ScrGets(kRow, kCol, 0, attr_BKYL, buf), KB_ENTER);
    EXPECT_EQ(console.keys_read, 0);
    EXPECT_EQ(std::string(buf, 4), "keep");
}

} // namespace
