// Bad files and faults: damaged records and settings, a user file that grows
// while it is read, failing closes, and a home directory nothing can be
// written to.
#include "harness.h"
#include "test_robust.h"

#include <cerrno>
#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string AsString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A user whose every byte depends on its index, so that a shifted record
// shows at once.
TUserRec Numbered(int index) {
    TUserRec u = BlankUser();
    auto* raw = reinterpret_cast<uint8_t*>(&u);
    for (std::size_t i = 0; i < sizeof u; ++i)
        raw[i] = static_cast<uint8_t>(index * 13 + i * 5 + 1);
    SetText(u.UserName, "USER " + std::to_string(index));
    SetText(u.Zip, "12345");
    return u;
}

// Every text field holds its own letter in every byte and a length byte of
// 255; Status is -7.
TUserRec Overlong() {
    TUserRec u = BlankUser();
    char letter = 'A';
    auto fill = [&](auto& field) {
        field.len = 255;
        std::memset(field.text, letter, sizeof field.text);
        letter = letter == 'Z' ? 'a' : static_cast<char>(letter + 1);
    };
    fill(u.UserName);
    fill(u.From);
    fill(u.Password);
    fill(u.PhoneNumber);
    fill(u.DataNumber);
    fill(u.FaxNumber);
    fill(u.ComputerType);
    fill(u.SecLevel);
    for (auto& s : u.Secondary)
        fill(s);
    fill(u.Company);
    fill(u.Address1);
    fill(u.Address2);
    fill(u.City);
    fill(u.State);
    fill(u.Zip);
    fill(u.Country);
    fill(u.Title);
    fill(u.Alias);
    fill(u.NovellName);
    fill(u.Language);
    for (auto& c : u.Comment)
        fill(c);
    u.Status.set(-7);
    return u;
}

class RobustTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        std::filesystem::create_directory(home_ / "bbs");
        SetSlot(definitions->AllusersDatPath, (home_ / "bbs").string() + "/");
    }
    void AllocateBoth() {
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        output_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    }
    std::string Counter(int col) const {
        const std::string s = Text(11, col, 11);
        return s.substr(0, s.find_first_not_of("0123456789"));
    }
};

// --- ALLUSERS.DAT growing while it is read -----------------------------------

TEST_F(RobustTest, AUserFileThatGrowsWhileItIsReadStaysAligned) {
    std::vector<TUserRec> users;
    for (int i = 0; i < 40; ++i)
        users.push_back(Numbered(i));
    const std::vector<uint8_t> all = RecordBytes(users);
    const struct {
        const char* what;
        std::vector<std::size_t> pieces; // the first one stands before the search
        std::size_t tail;                // bytes of a 41st record that never ends
    } cases[] = {
        {"one and a half records, then the rest", {1000, 40 * 733 - 1000}, 0},
        {"a few bytes at a time", {100, 100, 100, 600, 2000, 10, 40 * 733 - 2910}, 0},
        {"a block and a bit, then a partial record at the end",
         {kRecordChunkBytes + 5, 20 * 733, 40 * 733 - kRecordChunkBytes - 5 - 20 * 733 + 300},
         300},
        {"a whole block arrives with a partial record in front of it",
         {733 + 1, kRecordChunkBytes, 40 * 733 - 733 - 1 - kRecordChunkBytes},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = HomePath("bbs/ALLUSERS.DAT").string();
        std::filesystem::remove(path);
        std::filesystem::remove(HomePath("CAPTURED.DAT"));
        WriteFile("bbs/ALLUSERS.DAT", {});
        GrowingFiles growing(&files, path);
        growing.pending = all;
        growing.pending.resize(all.size() + c.tail, 0xEE);
        growing.pieces = c.pieces;
        Platform p = platform_current();
        p.files = &growing;
        platform_use(p);
        scr_address = video_memory_colour();
        AllocateBoth();

        Keys({KB_SPACE});
        EXPECT_EQ(PerformSearch(), kStatusOk);
        EXPECT_EQ(ReadFile("CAPTURED.DAT"), all) << "only whole records, none misaligned";
        EXPECT_EQ(Counter(19), "40");
        EXPECT_EQ(Counter(43), "40");
        EXPECT_GT(growing.reads, 2);
        mem_release(data_chunk);
        mem_release(output_chunk);
        data_chunk = output_chunk = nullptr;
        p.files = &files;
        platform_use(p);
    }
}

// --- length bytes of 255 ----------------------------------------------------------

TEST_F(RobustTest, LengthBytesOf255AreReadAsTheFieldsCapacity) {
    const TUserRec u = Overlong();
    // The search: the name is the 25 A's, the ZIP the 10 letters of Zip; the
    // record reaches CAPTURED.DAT unchanged.
    const std::string zip(10, static_cast<char>(reinterpret_cast<const uint8_t*>(&u)[351]));
    // Behind each text stands the next field's length byte, 255.
    const struct {
        const char* what;
        std::string name; // disqualify entry 0; 25 characters fill the slot
        int zip_flag;
        std::string zip_line;
        bool kept;
    } searches[] = {
        {"all 25 characters of the name count", std::string(25, 'A'), 0, "", false},
        {"nothing after the name counts", "A\xFF", 0, "", true},
        {"nothing after the ZIP counts", "", 1, zip, true},
        {"all 10 characters of the ZIP count", "", 1, zip.substr(1) + "T", false},
    };
    for (const auto& c : searches) {
        SCOPED_TRACE(c.what);
        std::memset(definitions->DisqualifyName[0], 0, 25);
        std::memcpy(definitions->DisqualifyName[0], c.name.data(), c.name.size());
        definitions->ZIPFlag.set(static_cast<uint16_t>(c.zip_flag));
        for (auto& line : definitions->ZIPInclude)
            SetSlot(line, "");
        SetSlot(definitions->ZIPInclude[2], c.zip_line);
        WriteFile("bbs/ALLUSERS.DAT", RecordBytes(u));
        AllocateBoth();
        Keys({KB_SPACE});
        ASSERT_EQ(PerformSearch(), kStatusOk);
        EXPECT_EQ(ReadFile("CAPTURED.DAT"), c.kept ? RecordBytes(u) : std::vector<uint8_t>{});
        mem_release(data_chunk);
        mem_release(output_chunk);
        data_chunk = output_chunk = nullptr;
    }

    // The output: every line holds exactly its own field's letters.
    auto text = [&](const auto& field) {
        return std::string(reinterpret_cast<const char*>(field.text), sizeof field.text);
    };
    std::string listing;
    auto line = [&](const char* label, const std::string& value) {
        listing += std::string(label) + value + "\r\n";
    };
    line("       Company: ", text(u.Company));
    line("         Title: ", text(u.Title));
    line("          Name: ", text(u.UserName));
    line("     Address 1: ", text(u.Address1));
    line("     Address 2: ", text(u.Address2));
    line("          City: ", text(u.City));
    line("         State: ", text(u.State));
    line("           Zip: ", text(u.Zip));
    line("       Country: ", text(u.Country));
    line("   Voice Phone: ", text(u.PhoneNumber));
    line("    Data Phone: ", text(u.DataNumber));
    line("     Fax Phone: ", text(u.FaxNumber));
    line("         Alias: ", text(u.Alias));
    line("          From: ", text(u.From));
    line("Security Level: ", text(u.SecLevel));
    line("        Status: ", " -7");
    line("      Password: ", text(u.Password));
    line(" Computer Type: ", text(u.ComputerType));
    for (const auto& s : u.Secondary)
        line("     Secondary: ", text(s));
    for (const auto& c : u.Comment)
        line("       Comment: ", text(c));
    listing += "\r\n\r\n";

    std::string envelope;
    for (int i = 0; i < 5; ++i)
        envelope += std::string(31, static_cast<char>('1' + i)) + "\r\n";
    envelope += "\r\n\r\n\r\n\r\n\r\n";
    for (const std::string& v :
         {text(u.Company), text(u.Title), text(u.UserName), text(u.Address1), text(u.Address2)})
        envelope += "\t\t\t\t" + v + "\r\n";
    envelope += "\t\t\t\t" + text(u.City) + ", " + text(u.State) + " " + text(u.Zip) + " " +
                text(u.Country) + "\r\n\r\n\r\n\f";

    const struct {
        const char* what;
        bool envelopes;
        std::string expected;
    } outputs[] = {{"listing of every field", false, listing}, {"envelope", true, envelope}};
    for (const auto& c : outputs) {
        SCOPED_TRACE(c.what);
        *definitions = DefaultDefs();
        for (int i = 0; i < 20; ++i)
            definitions->PrintFlags[i].set('Y');
        if (c.envelopes) {
            definitions->PrintFunctions[kFnFieldNames].set('N');
            definitions->PrintFunctions[kFnEnvelopes].set('Y');
            definitions->PrintFunctions[kFnIncompleteEnvelopes].set('N');
            // Return address lines that fill their slots, NUL included.
            for (int i = 0; i < 5; ++i)
                std::memset(definitions->ReturnAddress[i], '1' + i, 32);
        }
        WriteFile("CAPTURED.DAT", RecordBytes(u));
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        EXPECT_EQ(PrintCapturedRecords(), kStatusOk);
        EXPECT_EQ(AsString(ReadFile("CAPTURED.TXT")), c.expected);
        mem_release(data_chunk);
        data_chunk = nullptr;
    }
}

// --- damaged settings --------------------------------------------------------------

TEST_F(RobustTest, FlagsThatAreNeitherYNorNSelectNothingInTheOutput) {
    TUserRec u = BlankUser();
    SetText(u.UserName, "JOHN SMITH");
    SetText(u.Company, "ACME");
    WriteFile("CAPTURED.DAT", RecordBytes(u));
    const struct {
        const char* what;
        uint16_t value;
    } values[] = {{"zero", 0},
                  {"lower case y", 'y'},
                  {"Y in the high byte", 0x5900},
                  {"YY", 0x5959},
                  {"all bits", 0xFFFF}};
    for (const auto& v : values) {
        SCOPED_TRACE(v.what);
        *definitions = DefaultDefs();
        for (auto& f : definitions->PrintFlags)
            f.set(v.value);
        definitions->PrintFlags[2].set('Y'); // the name only
        // Field names, file only, envelopes, incomplete envelopes: all damaged.
        for (int i = 0; i < 16; ++i)
            definitions->PrintFunctions[i].set(v.value);
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        EXPECT_EQ(PrintCapturedRecords(), kStatusOk);
        // A listing without labels; the printer only on an explicit 'N'.
        EXPECT_EQ(AsString(ReadFile("CAPTURED.TXT")), "JOHN SMITH\r\n\r\n\r\n");
        EXPECT_TRUE(ports.log.empty());
        mem_release(data_chunk);
        data_chunk = nullptr;
    }
}

// A settings file as a damaged disk might leave it, through the whole
// program: PrinterAddress 9, ZIPFlag 7, flags that are neither Y nor N.
class DamagedSettingsTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        std::filesystem::create_directory(home_ / "bbs");
        stored_ = DefaultDefs();
        SetSlot(stored_.AllusersDatPath, (home_ / "bbs").string() + "/");
        stored_.PrinterAddress.set(9);
        stored_.ZIPFlag.set(7);
        SetSlot(stored_.ZIPInclude[0], "99999");
        SetSlot(stored_.ZIPExclude[0], "12345");
        for (auto& f : stored_.PrintFlags)
            f.set(0);
        stored_.PrintFlags[0].set('X');
        stored_.PrintFlags[2].set('Y');
        stored_.PrintFlags[9].set('y');
        stored_.PrintFunctions[kFnFieldNames].set('X');
        stored_.PrintFunctions[kFnFileOnly].set('N'); // to the printer as well
        stored_.PrintFunctions[kFnFileAndPrinter].set('Y');
        stored_.PrintFunctions[kFnEnvelopes].set(0);
        WriteFile("KEMBRILO.DEF", RecordBytes(stored_));
        program_ = (home_ / "kembrilo").string();
    }
    DEFS stored_;
    std::string program_;
};

TEST_F(DamagedSettingsTest, EveryScreenCopesAndNoPortIsTouched) {
    std::vector<TUserRec> users;
    for (int i = 0; i < 3; ++i)
        users.push_back(Numbered(i));
    WriteFile("bbs/ALLUSERS.DAT", RecordBytes(users));

    // The screen as it stood when each key was read.
    std::vector<std::string> seen;
    console.on_key = [&](uint16_t) { seen.push_back(Dump()); };
    auto at = [&](std::size_t key, int row, int col, int length) {
        EXPECT_LT(key, seen.size());
        if (key >= seen.size()) return std::string();
        return seen[key].substr(static_cast<std::size_t>(row) * 81 + col, length);
    };
    Keys({
        KB_ENTER, KB_SPACE,                           // 0-1: search, its key
        KB_RIGHT, KB_ENTER, KB_SPACE, KB_ESC,         // 2-5: field selection
        KB_DOWN,  KB_ENTER, KB_SPACE, KB_ENTER,       // 6-9: print options, Space, Enter
        KB_Y,     KB_N,                               // 10-11: print? yes; try again? no
        KB_DOWN,  KB_ENTER, KB_UP,    KB_SPACE,       // 12-15: configuration, Space on the port
        KB_SPACE, KB_ESC,                             // 16-17
        KB_LEFT,  KB_ENTER, KB_TAB,   KB_ESC,   KB_N, // 18-22: ZIP screen, Tab, Esc, no
        KB_ESC,                                       // 23: end
    });
    testing::internal::CaptureStdout();
    char* argv[] = {program_.data(), nullptr};
    const int code = KembriloMain(1, argv);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(console.keys.empty());

    // No ZIP test for a ZIPFlag of 7: every user is captured.
    EXPECT_EQ(ReadFile("CAPTURED.DAT"), RecordBytes(users));
    // Field selection shows the stored flags; Space leaves an 'X' as it is.
    EXPECT_EQ(at(5, 13, 7, 1), "X");
    EXPECT_EQ(at(5, 22, 7, 1), "y");
    // Print options show the flags; Space on the damaged first one changes
    // nothing, so Enter asks no save question and goes on to "Print?".
    EXPECT_EQ(at(9, 15, 7, 1), "X");
    EXPECT_EQ(at(10, 11, 29, 22), "|       Print?       |");
    // The printer is not ready without a valid port: the retry box.
    EXPECT_EQ(at(11, 11, 30, 22), "| Printer Not Ready! |");
    EXPECT_TRUE(ports.log.empty());
    EXPECT_EQ(console.beeps, 1);
    // The listing: no labels, the name only.
    std::string txt;
    for (const TUserRec& u : users)
        txt += std::string(reinterpret_cast<const char*>(u.UserName.text), u.UserName.len) +
               "\r\n\r\n\r\n";
    EXPECT_EQ(AsString(ReadFile("CAPTURED.TXT")), txt);
    // Configuration: blank port boxes, Space does nothing, Esc asks nothing.
    EXPECT_EQ(at(15, 21, 8, 11), "           ");
    EXPECT_EQ(at(17, 21, 8, 11), "           ");
    EXPECT_EQ(at(18, 21, 8, 11), "           ");
    // The ZIP screen reads keys: Tab chose Include Only, Esc asked to save.
    EXPECT_EQ(at(22, 10, 30, 20), "  Data has Changed  ");
    // Nothing was saved.
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(stored_));
}

// --- faults at the close --------------------------------------------------------------

TEST_F(RobustTest, AFailedFlushOrCloseIsAFailedWrite) {
    // The settings file: the new record may not have reached the disk.
    WriteFile("KEMBRILO.DEF", RecordBytes(*definitions));
    const DEFS opening = *definitions;
    DEFS edited = opening;
    SetSlot(edited.DisqualifyName[0], "SMITH");
    files.commit_faults = {{"KEMBRILO.$$$", EIO}};
    std::string during;
    clock.on_delay = [&](unsigned) { during = RowText(24); };
    SaveDefinitions(EditorKind::Copy, &edited);
    EXPECT_NE(during.find("Unable to write names to KEMBRILO.DEF"), std::string::npos);
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(opening));
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(opening));
    EXPECT_FALSE(FileExists("KEMBRILO.$$$"));

    // The listing: the run says it is incomplete instead of ending quietly.
    TUserRec u = BlankUser();
    SetText(u.UserName, "JOHN SMITH");
    WriteFile("CAPTURED.DAT", RecordBytes(u));
    files.close_faults = {{"CAPTURED.$$$", EIO}}; // the new listing
    during.clear();
    data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    EXPECT_EQ(PrintCapturedRecords(), kStatusWrite);
    EXPECT_NE(during.find("Unable to write CAPTURED.TXT"), std::string::npos) << during;
    EXPECT_EQ(files.open_count(), 0);
}

// --- a home directory that cannot be written ------------------------------------------

class ReadOnlyHomeTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        std::filesystem::create_directory(home_ / "bbs");
        std::vector<TUserRec> users = {Numbered(0), Numbered(1)};
        WriteFile("bbs/ALLUSERS.DAT", RecordBytes(users));
        program_ = (home_ / "kembrilo").string();
    }
    void TearDown() override {
        ::chmod(home_.c_str(), 0700);
        ProgramTest::TearDown();
    }
    int Main() {
        char* argv[] = {program_.data(), nullptr};
        return KembriloMain(1, argv);
    }
    std::vector<std::string> HomeEntries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(home_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string program_;
};

TEST_F(ReadOnlyHomeTest, TheProgramRunsSavesFailCleanlyAndTheSearchEndsWith50) {
    // With a settings file that cannot be rewritten: the name editor's save
    // fails (shown and rolled back); the search cannot create its file, nor
    // the lock file, and ends with 50.
    DEFS d = DefaultDefs();
    SetSlot(d.AllusersDatPath, (home_ / "bbs").string() + "/");
    WriteFile("KEMBRILO.DEF", RecordBytes(d));
    ASSERT_EQ(::chmod(HomePath("KEMBRILO.DEF").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0555), 0);

    std::string err;
    const int code = RunUnprivileged(
        [&] {
            Keys({KB_DOWN, KB_ENTER});
            Type("USER 1");
            Keys({KB_ALT_S, KB_UP, KB_ENTER});
            return Main();
        },
        &err);
    if (code == -1) GTEST_SKIP() << "running as root and no unprivileged user to run as";
    EXPECT_EQ(code, kStatusOpen) << err;
    EXPECT_EQ(err,
              "PerformSearch():  " + HomePath("CAPTURED.$$D").string() + ": Permission denied\n");
    EXPECT_EQ(HomeEntries(), (std::vector<std::string>{"KEMBRILO.DEF", "bbs"}));
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(d));

    // Without a settings file: the program starts on the defaults, its saves
    // leave nothing behind, and Esc ends it normally.
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
    std::filesystem::remove(HomePath("KEMBRILO.DEF"));
    ASSERT_EQ(::chmod(home_.c_str(), 0555), 0);
    std::string shown;
    err.clear();
    const int code2 = RunUnprivileged(
        [&] {
            console.keys.clear();
            platform_use(platform_current());
            console.on_key = [&](uint16_t) {
                if (console.keys_read == 4) shown = Text(15, 8, 11);
            };
            // Configuration: type a letter, Alt-S; then Esc ends the program.
            Keys({KB_END, KB_LEFT, KB_ENTER, BiosCodeForAscii('X'), KB_ALT_S, KB_ESC});
            const int rc = Main();
            // The configuration screen showed the default directory.
            if (rc == 0 && shown != "C:\\WILDCAT\\") return 90;
            return rc;
        },
        &err);
    EXPECT_EQ(code2, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(HomeEntries(), (std::vector<std::string>{"bbs"}));
}

// A home directory the user may not write, with a settings file they may:
// no temporary file can be made there, so the save writes the record into
// the settings file itself.
// A home the user may enter but not list (mode 0711) is a home all the same:
// the program opens it and reads its settings (a settings file it could
// not read would be reported on standard error).
TEST_F(ReadOnlyHomeTest, AHomeThatCannotBeListedIsAHomeAllTheSame) {
    WriteFile("KEMBRILO.DEF", RecordBytes(DefaultDefs()));
    ASSERT_EQ(::chmod(HomePath("KEMBRILO.DEF").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
    std::string err;
    const int code = RunUnprivileged(
        [&] {
            Keys({KB_ESC});
            return Main();
        },
        &err);
    if (code == -1) GTEST_SKIP() << "running as root and no unprivileged user to run as";
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err, "");
}

TEST_F(ReadOnlyHomeTest, ASettingsFileTheUserMayWriteIsSavedInPlace) {
    DEFS d = DefaultDefs();
    SetSlot(d.AllusersDatPath, (home_ / "bbs").string() + "/");
    WriteFile("KEMBRILO.DEF", RecordBytes(d));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(HomePath("KEMBRILO.DEF").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(HomePath("KEMBRILO.DEF").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0555), 0);
    std::string err;
    const int code = RunUnprivileged(
        [&] {
            // The name editor: a name, Alt-S; then Esc ends the program.
            Keys({KB_DOWN, KB_ENTER});
            Type("USER 1");
            Keys({KB_ALT_S, KB_ESC});
            const int rc = Main();
            if (rc == 0 && !clock.delays.empty()) return 90; // an error line was shown
            return rc;
        },
        &err);
    if (code == -1) GTEST_SKIP() << "running as root and no unprivileged user to run as";
    EXPECT_EQ(code, 0) << err;
    DEFS saved = d;
    SetSlot(saved.DisqualifyName[0], "USER 1");
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(saved));
    EXPECT_EQ(HomeEntries(), (std::vector<std::string>{"KEMBRILO.DEF", "bbs"}));
}

// A settings file the user may not read: the program starts on the
// defaults, as it always has, but says so once on row 24 when the menu
// first shows and on standard error at the end, with the file and the reason.
TEST_F(ReadOnlyHomeTest, AnUnreadableSettingsFileIsNamedAndTheDefaultsUsed) {
    DEFS d = DefaultDefs();
    SetSlot(d.WildcatMainDirectory, "D:\\BOARD\\");
    WriteFile("KEMBRILO.DEF", RecordBytes(d));
    ASSERT_EQ(::chmod(HomePath("KEMBRILO.DEF").c_str(), 0), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0755), 0); // the file, not the way to it, is unreadable
    std::string err;
    const int code = RunUnprivileged(
        [&] {
            std::vector<std::string> shown;
            clock.on_delay = [&](unsigned) { shown.push_back(RowText(24)); };
            // The menu is drawn again after each move.
            Keys({KB_RIGHT, KB_LEFT, KB_ESC});
            const int rc = Main();
            if (rc != 0) return rc;
            if (shown.size() != 1) return 90;
            if (shown[0].find("ERROR:  Unable to read KEMBRILO.DEF.  The default settings are in "
                              "use.") == std::string::npos)
                return 91;
            return 0;
        },
        &err);
    if (code == -1) GTEST_SKIP() << "running as root and no unprivileged user to run as";
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err, "KEMBRILO.DEF: " + HomePath("KEMBRILO.DEF").string() +
                       " could not be read (Permission denied); the default settings were used\n");
    ::chmod(HomePath("KEMBRILO.DEF").c_str(), 0644);
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(d)); // as the sysop left it
}

} // namespace
