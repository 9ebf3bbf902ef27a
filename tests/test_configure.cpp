// The configuration screen.
#include "harness.h"

#include <vector>

namespace {

// Cuts a longer string to n as well as filling a shorter one.
std::string Padded(std::string s, std::size_t n) {
    s.resize(n, ' ');
    return s;
}

// Opens each test on the default settings, saved to the file and drawn on the screen. A hook on
// every key read notes where the cursor stands, which tells the field in focus: row 15 is the main
// directory, 18 the ALLUSERS.DAT directory and 21 the printer port.
class ConfigureTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        opening_ = *definitions;
        // Gives Saved() a full record to read even if the screen writes nothing.
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        WorkInputScreen();
        console.on_key = [this](uint16_t) {
            // One entry per key read, taken before the key has acted, so the first entry is the
            // field the screen opens on.
            rows_.push_back(console.last_cursor.row);
            space_attrs_.push_back(AttrAt(24, 47));
            toggle_attrs_.push_back(AttrAt(24, 52));
        };
    }

    // The record as saved, or the empty vector when the file did not change.
    DEFS Saved() const {
        DEFS d;
        const std::vector<uint8_t> bytes = ReadFile("KEMBRILO.DEF");
        EXPECT_EQ(bytes.size(), sizeof d);
        // The smaller size keeps a short file from being read past its end; the check above has
        // then already failed the test.
        std::memcpy(&d, bytes.data(), std::min(bytes.size(), sizeof d));
        return d;
    }

    // Tests that run several cases in one go copy this back into the live settings before each.
    DEFS opening_;
    std::vector<int> rows_;
    std::vector<uint8_t> space_attrs_, toggle_attrs_;
};

TEST_F(ConfigureTest, Layout) {
    // Set before the screen opens, so it is part of the loaded record and not an edit: a single
    // Esc then leaves without a question.
    definitions->PrinterAddress.set(3);
    Keys({KB_UP});
    std::string port_legend;
    uint8_t port_legend_attr = 0;
    // Replaces the hook from SetUp and looks at the legend while the port field still waits for
    // its key.
    console.on_key = [&](uint16_t key) {
        if (key == KB_ESC) {
            port_legend = Text(24, 47, 22);
            port_legend_attr = AttrAt(24, 52);
        }
    };
    Keys({KB_ESC});
    EXPECT_EQ(ConfigureSystem(), 0);

    const std::string blank_row = "\xB3" + std::string(78, ' ') + "\xB3";
    for (int row : {11, 13, 16, 19, 22})
        EXPECT_EQ(RowText(row), blank_row) << row;
    EXPECT_EQ(RowText(12), "\xB3       Define Wildcat's directories below.  DO NOT include file "
                           "names." +
                               std::string(8, ' ') + "\xB3");
    EXPECT_EQ(Text(14, 0, 40), "\xB3       Wildcat BBS Main Directory      ");
    // The value fills 63 columns from column 8; the 64th byte of the slot is for the NUL.
    EXPECT_EQ(Text(15, 0, 80), "\xB3       " + Padded("C:\\WILDCAT\\", 63) + "        \xB3");
    EXPECT_EQ(Text(17, 8, 28), "ALLUSERS.DAT File Directory ");
    EXPECT_EQ(Text(18, 8, 64), Padded("C:\\WILDCAT\\DATA\\", 64));
    EXPECT_EQ(Text(20, 8, 21), "Printer Port Address ");
    EXPECT_EQ(Text(21, 7, 14), " Prn3 0x03BC  ");
    EXPECT_EQ(RowText(24), " AltS Save  AltD Delete  TAB/ENTER Next Field  SPACE Toggle Address  "
                           "ESC Cancel ");
    EXPECT_EQ(port_legend, "SPACE Toggle Address  ");
    EXPECT_EQ(port_legend_attr, 0x70);

    // Each span runs from its first column up to, but not including, its last. On the legend row
    // the key names have 0x74 and their meanings 0x70.
    const struct {
        int row, from, to;
        uint8_t attr;
    } spans[] = {
        {12, 0, 80, 0x1F},  {14, 8, 34, 0x1B},  {15, 0, 8, 0x1F},   {15, 8, 71, 0x0E},
        {15, 71, 80, 0x1F}, {17, 8, 35, 0x1B},  {18, 8, 71, 0x0E},  {20, 8, 28, 0x1B},
        {21, 7, 8, 0x1F},   {21, 8, 12, 0x0E},  {21, 12, 13, 0x1F}, {21, 13, 19, 0x0E},
        {21, 19, 20, 0x1F}, {24, 0, 5, 0x74},   {24, 5, 12, 0x70},  {24, 12, 16, 0x74},
        {24, 16, 25, 0x70}, {24, 25, 34, 0x74}, {24, 34, 47, 0x70}, {24, 47, 52, 0x74},
        {24, 52, 69, 0x70}, {24, 69, 72, 0x74}, {24, 72, 80, 0x70},
    };
    for (const auto& s : spans)
        for (int col = s.from; col < s.to; ++col)
            EXPECT_EQ(AttrAt(s.row, col), s.attr) << s.row << "," << col;
    EXPECT_EQ(console.last_cursor.row, 21);
    EXPECT_EQ(console.last_cursor.col, 8);
    EXPECT_EQ(_getcurs() & 0x2000, 0x2000u);
    // Esc on unchanged settings must not touch the file.
    EXPECT_EQ(files.writes, 0);
}

TEST_F(ConfigureTest, FocusCycle) {
    // Up goes back a field and wraps from the first to the last. The other moving keys go forward,
    // Shift-Tab and F10 included: Shift-Tab on row 15 leads to 18, and F10 there leads to 21.
    Keys({KB_TAB, KB_TAB, KB_TAB, KB_DOWN, KB_DOWN, KB_DOWN, KB_ENTER, KB_ENTER, KB_ENTER, KB_UP,
          KB_UP, KB_UP, KB_SHIFT_TAB, KB_F10, KB_ENTER, KB_F10, KB_SHIFT_TAB,
          0x3B00 /* F1: ignored on the port field */, KB_ESC});
    ConfigureSystem();
    EXPECT_EQ(rows_, (std::vector<int>{15, 18, 21, 15, 18, 21, 15, 18, 21, 15, 21, 18, 15, 18, 21,
                                       15, 18, 21, 21}));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // The toggle legend is lit on the port field and has the single attribute 0x78 on the
        // other two, where Space does not toggle.
        EXPECT_EQ(space_attrs_[i], rows_[i] == 21 ? 0x74 : 0x78) << i;
        EXPECT_EQ(toggle_attrs_[i], rows_[i] == 21 ? 0x70 : 0x78) << i;
    }
}

TEST_F(ConfigureTest, LeavingWithTabNormalisesTheDirectory) {
    // Tab, Enter and Down upper-case the main directory and add a backslash unless it ends in a
    // separator of either kind. An empty field becomes a lone backslash, and leading blanks stay.
    // Up, Shift-Tab, F10 and Alt-S keep the text as typed.
    const struct {
        const char* typed;
        uint16_t leave;
        const char* stored;
    } cases[] = {
        {"c:\\bbs", KB_TAB, "C:\\BBS\\"},     {"c:\\bbs", KB_ENTER, "C:\\BBS\\"},
        {"c:\\bbs", KB_DOWN, "C:\\BBS\\"},    {"c:/bbs/", KB_TAB, "C:/BBS/"},
        {"c:\\bbs\\", KB_TAB, "C:\\BBS\\"},   {"", KB_TAB, "\\"},
        {"  x y", KB_TAB, "  X Y\\"},         {"c:\\bbs", KB_UP, "c:\\bbs"},
        {"c:\\bbs", KB_SHIFT_TAB, "c:\\bbs"}, {"c:\\bbs", KB_F10, "c:\\bbs"},
        {"c:\\bbs", KB_ALT_S, "c:\\bbs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " " + std::to_string(c.leave));
        *definitions = opening_;
        WorkInputScreen();
        // Alt-D empties the field, so the typed text is the whole value.
        Keys({KB_ALT_D});
        Type(c.typed);
        Keys({c.leave});
        // Alt-S as the leaving key already ends the screen; a second one would stay in the queue
        // for the next case.
        if (c.leave != KB_ALT_S) Keys({KB_ALT_S});
        ConfigureSystem();
        EXPECT_EQ(Text(15, 8, 63), Padded(c.stored, 63));
        EXPECT_STREQ(definitions->WildcatMainDirectory, c.stored);
        EXPECT_STREQ(Saved().WildcatMainDirectory, c.stored);
    }
}

TEST_F(ConfigureTest, AllusersDirectoryIsLeftWithoutNormalising) {
    // Leaves the ALLUSERS.DAT field once by Tab and once by Up; the saved text has neither upper
    // case nor a final separator added.
    Keys({KB_TAB, KB_ALT_D});
    Type("d:\\data");
    Keys({KB_TAB, KB_UP, KB_ALT_D});
    Type("e:\\x");
    Keys({KB_UP, KB_ALT_S});
    ConfigureSystem();
    EXPECT_STREQ(Saved().AllusersDatPath, "e:\\x");
    // The row at each key read: the opening Tab on 15, then the runs counted below.
    std::vector<int> expected{15};
    expected.insert(expected.end(), 9, 18); // Alt-D, 7 characters, Tab
    expected.push_back(21);                 // Up
    expected.insert(expected.end(), 6, 18); // Alt-D, 4 characters, Up
    expected.push_back(15);                 // Alt-S
    EXPECT_EQ(rows_, expected);
}

TEST_F(ConfigureTest, FullDirectoryKeepsItsNulInsideTheSlot) {
    // 63 characters are the most the 64-byte slot holds beside its NUL. Tab can still upper-case
    // them but has no room for a separator.
    const std::string full(63, 'a');
    Keys({KB_ALT_D});
    Type(full);
    Keys({KB_TAB, KB_ALT_S});
    ConfigureSystem();
    const std::vector<uint8_t> bytes = ReadFile("KEMBRILO.DEF");
    ASSERT_EQ(bytes.size(), sizeof(DEFS));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 63), std::string(63, 'A'));
    EXPECT_EQ(bytes[63], 0);
    // The next slot must be untouched. The explicit length of 17 takes in the NUL after its 16
    // characters.
    EXPECT_EQ(std::string(bytes.begin() + 64, bytes.begin() + 81),
              std::string("C:\\WILDCAT\\DATA\\\0", 17));
    EXPECT_EQ(Text(15, 8, 63), std::string(63, 'A'));
    EXPECT_EQ(CharAt(15, 71), ' '); // nothing written past the field
    EXPECT_EQ(AttrAt(15, 71), 0x1F);
}

TEST_F(ConfigureTest, StoredAllusersDirectoryIsAdjustedOnOpening) {
    // On opening, the directory is cut where ALLUSERS.DAT starts, along with whatever follows,
    // then given a separator if it lacks one. C:\WC\ALLUSERS.DATX thus loses its X too and becomes
    // C:\WC\.
    const struct {
        std::string stored;
        std::string shown;
    } cases[] = {
        {"C:\\WILDCAT\\DATA\\ALLUSERS.DAT", "C:\\WILDCAT\\DATA\\"},
        {"C:\\WILDCAT\\DATA", "C:\\WILDCAT\\DATA\\"},
        {"C:\\WC\\ALLUSERS.DATX", "C:\\WC\\"},
        {"ALLUSERS.DAT", "\\"},
        {"", "\\"},
        {"c:\\wc\\allusers.dat", "c:\\wc\\allusers.dat\\"}, // only the upper-case name is cut
        {std::string(63, 'D'), std::string(63, 'D')},       // full: no room for a separator
        {"c:/wc/data/", "c:/wc/data/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        *definitions = opening_;
        SetSlot(definitions->AllusersDatPath, c.stored);
        const DEFS loaded = *definitions;
        WorkInputScreen();
        // The count runs on across cases, and the check below needs this case's reads alone.
        console.keys_read = 0;
        // An adjusted record differs from the loaded one, so Esc brings up the save box and Y
        // answers it. An unadjusted one ends at Esc and leaves Y unread.
        Keys({KB_ESC, KB_Y});
        ConfigureSystem();
        EXPECT_EQ(Text(18, 8, 64), Padded(c.shown, 64));
        const bool changed = c.shown != c.stored;
        EXPECT_EQ(console.keys_read, changed ? 2 : 1) << "the adjustment counts as a change";
        if (changed) {
            EXPECT_STREQ(Saved().AllusersDatPath, c.shown.c_str());
            // The cut must clear the rest of the slot, not just end the string: for the first
            // case, bytes 16 to 63 must be zero, with no trace of the file name.
            for (std::size_t i = c.shown.size(); i < 64; ++i)
                EXPECT_EQ(Saved().AllusersDatPath[i], '\0') << i;
        } else {
            // Drops the unread Y, which would otherwise be the first key of the next case.
            console.keys.clear();
            EXPECT_EQ(RecordBytes(*definitions), RecordBytes(loaded));
        }
    }
}

TEST_F(ConfigureTest, SpaceStepsThePrinterPort) {
    const struct {
        int stored;
        int presses;
        const char* shown;
        int result;
        uint16_t port;
    } cases[] = {
        {1, 1, "Prn2 0x0278", 2, 0x0278}, {2, 1, "Prn3 0x03BC", 3, 0x03BC},
        {3, 1, "Prn1 0x0378", 1, 0x0378}, {2, 3, "Prn2 0x0278", 2, 0x0278},
        {0, 2, "           ", 0, 0},      {4, 1, "           ", 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        *definitions = opening_;
        definitions->PrinterAddress.set(static_cast<uint16_t>(c.stored));
        WorkInputScreen();
        // Up from the first field wraps straight to the port.
        Keys({KB_UP});
        for (int i = 0; i < c.presses; ++i)
            Keys({KB_SPACE});
        Keys({KB_ALT_S});
        ConfigureSystem();
        EXPECT_EQ(Text(21, 8, 11), c.shown);
        EXPECT_EQ(Saved().PrinterAddress.get(), c.result);
        EXPECT_EQ(prn_outport, c.port);
        // The status and strobe ports follow the data port: 0x0278 gives 0x0279 and 0x027A.
        EXPECT_EQ(prn_status, c.port ? c.port + 1 : 0);
        EXPECT_EQ(prn_strobe, c.port ? c.port + 2 : 0);
    }
}

TEST_F(ConfigureTest, AltSAndEscEndTheScreenFromEveryField) {
    // No key, Tab and Up lead to the first, second and third field.
    const std::vector<uint16_t> reach[] = {{}, {KB_TAB}, {KB_UP}};
    for (const auto& keys : reach) {
        for (uint16_t end : {KB_ALT_S, KB_ESC}) {
            SCOPED_TRACE(std::to_string(keys.size()) + " " + std::to_string(end));
            // With the file gone, its presence afterwards shows a write by this pass.
            std::filesystem::remove(HomePath("KEMBRILO.DEF"));
            console.keys_read = 0;
            WorkInputScreen();
            for (uint16_t k : keys)
                console.keys.push_back(k);
            Keys({end});
            ConfigureSystem();
            EXPECT_TRUE(console.keys.empty());
            // Alt-S writes even without a change; Esc without one writes nothing.
            EXPECT_EQ(FileExists("KEMBRILO.DEF"), end == KB_ALT_S);
        }
    }
}

// Every way the screen can end after the main directory and the port were
// changed, the save leaving from the ALLUSERS.DAT field.
TEST_F(ConfigureTest, SaveAndCancelPaths) {
    DEFS edited = opening_;
    SetSlot(edited.WildcatMainDirectory, "d:\\WILDCAT\\");
    edited.PrinterAddress.set(2);
    ExpectEverySaveEnding({ConfigureSystem, opening_, edited,
                           [&] {
                               Type("d:");
                               // Up wraps to the port, Space steps it from 1 to 2, and the second
                               // Up reaches the ALLUSERS.DAT field.
                               Keys({KB_UP, KB_SPACE, KB_UP});
                           },
                           0, " AltS",
                           [&](const SaveEnding& ending) {
                               // The port globals follow the live record when
                               // the screen ends.
                               const bool saved =
                                   ending.confirmed && ending.fault == SaveFault::None;
                               // A cancelled or failed save must leave the port at 1, not at the 2
                               // chosen on the screen.
                               EXPECT_EQ(prn_outport, saved ? 0x0278 : 0x0378);
                               EXPECT_EQ(prn_strobe, saved ? 0x027A : 0x037A);
                           }});
}

TEST_F(ConfigureTest, ReservedBytesAndUneditedFieldsAreCarriedThrough) {
    // Gives each reserved byte its own value, 0xA0 to 0xD5, so a lost or shifted one shows.
    for (int i = 0; i < 54; ++i)
        definitions->ReservedBlock[i] = static_cast<uint8_t>(0xA0 + i);
    SetSlot(definitions->ReturnAddress[4], "ZIP 12345");
    const DEFS loaded = *definitions;
    Keys({KB_ALT_S});
    ConfigureSystem();
    // The file from SetUp lacks these changes, so a match proves that Alt-S wrote the whole record
    // and not just the fields this screen edits.
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(loaded));
}

} // namespace
