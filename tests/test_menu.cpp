// Start-up, the main menu, About, and every way out with its exit code.
#include "harness.h"

#include <sys/stat.h>

namespace {

// Negative, so it cannot be mistaken for one of the exit codes expected here: 0, 10, 40, 50 and
// 70.
constexpr int kScriptRanOut = -1;

// Runs the whole program through KembriloMain on a queue of scripted keys, then examines the exit
// code, the captured output, the screen memory and what is still allocated. A script without a way
// out ends in ScriptExhausted, which leaves the last menu screen in place to be inspected. Such a
// run also leaves `definitions` allocated, so a test that runs the program several times releases
// it between rounds.
class MenuTest : public ProgramTest {
  protected:
    // Runs the program with the scripted keys; returns its exit code, or
    // kScriptRanOut when it was still waiting for a key.
    int Run(const std::string& program_path = "") {
        std::string path = program_path.empty() ? (home_ / "kembrilo").string() : program_path;
        // argv needs writable, NUL-terminated text, so the path is copied out of the const string
        // data.
        std::vector<char> arg(path.begin(), path.end());
        arg.push_back('\0');
        char* argv[] = {arg.data(), nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int code;
        try {
            // The exception is caught here so that both captures below are ended on this path too;
            // a second capture of the same stream cannot start while one is active.
            code = KembriloMain(1, argv);
        } catch (const ScriptExhausted&) {
            code = kScriptRanOut;
        }
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return code;
    }
    // The cell whose label is drawn highlighted.
    int Highlighted() const {
        // Stays 0 when no cell is highlighted, which matches no cell number.
        int found = 0;
        for (int cell = 1; cell <= 9; ++cell) {
            // Cells are numbered 1 to 9 along the rows of a grid of three by three. Cell 6 gives
            // row 3 + 2 * (5 / 3) = 5 and column 4 + 26 * (5 % 3) = 56, the first column of its
            // label.
            const int row = 3 + 2 * ((cell - 1) / 3);
            const int col = 4 + 26 * ((cell - 1) % 3);
            // 0x2F is the high byte of attr_GRW and 0x20 that of attr_GRBK; a cell must have one
            // or the other.
            if (AttrAt(row, col) == 0x2F) {
                EXPECT_EQ(found, 0) << "two cells highlighted";
                found = cell;
            } else {
                EXPECT_EQ(AttrAt(row, col), 0x20);
            }
        }
        return found;
    }
    static int BannerLines(const std::string& s) {
        // Counts line ends, so an empty last line counts and text without a newline after it does
        // not.
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    std::string out, err;
};

} // namespace

TEST_F(MenuTest, EscEndsWithTheBannerAndCreatesTheSettingsFile) {
    Keys({KB_ESC});
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(DefaultDefs()));
    EXPECT_EQ(BannerLines(out), 5);
    EXPECT_EQ(out.substr(0, 12), "KEMBRILO.EXE");
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n"); // the fifth line is empty
    EXPECT_TRUE(console.closed);
    EXPECT_EQ(definitions, nullptr);
    // The settings record is counted here as well, so a normal exit has to release it.
    EXPECT_EQ(memory.live, 0);
    // The cursor is left visible at the top left, in the editor's shape.
    EXPECT_EQ(_getcurs() & 0x2000, 0u);
    EXPECT_TRUE(err.empty());
}

TEST_F(MenuTest, BannerContactLinesStartWith19Blanks) {
    Keys({KB_ESC});
    Run();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline becomes a line; anything after the last newline is dropped.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    // Stops the test here on a wrong count, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("KEMBRILO.EXE"), std::string::npos);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(lines[i].substr(0, 19), std::string(19, ' ')) << i;
        EXPECT_NE(lines[i][19], ' ') << i;
    }
    EXPECT_TRUE(lines[4].empty());
}

TEST_F(MenuTest, ExitCellEndsLikeEsc) {
    // End jumps straight to cell 9, the exit cell, from wherever the highlight is.
    Keys({KB_END, KB_ENTER});
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(BannerLines(out), 5);
}

TEST_F(MenuTest, FortyColumnDisplayIsRefusedAfterTheSettingsStep) {
    // Mode 1 is a text mode of 40 columns. The settings file is created before the display is
    // checked, so it exists although the program refuses to go on.
    console.mode = 1;
    EXPECT_EQ(Run(), 10);
    EXPECT_EQ(out, "\n80 x 25 character display required\n");
    EXPECT_TRUE(FileExists("KEMBRILO.DEF"));
    EXPECT_EQ(memory.live, 0);
}

TEST_F(MenuTest, SettingsFileThatCanNeitherLoadNorBeCreatedEndsTheProgram) {
    files.write_faults.push_back({"KEMBRILO.DEF", ENOSPC});
    EXPECT_EQ(Run(), 70);
    EXPECT_EQ(BannerLines(out), 5);
    // The step as the program has always named it, then the file.
    EXPECT_EQ(err, "CreateDefaultDesfFile(): " + HomePath("KEMBRILO.DEF").string() +
                       ": No space left on device\n");
}

TEST_F(MenuTest, HighlightMovesAndWraps) {
    // Right and Left stay within a row of three, Up and Down within a column. From cell 9, Up
    // gives 6 and Left gives 8.
    struct Case {
        std::vector<uint16_t> keys;
        int cell;
    } cases[] = {
        {{}, 1},
        {{KB_RIGHT}, 2},
        {{KB_RIGHT, KB_RIGHT, KB_RIGHT}, 1},        // Right on 3 gives 1
        {{KB_LEFT}, 3},                             // Left on 1 gives 3
        {{KB_DOWN, KB_DOWN, KB_LEFT}, 9},           // Left on 7 gives 9
        {{KB_RIGHT, KB_DOWN, KB_DOWN, KB_DOWN}, 2}, // Down on 8 gives 2
        {{KB_RIGHT, KB_UP}, 8},                     // Up on 2 gives 8
        {{KB_UP}, 7},
        {{KB_DOWN, KB_RIGHT, KB_RIGHT, KB_RIGHT}, 4}, // Right on 6 gives 4
        {{KB_END, KB_UP}, 6},
        {{KB_END, KB_LEFT}, 8},
        {{KB_END}, 9},
        {{KB_DOWN, KB_RIGHT, KB_HOME}, 1},
        {{KB_SPACE, 0x1E61, KB_F10}, 1}, // unknown keys only redraw
    };
    for (const Case& c : cases) {
        platform_use(platform_current());
        console.keys.assign(c.keys.begin(), c.keys.end());
        ASSERT_EQ(Run(), kScriptRanOut);
        EXPECT_EQ(Highlighted(), c.cell) << "after " << c.keys.size() << " keys";
        EXPECT_EQ(menu_choice, c.cell);
        // The run was cut off while waiting for a key, so the program never reached its own
        // release of the settings record.
        mem_release(definitions);
        definitions = nullptr;
    }
}

TEST_F(MenuTest, EnterOnTheEmptyCellChangesNothing) {
    // Down goes to cell 4 and two steps right reach cell 6, which has no label or action but can
    // still be highlighted.
    Keys({KB_DOWN, KB_RIGHT, KB_RIGHT, KB_ENTER});
    ASSERT_EQ(Run(), kScriptRanOut);
    EXPECT_EQ(Highlighted(), 6);
    EXPECT_EQ(Text(5, 56, 19), std::string(19, ' '));
    EXPECT_EQ(AttrAt(5, 56), 0x2F);
}

TEST_F(MenuTest, MenuScreenLayout) {
    // Without any keys the menu is drawn once and the run stops at the first read, so this is the
    // opening screen.
    ASSERT_EQ(Run(), kScriptRanOut);
    // The title has 51 characters; 14 blanks before it and 15 after it fill the 80 columns, with
    // the odd blank on the right.
    EXPECT_EQ(RowText(0), std::string(14, ' ') +
                              "Search and List Users from the Wildcat BBS Database" +
                              std::string(15, ' '));
    EXPECT_EQ(AttrAt(0, 0), 0x70);
    EXPECT_EQ(AttrAt(1, 40), 0x70);
    EXPECT_EQ(RowText(2), "\xDA" + std::string(78, '\xC4') + "\xBF");
    EXPECT_EQ(RowText(3), "\xB3   "
                          "  Perform  Search  "
                          "\xDC      "
                          " Print Field Select"
                          "\xDC      "
                          "    About Norve    "
                          "\xDC   \xB3");
    // Columns 4 to 74 hold three labels of 19 with two gaps of 7. The cut leaves out the column
    // just right of the empty cell.
    EXPECT_EQ(RowText(5).substr(4, 71), "  Name Disqualify  \xDC             Print       "
                                        "\xDC      "
                                        "                   ");
    EXPECT_EQ(Text(7, 4, 19), " Zip Codes Qualify ");
    EXPECT_EQ(Text(7, 30, 19), "   Configuration   ");
    EXPECT_EQ(Text(7, 56, 19), "    Exit to DOS    ");
    // The lower shadow starts at column 5, one to the right of the label above it, and is 19 wide
    // like the label.
    EXPECT_EQ(RowText(4), "\xB3    " + std::string(19, '\xDF') + std::string(7, ' ') +
                              std::string(19, '\xDF') + std::string(7, ' ') +
                              std::string(19, '\xDF') + "   \xB3");
    EXPECT_EQ(AttrAt(4, 0), 0x1F);
    EXPECT_EQ(AttrAt(4, 5), 0x10);
    // The first label covers columns 4 to 22, so column 23 is its right-hand shadow.
    EXPECT_EQ(AttrAt(3, 23), 0x10);
    EXPECT_EQ(AttrAt(3, 79), 0x1F);
    EXPECT_EQ(RowText(9), "\xC0" + std::string(78, '\xC4') + "\xD9");
    EXPECT_EQ(RowText(10), "\xDA" + std::string(78, '\xC4') + "\xBF");
    for (int row = 11; row <= 22; ++row)
        EXPECT_EQ(RowText(row), "\xB3" + std::string(78, ' ') + "\xB3") << row;
    EXPECT_EQ(RowText(23), "\xC0" + std::string(78, '\xC4') + "\xD9");
    EXPECT_EQ(RowText(24), std::string(80, ' '));
    EXPECT_EQ(AttrAt(24, 79), 0x70);
    // The notice line is centred.
    const std::string notice = RowText(1);
    const auto first = notice.find_first_not_of(' ');
    const auto last = notice.find_last_not_of(' ');
    // `first` is the number of blanks on the left and 79 - last the number on the right. They may
    // differ by one, since a notice of odd length cannot be centred exactly in 80 columns.
    EXPECT_LE(static_cast<int>(first) - static_cast<int>(79 - last), 1);
    EXPECT_GE(static_cast<int>(first) - static_cast<int>(79 - last), -1);
}

TEST_F(MenuTest, MonochromeDisplayWritesEveryCellInLightGrey) {
    // Mode 7 is the monochrome text mode.
    console.mode = 7;
    Keys({KB_RIGHT});
    ASSERT_EQ(Run(), kScriptRanOut);
    ASSERT_EQ(scr_address, video_memory_mono());
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < 80; ++col)
            ASSERT_EQ(AttrAt(row, col), 0x07) << row << "," << col;
    EXPECT_EQ(menu_choice, 2);
    // The mask drops the hidden bit 0x2000 and keeps the start and end lines, so the check holds
    // whether or not the cursor is shown.
    EXPECT_EQ(_getcurs() & 0x1F1F, 0x0B0Cu); // the monochrome cursor lines
}

TEST_F(MenuTest, AboutShowsItsBoxAndTheSameCellStaysHighlighted) {
    std::string box_rows[25];
    // The box is gone once the run ends, so its rows are copied while the fourth key is being
    // read: Right, Right, Enter, then the key that closes it. keys_read already includes the key
    // being delivered.
    console.on_key = [&](uint16_t) {
        if (console.keys_read == 4) // the key that closes the box
            for (int row = 0; row < 25; ++row)
                box_rows[row] = RowText(row);
    };
    Keys({KB_RIGHT, KB_RIGHT, KB_ENTER, KB_ESC});
    ASSERT_EQ(Run(), kScriptRanOut); // Esc closed the box, not the program
    EXPECT_EQ(Highlighted(), 3);

    EXPECT_EQ(box_rows[10], "\xDA" + std::string(78, '\xC4') + "\xBF");
    EXPECT_EQ(box_rows[23], "\xC0" + std::string(78, '\xC4') + "\xD9");
    for (int row : {11, 13, 21, 22})
        EXPECT_EQ(box_rows[row], "\xB3" + std::string(78, ' ') + "\xB3");
    // The text lies in columns 8 to 71, with the border and seven blanks on either side. Row 13 is
    // a blank line, checked above with the other empty rows.
    for (int row = 12; row <= 20; ++row) {
        if (row == 13) continue;
        EXPECT_EQ(box_rows[row].substr(0, 8), "\xB3       ") << row;
        EXPECT_EQ(box_rows[row].substr(72), "       \xB3") << row;
        EXPECT_NE(box_rows[row].substr(8, 64), std::string(64, ' ')) << row;
    }
}

TEST_F(MenuTest, AboutTextAttributes) {
    console.on_key = [&](uint16_t) {
        if (console.keys_read != 4) return;
        EXPECT_EQ(AttrAt(12, 8), 0x1F);
        EXPECT_EQ(AttrAt(14, 8), 0x1B);
        EXPECT_EQ(AttrAt(20, 71), 0x1B);
        // Column 72 is the first one after the text, so the text colour must stop there.
        EXPECT_EQ(AttrAt(20, 72), 0x1F);
        EXPECT_EQ(_getcurs() & 0x2000, 0x2000u); // the cursor stays hidden
    };
    Keys({KB_RIGHT, KB_RIGHT, KB_ENTER, KB_Y});
    Run();
    // The checks above run only on the fourth key; without this a run that ended earlier would
    // pass with nothing checked.
    EXPECT_EQ(console.keys_read, 4);
}

TEST_F(MenuTest, ActionsReturnToTheSameCell) {
    // Every cell whose screen returns at once on Esc. Only the Print action
    // has a record buffer while it runs, and only data_chunk.
    const std::pair<int, std::vector<uint16_t>> cells[] = {
        {2, {KB_RIGHT}},          {3, {KB_LEFT}}, {4, {KB_DOWN}},
        {5, {KB_DOWN, KB_RIGHT}}, {7, {KB_UP}},   {8, {KB_UP, KB_RIGHT}}};
    for (const auto& [cell, moves] : cells) {
        platform_use(platform_current());
        memory.live = 0;
        // The hook compares keys_read with a position in this round's script, so the count has to
        // start again each time.
        console.keys_read = 0;
        console.keys.assign(moves.begin(), moves.end());
        console.keys.push_back(KB_ENTER);
        console.keys.push_back(KB_ESC);
        console.keys.push_back(KB_F10); // one more turn of the menu
        // The position of Esc counted from 1: the moves, then Enter, then Esc. Cell 5 needs two
        // moves, so its Esc is key 4.
        const int esc_key = static_cast<int>(moves.size()) + 2;
        // output_during starts as true, so the test fails if the hook never sees the Esc key.
        bool data_during = false, output_during = true;
        console.on_key = [&](uint16_t) {
            if (console.keys_read != esc_key) return;
            data_during = data_chunk != nullptr;
            output_during = output_chunk != nullptr;
        };
        ASSERT_EQ(Run(), kScriptRanOut);
        EXPECT_EQ(menu_choice, cell);
        EXPECT_EQ(Highlighted(), cell);
        EXPECT_EQ(data_during, cell == 5) << cell;
        EXPECT_FALSE(output_during) << cell;
        EXPECT_EQ(data_chunk, nullptr);
        EXPECT_EQ(memory.live, 1) << cell; // the settings record only
        mem_release(definitions);
        definitions = nullptr;
    }
}

TEST_F(MenuTest, RecordBufferAllocationFailures) {
    WriteFile("KEMBRILO.DEF", RecordBytes(DefaultDefs()));
    // Cell 1 allocates data_chunk and then output_chunk, so either can fail; cell 5 allocates only
    // data_chunk.
    struct Case {
        std::vector<uint16_t> keys;
        int failing_allocation; // 1 is the settings record
        const char* report;
    } cases[] = {
        {{KB_ENTER}, 2, "main(): data_chunk: Cannot allocate memory\n"},
        {{KB_ENTER}, 3, "main(): output_chunk: Cannot allocate memory\n"},
        {{KB_DOWN, KB_RIGHT, KB_ENTER}, 2, "main(): data_chunk: Cannot allocate memory\n"},
    };
    for (const Case& c : cases) {
        platform_use(platform_current());
        // With the count back at zero, fail_at refers to this run's own allocations: 2 is
        // data_chunk and 3, for cell 1, is output_chunk.
        memory.allocations = 0;
        memory.live = 0;
        memory.fail_at = c.failing_allocation;
        console.keys.assign(c.keys.begin(), c.keys.end());
        EXPECT_EQ(Run(), 40) << c.report;
        EXPECT_EQ(err, c.report);
        EXPECT_EQ(BannerLines(out), 5);
        // When output_chunk fails, data_chunk and the settings record already exist and must both
        // be released on the way out.
        EXPECT_EQ(memory.live, 0) << "everything released";
        EXPECT_EQ(definitions, nullptr);
        EXPECT_TRUE(console.closed);
    }
}

TEST_F(MenuTest, HomeDirectoryIsTheDirectoryOfTheProgramPath) {
    Keys({KB_ESC});
    EXPECT_EQ(Run((home_ / "kembrilo").string()), 0);
    // The separator is part of HomeDirectory, so a file name can be appended directly.
    EXPECT_EQ(std::string(HomeDirectory), home_.string() + "/");
    EXPECT_TRUE(FileExists("KEMBRILO.DEF"));
}

// A name without '/' is a bare name, even with a '\\' in it: the system's
// paths separate with '/' only.
TEST_F(MenuTest, BareProgramNameUsesTheCurrentDirectory) {
    std::filesystem::create_directory(home_ / "bs");
    for (const char* name : {"kembrilo", "bs\\kembrilo"}) {
        SCOPED_TRACE(name);
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path(home_);
        Keys({KB_ESC});
        const int code = Run(name);
        std::filesystem::current_path(previous);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(std::string(HomeDirectory), std::filesystem::canonical(home_).string() + "/");
        EXPECT_FALSE(std::filesystem::exists(home_ / "bs" / "KEMBRILO.DEF"));
        platform_use(platform_current()); // a fresh display for the next start
    }
}

// The program's directory (with its separator) and the longest file name put
// after it, KEMBRILO.DEF, must fit a path buffer of 128 bytes with its NUL:
// 115 characters are the most.
TEST_F(MenuTest, ProgramDirectoryLengthLimit) {
    struct Case {
        std::size_t length; // of HomeDirectory
        bool accepted;
    } cases[] = {{115, true}, {116, false}, {122, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string directory =
            home_.string() + "/" + std::string(c.length - home_.string().size() - 2, 'd');
        const std::string path = directory + "/kembrilo";
        files.opened_paths.clear();
        if (!c.accepted) {
            EXPECT_EQ(Run(path), 50);
            EXPECT_NE(err.find("longer than 115 characters"), std::string::npos) << err;
            EXPECT_EQ(files.opened_paths.size(), 0u);
            continue;
        }
        // Accepted: start-up goes on to the settings file (which cannot be
        // had here) and to the display, which is refused.
        std::filesystem::create_directory(directory);
        files.open_faults = {{"", ENOENT}};
        files.write_faults = {{"", ENOSPC}};
        console.mode = 1;
        EXPECT_EQ(Run(path), 10);
        EXPECT_EQ(std::strlen(HomeDirectory), c.length);
        EXPECT_EQ(err, "");
        files.open_faults.clear();
        files.write_faults.clear();
        console.mode = 3;
    }
}

// A settings file that is a FIFO, or not one whole record: the program runs
// on the defaults, or on the record as read, and says what it found once on
// row 24 when the menu first shows and on standard error at the end.
TEST_F(MenuTest, ASettingsFileThatIsNoWholeRecordIsSaidAsSuch) {
    const std::vector<uint8_t> whole = RecordBytes(DefaultDefs());
    const std::string def = HomePath("KEMBRILO.DEF").string();
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string row;    // found on row 24 when the menu first shows; "" for nothing
        std::string report; // standard error at the end
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(def.c_str(), 0600), 0); },
         "ERROR:  Unable to read KEMBRILO.DEF.  The default settings are in use.",
         "KEMBRILO.DEF: " + def +
             " could not be read (a FIFO, not a regular file); the default settings were used\n"},
        {"cut short",
         [&] {
             WriteFile("KEMBRILO.DEF", std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
         },
         "ERROR:  KEMBRILO.DEF is 100 bytes, not 1141.",
         "KEMBRILO.DEF: " + def + " is 100 bytes, not 1141\n"},
        {"longer",
         [&] {
             std::vector<uint8_t> longer = whole;
             longer.resize(1200);
             WriteFile("KEMBRILO.DEF", longer);
         },
         "ERROR:  KEMBRILO.DEF is 1200 bytes, not 1141.",
         "KEMBRILO.DEF: " + def + " is 1200 bytes, not 1141\n"},
        {"whole", [&] { WriteFile("KEMBRILO.DEF", whole); }, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(def);
        c.plant();
        platform_use(platform_current()); // a fresh display for each start
        std::vector<std::string> shown;
        clock.on_delay = [&](unsigned) { shown.push_back(RowText(24)); };
        Keys({KB_RIGHT, KB_ESC});
        EXPECT_EQ(Run(), 0);
        if (c.row.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_NE(shown[0].find(c.row), std::string::npos) << shown[0];
        }
        EXPECT_EQ(err, c.report);
        console.closed = false;
    }
}
