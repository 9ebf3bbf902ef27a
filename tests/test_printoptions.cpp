// The print options screen with the return-address editor, and how it leads
// to the output.
#include "harness.h"

#include <string>
#include <vector>

namespace {

const std::string kSaveBox = "\xB3  Data has Changed  \xB3";
const std::string kPrintBox = "\xB3   Data is Ready!   \xB3";

class PrintOptionsTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        // Name alone, so that CAPTURED.TXT shows whether the labels were on.
        for (int i = 0; i < 30; ++i)
            definitions->PrintFlags[i].set(i == 2 ? 'Y' : 'N');
        Store(*definitions);
        TUserRec u = BlankUser();
        SetText(u.UserName, "J");
        WriteFile("CAPTURED.DAT", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&u),
                                                       reinterpret_cast<uint8_t*>(&u) + sizeof u));
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        WorkInputScreen();
        console.on_key = [this](uint16_t) {
            const std::string row10 = Text(10, 29, 22);
            boxes_ += row10 == kSaveBox ? 'S' : row10 == kPrintBox ? 'P' : '-';
            flags_.push_back(Options());
            cursor_.push_back(console.last_cursor);
        };
    }

    void Store(const DEFS& d) {
        stored_ = d;
        *definitions = d;
        WriteFile("KEMBRILO.DEF", RecordBytes(d));
    }
    void SetFunctions(const char* six) {
        DEFS d = *definitions;
        for (int i = 0; i < 6; ++i)
            d.PrintFunctions[i].set(static_cast<uint8_t>(six[i]));
        Store(d);
    }
    // The six option flags as shown.
    std::string Options() const {
        std::string s;
        for (int i = 0; i < 6; ++i)
            s.push_back(static_cast<char>(CharAt(15 + i, 7)));
        return s;
    }
    std::string StoredFunctions() const {
        const std::vector<uint8_t> def = ReadFile("KEMBRILO.DEF");
        std::string s;
        for (int i = 0; i < 6; ++i)
            s.push_back(static_cast<char>(def.at(880 + 2 * i)));
        return s;
    }
    std::string Txt() const {
        const std::vector<uint8_t> b = ReadFile("CAPTURED.TXT");
        return std::string(b.begin(), b.end());
    }

    DEFS stored_;
    std::string boxes_;              // the box shown at each key: S, P or -
    std::vector<std::string> flags_; // the option flags shown at each key
    std::vector<CursorState> cursor_;
};

TEST_F(PrintOptionsTest, Layout) {
    DEFS d = *definitions;
    std::strcpy(d.ReturnAddress[0], "Norve BBS");
    std::strcpy(d.ReturnAddress[4], "USA");
    Store(d);
    std::vector<uint8_t> above(scr_address, scr_address + 15 * 160);
    std::vector<uint8_t> at_first_key;
    console.on_key = [&](uint16_t) {
        if (at_first_key.empty()) at_first_key.assign(scr_address, scr_address + 4000);
    };
    Keys({KB_ESC});
    PrintResults();
    ASSERT_FALSE(at_first_key.empty());
    auto text = [&](int row, int col, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back(static_cast<char>(at_first_key[row * 160 + (col + i) * 2]));
        return s;
    };
    auto attr = [&](int row, int col) { return at_first_key[row * 160 + col * 2 + 1]; };

    EXPECT_EQ(std::vector<uint8_t>(at_first_key.begin(), at_first_key.begin() + 15 * 160), above);
    const char* rows[6] = {
        "Y Print Field Names              Return Address for Envelopes   ",
        "Y Print to File Only             Norve BBS                      ",
        "N Print to File & Printer                                       ",
        "N Print Envelopes                                               ",
        "N Include Incomplete Envelopes                                  ",
        "N Edit Return Address            USA                            ",
    };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(text(15 + i, 7, static_cast<int>(std::strlen(rows[i]))), rows[i]) << i;
    EXPECT_EQ(text(24, 0, 80), "  Tab Next Field   Space Bar Toggle Y/N   Enter Print   AltS Save "
                               "  ESC Cancel  ");
    // Flags by their value, labels, heading, the return address in grey
    // while the editor is closed, the empty part of each line.
    EXPECT_EQ(attr(15, 7), 0x0E);
    EXPECT_EQ(attr(17, 7), 0x07);
    EXPECT_EQ(attr(15, 8), 0x1B);
    EXPECT_EQ(attr(19, 36), 0x1B);
    EXPECT_EQ(attr(15, 39), 0x1B);
    EXPECT_EQ(attr(15, 68), 0x1B);
    EXPECT_EQ(attr(16, 40), 0x07);
    EXPECT_EQ(attr(16, 48), 0x07);
    EXPECT_EQ(attr(16, 49), 0x0B);
    EXPECT_EQ(attr(18, 70), 0x0B);
    EXPECT_EQ(attr(16, 71), 0x1F); // the work box again
    const struct {
        int from, to;
        uint8_t attr;
    } legend[] = {{0, 5, 0x74},   {5, 19, 0x70},  {19, 28, 0x74}, {28, 42, 0x70}, {42, 47, 0x74},
                  {47, 56, 0x70}, {56, 60, 0x74}, {60, 68, 0x70}, {68, 71, 0x74}, {71, 79, 0x70}};
    for (const auto& piece : legend)
        for (int col = piece.from; col < piece.to; ++col)
            EXPECT_EQ(attr(24, col), piece.attr) << col;
    EXPECT_TRUE(console.last_cursor.visible);
    EXPECT_EQ(console.last_cursor.row, 15);
    EXPECT_EQ(console.last_cursor.col, 7);
}

TEST_F(PrintOptionsTest, CursorRunsAroundTheSixOptions) {
    Keys({KB_DOWN, KB_TAB, KB_UP, KB_SHIFT_TAB, KB_SHIFT_TAB, KB_DOWN, KB_F10, KB_ESC});
    PrintResults();
    std::vector<int> rows;
    for (const CursorState& c : cursor_)
        rows.push_back(c.row);
    EXPECT_EQ(rows, (std::vector<int>{15, 16, 17, 16, 15, 20, 15, 15}));
}

TEST_F(PrintOptionsTest, SpaceRules) {
    struct Case {
        const char* start; // the six stored flags
        int option;        // the row Space is pressed on
        const char* after; // the six flags shown afterwards
    } cases[] = {
        {"YYNNNN", 0, "NYNNNN"}, // field names off
        {"NYNYYN", 0, "YYNNNN"}, // field names on: both envelope options off
        {"XYNYYN", 0, "XYNYYN"}, // neither Y nor N: unchanged
        {"YYNNNN", 1, "YNYNNN"}, // file only off: file & printer on
        {"YNYNNN", 1, "YYNNNN"}, // file only on: file & printer off
        {"YNXNNN", 1, "YYXNNN"}, // ...only if it was Y
        {"YYNNNN", 2, "YNYNNN"}, // file & printer on: file only off
        {"YNYNNN", 2, "YYNNNN"}, // file & printer off: file only on
        {"YYNNNN", 3, "NYNYNN"}, // envelopes on: field names off
        {"NYNYYN", 3, "NYNNNN"}, // envelopes off: incomplete off too
        {"NYNYNN", 4, "NYNYYN"}, // incomplete on with envelopes on
        {"YYNNNN", 4, "YYNNNN"}, // incomplete cannot go on without envelopes
        {"NYNYYN", 4, "NYNYNN"}, // incomplete off
        {"YYNNNY", 5, "YYNNNN"}, // a stored Y: only set to N, no editor
        {"YYNNNX", 5, "YYNNNN"}, // any other value: N as well
    };
    std::string at_esc;
    console.on_key = [&](uint16_t key) {
        if (key == KB_ESC) at_esc = Options();
    };
    for (const Case& c : cases) {
        SetFunctions(c.start);
        WorkInputScreen();
        console.keys.clear();
        for (int i = 0; i < c.option; ++i)
            Keys({KB_DOWN});
        Keys({KB_SPACE, KB_ESC});
        if (std::string(c.start) != c.after) Keys({KB_N}); // leave without saving
        PrintResults();
        EXPECT_TRUE(console.keys.empty()) << c.start << " " << c.option;
        EXPECT_EQ(at_esc, c.after) << c.start << " on " << c.option;
        EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(stored_));
        EXPECT_FALSE(FileExists("CAPTURED.TXT"));
    }
}

TEST_F(PrintOptionsTest, StoredEditFlagShowsTheAddressInYellow) {
    SetFunctions("YYNNNY");
    std::strcpy(definitions->ReturnAddress[0], "Norve");
    Store(*definitions);
    uint8_t before = 0, after = 0;
    console.on_key = [&](uint16_t) {
        if (console.keys_read == 1) before = AttrAt(16, 40);
        if (console.keys_read == 7) after = AttrAt(16, 40);
    };
    Keys({KB_DOWN, KB_DOWN, KB_DOWN, KB_DOWN, KB_DOWN, KB_SPACE, KB_ESC, KB_N});
    PrintResults();
    EXPECT_EQ(before, 0x0E);
    EXPECT_EQ(after, 0x07);
}

TEST_F(PrintOptionsTest, ReturnAddressEditor) {
    struct Snapshot {
        int row = -1, col = -1;
        std::string legend;
        uint8_t f10_attr = 0, line_attr = 0;
        char flag = 0;
    };
    std::vector<Snapshot> snaps;
    console.on_key = [&](uint16_t) {
        snaps.push_back({console.last_cursor.row, console.last_cursor.col, Text(24, 68, 11),
                         AttrAt(24, 68), AttrAt(16, 40), static_cast<char>(CharAt(20, 7))});
    };
    for (int i = 0; i < 5; ++i)
        Keys({KB_DOWN});
    Keys({KB_SPACE}); // key 6: opens the editor on line 0
    Type("Norve BBS");
    Keys({KB_ENTER}); // line 1
    Type("P.O. Box 1141");
    Keys({KB_UP, KB_UP}); // line 0, then wraps to line 4
    Type("USA");
    Keys({KB_TAB});                              // wraps to line 0
    Keys({KB_ALT_S});                            // ends the field, the same line again
    Keys({KB_SHIFT_TAB, KB_SHIFT_TAB, KB_DOWN}); // 4, 3, 4
    Keys({KB_ESC});                              // ends the editor; the typed text stays
    Keys({KB_ESC, KB_N});

    PrintResults();
    ASSERT_TRUE(console.keys.empty());
    // The first key the editor reads: line 0, the legend says F10 Accept.
    const Snapshot& first = snaps[6];
    EXPECT_EQ(first.row, 16);
    EXPECT_EQ(first.col, 40);
    EXPECT_EQ(first.legend, "F10 Accept ");
    EXPECT_EQ(first.f10_attr, 0xF4);
    EXPECT_EQ(first.line_attr, 0x0E);
    EXPECT_EQ(first.flag, 'Y');

    std::vector<int> line_rows;
    for (std::size_t i = 6; i + 2 < snaps.size(); ++i)
        if (snaps[i].col == 40) line_rows.push_back(snaps[i].row);
    EXPECT_EQ(line_rows, (std::vector<int>{16, 17, 16, 20, 16, 16, 20, 19, 20}));

    // Back on the options: legend, flag and the lines in grey.
    const Snapshot& back = snaps[snaps.size() - 2];
    EXPECT_EQ(back.row, 20);
    EXPECT_EQ(back.col, 7);
    EXPECT_EQ(back.legend, "ESC Cancel ");
    EXPECT_EQ(back.f10_attr, 0x74);
    EXPECT_EQ(back.flag, 'N');
    EXPECT_EQ(back.line_attr, 0x07);
    // The Esc that ended the editor kept the text: the save question came.
    EXPECT_EQ(Text(10, 29, 22), kSaveBox);
    EXPECT_EQ(Text(16, 40, 10), "Norve BBS ");
    EXPECT_EQ(Text(17, 40, 13), "P.O. Box 1141");
    EXPECT_EQ(Text(20, 40, 4), "USA ");
    // Answered N: nothing stored.
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(stored_));
}

TEST_F(PrintOptionsTest, EditedReturnAddressIsSavedAndPrinted) {
    Keys({KB_DOWN, KB_DOWN, KB_DOWN, KB_SPACE}); // envelopes on
    Keys({KB_DOWN, KB_SPACE});                   // include incomplete
    Keys({KB_DOWN, KB_SPACE});
    Type("Norve");
    Keys({KB_F10, KB_ALT_S});
    PrintResults();

    DEFS expected = stored_;
    expected.PrintFunctions[0].set('N');
    expected.PrintFunctions[3].set('Y');
    expected.PrintFunctions[4].set('Y');
    std::strcpy(expected.ReturnAddress[0], "Norve");
    for (int i = 0; i < 30; ++i) // the envelope field set goes with it
        expected.PrintFlags[i].set(i <= 7 ? 'Y' : 'N');
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(expected));
    EXPECT_EQ(std::memcmp(definitions, &expected, sizeof(DEFS)), 0);
    EXPECT_EQ(boxes_.find('P'), std::string::npos); // no print question
    EXPECT_EQ(Txt(), "Norve\r\n\r\n\r\n\r\n\r\n"
                     "\r\n\r\n\r\n\r\n\r\n"
                     "\t\t\t\tJ\r\n"
                     "\t\t\t\t\r\n\r\n\r\n\f");

    // The field selection screen shows the stored envelope set afterwards.
    WorkInputScreen();
    Keys({KB_ESC});
    PrintFieldSelect();
    std::string grid;
    for (int i = 0; i < 20; ++i)
        grid.push_back(static_cast<char>(CharAt(13 + i % 10, i < 10 ? 7 : 29)));
    EXPECT_EQ(grid, "YYYYYYYYNNNNNNNNNNNN");
}

TEST_F(PrintOptionsTest, SaveAndPrintQuestions) {
    const std::string labelled = "          Name: J\r\n\r\n\r\n";
    const std::string plain = "J\r\n\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<uint16_t> keys; // Space switches Print Field Names off
        const char* boxes;          // the box shown as each key is read
        bool saved;                 // the change reached KEMBRILO.DEF
        std::string txt;            // "" : no output
    } cases[] = {
        {"Esc without a change", {KB_ESC}, "-", false, ""},
        {"Esc with a change, Y", {KB_SPACE, KB_ESC, KB_Y}, "--S", true, plain},
        {"Esc with a change, N", {KB_SPACE, KB_ESC, KB_N}, "--S", false, ""},
        {"Esc with a change, Esc", {KB_SPACE, KB_ESC, KB_ESC}, "--S", false, ""},
        {"Alt-S", {KB_SPACE, KB_ALT_S}, "--", true, plain},
        {"Enter without a change, N, then Y",
         {KB_ENTER, KB_N, KB_ENTER, KB_Y},
         "-P-P",
         false,
         labelled},
        {"Enter with a change, N at the save question",
         {KB_SPACE, KB_ENTER, KB_N, KB_y},
         "--SP",
         false,
         labelled},
        {"Enter, Y, N at the print question, then Alt-S asks again",
         {KB_SPACE, KB_ENTER, KB_Y, KB_N, KB_ALT_S, KB_ENTER},
         "--SP-P",
         true,
         plain},
        {"Enter, Y, N at the print question, then Esc with a change, Y: asked again",
         {KB_SPACE, KB_ENTER, KB_Y, KB_N, KB_SPACE, KB_ESC, KB_Y, KB_Y},
         "--SP--SP",
         false, // the second Space put Print Field Names back
         labelled},
        {"Enter, Y, N at the print question, then Esc without a further change",
         {KB_SPACE, KB_ENTER, KB_ENTER, KB_ESC, KB_ESC},
         "--SP-",
         true,
         ""},
    };
    for (const Case& c : cases) {
        Store(stored_);
        std::filesystem::remove(HomePath("CAPTURED.TXT"));
        WorkInputScreen();
        boxes_.clear();
        console.keys.assign(c.keys.begin(), c.keys.end());

        PrintResults();
        EXPECT_TRUE(console.keys.empty()) << c.what;
        EXPECT_EQ(boxes_, c.boxes) << c.what;
        EXPECT_EQ(StoredFunctions(), c.saved ? "NYNNNN" : "YYNNNN") << c.what;
        EXPECT_EQ(FileExists("CAPTURED.TXT"), !c.txt.empty()) << c.what;
        EXPECT_EQ(Txt(), c.txt) << c.what; // empty when the file is missing
        EXPECT_EQ(_getcurs() & 0x2000, 0x2000u) << c.what;
    }
}

TEST_F(PrintOptionsTest, DroppedChangesAreShownBeforeThePrintQuestion) {
    Keys({KB_SPACE, KB_DOWN, KB_SPACE, KB_ENTER, KB_N, KB_ESC, KB_ESC});
    PrintResults();
    ASSERT_EQ(boxes_, "----SP-");
    EXPECT_EQ(flags_[4], "NNYNNN"); // at the save question
    EXPECT_EQ(flags_[5], "YYNNNN"); // at the print question: the stored options
    // After N at the print question the menu frame is back under the box.
    EXPECT_EQ(Text(10, 29, 23), std::string(23, '\xC4'));
}

TEST_F(PrintOptionsTest, UnshownOptionsAreCarriedThroughASave) {
    DEFS d = stored_;
    d.PrintFunctions[6].set('Y');
    d.PrintFunctions[15].set(0x0102);
    Store(d);
    Keys({KB_ALT_S});
    PrintResults();
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(d));
}

TEST_F(PrintOptionsTest, FailedSaveShowsTheErrorAndPrintsWithTheStoredOptions) {
    files.write_faults.push_back({"KEMBRILO"});
    Keys({KB_SPACE, KB_ALT_S});
    PrintResults();
    EXPECT_EQ(clock.delays, std::vector<unsigned>{5000});
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(stored_));
    EXPECT_EQ(Txt(), "          Name: J\r\n\r\n\r\n");
}

TEST_F(PrintOptionsTest, RetryBoxOverTheOptionsLeavesTheScreenAsItWas) {
    SetFunctions("YNYNNN");
    ports.status_values = {0x7F};
    clock.advance_ms_per_read = 1000;
    std::string before_retry;
    std::string after_retry;
    console.on_key = [&](uint16_t) {
        std::string region;
        for (int row = 9; row <= 15; ++row)
            region += Text(row, 29, 25);
        if (console.keys_read == 2) before_retry = region; // the print question
        if (console.keys_read == 3) after_retry = Text(11, 30, 22);
    };
    Keys({KB_ENTER, KB_Y, KB_N});
    PrintResults();
    EXPECT_EQ(after_retry, "\xB3 Printer Not Ready! \xB3");
    std::string region;
    for (int row = 9; row <= 15; ++row)
        region += Text(row, 29, 25);
    EXPECT_EQ(region, before_retry);
    for (int col = 40; col <= 53; ++col)
        EXPECT_EQ(AttrAt(15, col), 0x1B) << col;
    EXPECT_EQ(Txt(), "          Name: J\r\n\r\n\r\n");
}

} // namespace
