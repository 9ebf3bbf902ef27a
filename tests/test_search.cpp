// The search of ALLUSERS.DAT into CAPTURED.DAT, and the menu's search run.
#include "harness.h"

#include <array>
#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

// A user whose every byte tells it apart: the carried-only fields hold values
// derived from the index, so a shifted or mixed-up record shows.
TUserRec User(int index, std::string_view name = "", std::string_view zip = "12345") {
    TUserRec u = BlankUser();
    auto* raw = reinterpret_cast<uint8_t*>(&u);
    // 31 is odd, so index * 31 modulo 256 differs for any two indexes below 256 and no byte
    // position holds the same fill in two such users. For index 1 the byte at i = 2 is 31 + 14 =
    // 45. The fill has to come before the named fields below, which overwrite their part of it.
    for (std::size_t i = 0; i < sizeof u; ++i)
        raw[i] = static_cast<uint8_t>(index * 31 + i * 7);
    u.Status.set(index);
    // An empty name stands for "USER n", so this helper cannot make a user whose name is empty.
    SetText(u.UserName, name.empty() ? "USER " + std::to_string(index) : std::string(name));
    SetText(u.From, "COLUMBUS, OH");
    SetText(u.Zip, zip);
    // Stays within 16 bits for the small indexes used here: index 7 gives 0x123B.
    u.TCMaxPerConf.set(static_cast<uint16_t>(0x1234 + index));
    u.UserConfData.set(0x01020304 + index);
    return u;
}

std::vector<TUserRec> Users(int count) {
    std::vector<TUserRec> users;
    for (int i = 0; i < count; ++i)
        users.push_back(User(i));
    return users;
}

} // namespace

class SearchTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        std::filesystem::create_directory(home_ / "bbs");
        SetSlot(definitions->AllusersDatPath, (home_ / "bbs").string() + "/");
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        output_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    }

    void WriteUsers(const std::vector<uint8_t>& bytes) const {
        WriteFile("bbs/ALLUSERS.DAT", bytes);
    }
    void WriteUsers(const std::vector<TUserRec>& users) const { WriteUsers(RecordBytes(users)); }
    std::vector<uint8_t> Captured() const { return ReadFile("CAPTURED.DAT"); }

    // Runs a search that ends normally with its one key press.
    int Run() {
        // A search that succeeds waits for one key at its end, so the key is queued first. Tests
        // of failing searches call PerformSearch themselves, because those runs end without
        // reading a key.
        Keys({KB_SPACE});
        return PerformSearch();
    }

    // Opens of CAPTURED.DAT, and writes into it (the search writes nothing else).
    int CapturedOpens() const {
        // The result is written under a temporary name and renamed to CAPTURED.DAT at the end, so
        // the temporary name is the one to count. The list of opened paths grows until a test
        // clears it.
        int n = 0;
        for (const std::string& p : files.opened_paths)
            if (p.find("CAPTURED.$$D") != std::string::npos) ++n; // the new result
        return n;
    }
    // Counts calls, not bytes: a block with no survivors still adds one.
    int Appends() const { return files.writes; }

    // The decimal text at (11, col).
    std::string Counter(int col) const {
        // The counters start right behind their labels: 3 + 16 = 19, 29 + 14 = 43 and 53 + 15 =
        // 68. The text is cut at the first character that is not a digit, so "20 " gives "20", and
        // a cell without a digit gives an empty string.
        const std::string s = Text(11, col, 11);
        return s.substr(0, s.find_first_not_of("0123456789"));
    }
};

// --- the name and ZIP tests ----------------------------------------------------

struct FilterCase {
    // One filter setting and one user, with the expected verdict. The two length members come last
    // and have defaults, so that most rows can leave them out.
    const char* what;
    std::vector<std::string> names; // disqualify entries 0.. in order
    // 1 keeps users whose ZIP is found in the include lines, 2 drops users whose ZIP is found in
    // the exclude lines, and the other values used here make no ZIP test.
    int zip_flag;
    std::vector<std::string> lines; // the active category's four lines; empty: defaults
    std::string user_name;
    std::string zip;
    bool kept;
    int name_len = -1; // a damaged length byte
    // As with name_len, -1 leaves the length that SetText stored.
    int zip_len = -1;
};

TEST_F(SearchTest, NameAndZipTests) {
    // Fills the name field to its 25 characters. "XYCO" joins its last two letters to the first
    // two of From ("COLUMBUS, OH"), so a hit would mean that the comparison ran on past the name.
    const std::string name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    // The ZIP is looked up as a substring of the four lines, with one blank added after each line,
    // even an empty or the last one. "12345", "", "", "67890" thus become "12345   67890 " with
    // three blanks in the middle: "5   6" is found, but two or four blanks are not. Four empty
    // lines make exactly four blanks, so a ZIP of four blanks is found and one of five is not. An
    // empty ZIP counts as not listed, which drops it under include and keeps it under exclude.
    const FilterCase cases[] = {
        {"substring at the start", {"SMITH"}, 0, {}, "JOHN SMITHSON", "", false},
        {"whole name", {"SMITH"}, 0, {}, "SMITH", "", false},
        {"case-sensitive", {"SMITH"}, 0, {}, "John Smith", "", true},
        {"any of ten entries, the last one too",
         {"", "", "", "", "", "", "", "", "", "SMITH"},
         0,
         {},
         "JOHN SMITH",
         "",
         false},
        {"empty entries are skipped", {"", "", ""}, 0, {}, "JOHN SMITH", "", true},
        {"25-character name compared in full", {"WXY"}, 0, {}, name25, "", false},
        {"nothing after the name is compared", {"XYCO"}, 0, {}, name25, "", true},
        {"length byte beyond the field counts as 25", {"XYCO"}, 0, {}, name25, "", true, 200},
        {"length byte beyond the field, hit inside", {"WXY"}, 0, {}, name25, "", false, 200},
        {"name test comes first", {"SMITH"}, 2, {"99999"}, "SMITH", "", false},
        {"include: listed ZIP", {}, 1, {"12345", "", "", ""}, "A", "12345", true},
        {"include: part of a listed ZIP", {}, 1, {"12345", "", "", ""}, "A", "1234", true},
        {"include: ZIP+4 of a listed ZIP", {}, 1, {"12345", "", "", ""}, "A", "12345-6789", false},
        {"include: ZIP+4 listed", {}, 1, {"12345-6789", "", "", ""}, "A", "12345-6789", true},
        {"include: empty ZIP dropped", {}, 1, {"12345", "", "", ""}, "A", "", false},
        {"include: any arrangement", {}, 1, {"", "12345 12346, 12347", "", ""}, "A", "12347", true},
        {"include: any piece of a line", {}, 1, {"12345 12346, 12347", "", "", ""}, "A", "3", true},
        {"include: lines joined by one blank",
         {},
         1,
         {"12345", "67890", "", ""},
         "A",
         "45 678",
         true},
        {"include: empty lines still add their blank",
         {},
         1,
         {"12345", "", "", "67890"},
         "A",
         "5   6",
         true},
        {"include: not two blanks", {}, 1, {"12345", "", "", "67890"}, "A", "5  6", false},
        {"include: not four blanks", {}, 1, {"12345", "", "", "67890"}, "A", "5    6", false},
        {"include: four empty lines drop a ZIP", {}, 1, {"", "", "", ""}, "A", "12345", false},
        {"include: four empty lines keep four blanks", {}, 1, {"", "", "", ""}, "A", "    ", true},
        {"include: four empty lines drop five blanks",
         {},
         1,
         {"", "", "", ""},
         "A",
         "     ",
         false},
        {"include: default 54-blank lines drop a ZIP", {}, 1, {}, "A", "12345", false},
        {"include: default lines keep blanks", {}, 1, {}, "A", "          ", true},
        {"include: 10-character ZIP, nothing of Country",
         {},
         1,
         {"1234567890 "},
         "A",
         "1234567890",
         true,
         -1,
         99},
        {"exclude: listed ZIP dropped", {}, 2, {"12345", "", "", ""}, "A", "12345", false},
        {"exclude: part of a listed ZIP dropped", {}, 2, {"12345", "", "", ""}, "A", "2345", false},
        {"exclude: other ZIP kept", {}, 2, {"12345", "", "", ""}, "A", "99999", true},
        {"exclude: empty ZIP kept", {}, 2, {"12345", "", "", ""}, "A", "", true},
        {"exclude: four empty lines keep a ZIP", {}, 2, {"", "", "", ""}, "A", "12345", true},
        {"exclude: four empty lines drop blanks", {}, 2, {"", "", "", ""}, "A", "  ", false},
        {"no ZIP test for another flag value", {}, 3, {"12345"}, "A", "", true},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        *definitions = DefaultDefs();
        // The assignment above also resets the path that SetUp stored, so it has to be set again
        // for each case.
        SetSlot(definitions->AllusersDatPath, (home_ / "bbs").string() + "/");
        for (std::size_t i = 0; i < c.names.size(); ++i)
            SetSlot(definitions->DisqualifyName[i], c.names[i]);
        definitions->ZIPFlag.set(static_cast<uint16_t>(c.zip_flag));
        // For every flag other than 2 the lines go to the include category, also for 3, where
        // neither category may be consulted.
        auto& active = c.zip_flag == 2 ? definitions->ZIPExclude : definitions->ZIPInclude;
        auto& other = c.zip_flag == 2 ? definitions->ZIPInclude : definitions->ZIPExclude;
        // With no lines given, the default lines stay. Otherwise all four slots are written and
        // those not given become empty, since a leftover default line would add its blanks to the
        // text being searched.
        if (!c.lines.empty()) {
            for (std::size_t i = 0; i < 4; ++i)
                SetSlot(active[i], i < c.lines.size() ? c.lines[i] : "");
        }
        // The other category's lines would give the opposite answer.
        SetSlot(other[0], c.zip.empty() ? "99999" : c.zip);

        TUserRec u = User(7, c.user_name, c.zip);
        SetText(u.From, "COLUMBUS, OH");
        // Has to follow User, because SetText stores the real length. 200 is more than the field
        // can hold and must be treated as 25.
        if (c.name_len >= 0) u.UserName.len = static_cast<uint8_t>(c.name_len);
        if (c.zip_len >= 0) {
            // A length of 99 must be cut to the field's 10 characters. Country gets known text, so
            // that reading on into it would change the ZIP being looked up.
            u.Zip.len = static_cast<uint8_t>(c.zip_len);
            SetText(u.Country, "USA");
        }
        WriteUsers(std::vector<TUserRec>{u});

        ASSERT_EQ(Run(), kStatusOk);
        // A dropped user leaves an empty result, and the counters agree: with one record, the
        // listed and removed counts are 1 and 0 or the reverse.
        EXPECT_EQ(Captured(), c.kept ? RecordBytes(u) : std::vector<uint8_t>{});
        EXPECT_EQ(Counter(43), c.kept ? "1" : "0");
        EXPECT_EQ(Counter(68), c.kept ? "0" : "1");
    }
}

// The tests are prepared once per run for speed (tables of where an entry
// may start, a hash of the ZIP lines' pieces); they must keep the answers of
// a plain substring search. Random filters and users from small alphabets,
// so that partial and whole matches are frequent.
TEST_F(SearchTest, PreparedTestsAgreeWithAPlainSubstringSearch) {
    // A fixed seed makes each run draw the same filters and users, so a failure can be repeated
    // from the round number in the trace. Adding or reordering draws changes all later ones.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder is taken. The result lies in 0 to n - 1.
        return (seed >> 8) % n;
    };
    auto text = [&](std::string_view alphabet, std::size_t longest) {
        // The length is 1 to `longest`, never 0. Empty entries and ZIPs are drawn separately by
        // the callers, at a rate they choose.
        std::string t(next(static_cast<uint32_t>(longest)) + 1, ' ');
        for (char& c : t)
            c = alphabet[next(static_cast<uint32_t>(alphabet.size()))];
        return t;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        *definitions = DefaultDefs();
        SetSlot(definitions->AllusersDatPath, (home_ / "bbs").string() + "/");
        std::vector<std::string> names;
        for (auto& slot : definitions->DisqualifyName) {
            // About a third of the entries are empty. Every fourth round uses single letters,
            // which hit at many places in a name, while the others have up to four letters and can
            // match in part. User names also draw from C, which no entry contains.
            const std::string name = next(3) == 0 ? "" : text("ABS", round % 4 == 0 ? 1 : 4);
            SetSlot(slot, name);
            // Empty entries stay out of the model's list: find("") succeeds in any string and
            // would drop every user, whereas the search skips such entries.
            if (!name.empty()) names.push_back(name);
        }
        const int zip_flag = static_cast<int>(next(3));
        definitions->ZIPFlag.set(static_cast<uint16_t>(zip_flag));
        std::string zips;
        // With flag 0 the include lines are filled as well, which shows that they have no effect
        // while the test is off.
        for (auto& line : zip_flag == 2 ? definitions->ZIPExclude : definitions->ZIPInclude) {
            const std::string l = next(4) == 0 ? "" : text("0123 ,-", 54);
            SetSlot(line, l);
            // Builds the same text as the search has to use: a blank after each line, empty lines
            // and the last one included.
            zips += l + " ";
        }
        std::vector<TUserRec> users, kept;
        for (int i = 0; i < 60; ++i) {
            const std::string name = text("ABSC", 25), zip = next(6) == 0 ? "" : text("0123- ", 10);
            users.push_back(User(i, name, zip));
            bool out = false;
            for (const std::string& n : names)
                out = out || name.find(n) != std::string::npos;
            // The check for an empty ZIP is needed because find("") returns 0, which would make it
            // count as listed. As it stands, include drops a user without a ZIP and exclude keeps
            // it.
            const bool listed = !zip.empty() && zips.find(zip) != std::string::npos;
            // The ZIP rules are applied to users the name test has let through, so a name hit
            // cannot be undone by a listed ZIP.
            if (!out && zip_flag == 1) out = !listed;
            if (!out && zip_flag == 2) out = listed;
            if (!out) kept.push_back(users.back());
        }
        WriteUsers(users);
        ASSERT_EQ(Run(), kStatusOk);
        // Compares the whole files, so a survivor that is altered, moved or written twice fails as
        // surely as a wrong verdict.
        EXPECT_EQ(Captured(), RecordBytes(kept));
    }
}

// Users 3 and 17 go by name and 31 by ZIP. User 20 stays because the case differs, and user 35
// because an empty ZIP is not an excluded one. That leaves 40 - 3 = 37, and the 500 bytes at the
// end, less than a record of 733, are neither counted nor copied.
TEST_F(SearchTest, CapturedFileIsTheSurvivorsByteForByteInFileOrder) {
    std::vector<TUserRec> users = Users(40);
    SetText(users[3].UserName, "JOHN SMITHSON");
    SetText(users[17].UserName, "SMITH");
    SetText(users[20].UserName, "John Smith");
    SetText(users[31].Zip, "99999");
    SetText(users[35].Zip, "");
    // A filter entry in the middle of the list, after empty ones, must still be applied.
    SetSlot(definitions->DisqualifyName[4], "SMITH");
    definitions->ZIPFlag.set(2);
    SetSlot(definitions->ZIPExclude[2], "99999");
    std::vector<uint8_t> file = RecordBytes(users);
    file.resize(file.size() + 500, 0xEE); // a cut-off record at the end
    WriteUsers(file);

    ASSERT_EQ(Run(), kStatusOk);
    std::vector<TUserRec> kept;
    for (int i = 0; i < 40; ++i)
        if (i != 3 && i != 17 && i != 31) kept.push_back(users[static_cast<std::size_t>(i)]);
    EXPECT_EQ(Captured(), RecordBytes(kept));
    EXPECT_EQ(Counter(19), "40");
    EXPECT_EQ(Counter(43), "37");
    EXPECT_EQ(Counter(68), "3");
}

// 20 records make one full block of 16 and a second one of 4, so the copy also crosses a block
// boundary.
TEST_F(SearchTest, NoFilterCopiesEveryWholeRecord) {
    const std::vector<TUserRec> users = Users(20);
    WriteUsers(users);
    ASSERT_EQ(Run(), kStatusOk);
    EXPECT_EQ(Captured(), RecordBytes(users));
    EXPECT_EQ(Counter(68), "0");
}

// --- blocks --------------------------------------------------------------------

TEST_F(SearchTest, OneOpenPerRunAndOneAppendPerBlockOfSixteen) {
    // The number of appends is the record count divided by 16 and rounded up: 16 gives 1, 17 gives
    // 2 and 33 gives 3. The output stays open between blocks, so the open count remains 1.
    const struct {
        int records;
        int appends;
        const char* compared;
    } cases[] = {{1, 1, "1"}, {16, 1, "16"}, {17, 2, "17"}, {33, 3, "33"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        // Both records run on from one search to the next and have to start afresh for each case.
        files.opened_paths.clear();
        files.writes = 0;
        const std::vector<TUserRec> users = Users(c.records);
        WriteUsers(users);
        ASSERT_EQ(Run(), kStatusOk);
        EXPECT_EQ(CapturedOpens(), 1);
        EXPECT_EQ(Appends(), c.appends);
        EXPECT_EQ(Captured(), RecordBytes(users));
        EXPECT_EQ(Counter(19), c.compared);
        EXPECT_EQ(files.open_count(), 0);
    }
}

// 17 users fill two blocks and none survives, yet two writes are expected. The old result is
// replaced by an empty file, not deleted, unlike when the user file holds no whole record.
TEST_F(SearchTest, BlocksWithoutSurvivorsStillAppendAndLeaveAnEmptyFile) {
    std::vector<TUserRec> users = Users(17);
    for (TUserRec& u : users)
        SetText(u.UserName, "SMITH");
    SetSlot(definitions->DisqualifyName[0], "SMITH");
    WriteUsers(users);
    WriteFile("CAPTURED.DAT", std::vector<uint8_t>(733, 1)); // from an earlier run
    ASSERT_EQ(Run(), kStatusOk);
    EXPECT_EQ(CapturedOpens(), 1);
    EXPECT_EQ(Appends(), 2);
    EXPECT_TRUE(FileExists("CAPTURED.DAT"));
    EXPECT_TRUE(Captured().empty());
    EXPECT_EQ(Counter(68), "17");
}

TEST_F(SearchTest, ThousandByteFileHoldsOneRecord) {
    std::vector<uint8_t> file = RecordBytes(Users(2));
    // Cuts two records, 1466 bytes, to 1000: one whole record of 733 and 267 bytes that must be
    // ignored.
    file.resize(1000);
    WriteUsers(file);
    ASSERT_EQ(Run(), kStatusOk);
    EXPECT_EQ(Captured(), std::vector<uint8_t>(file.begin(), file.begin() + 733));
    EXPECT_EQ(Counter(19), "1");
}

// Without one whole record no new result is opened and the old one is deleted, so stale records
// cannot be taken for the outcome of this search. The run still counts as a success, with zero
// counters and the key prompt.
TEST_F(SearchTest, EmptyFileRemovesTheOldCapturedFile) {
    const struct {
        const char* what;
        std::size_t bytes;
    } cases[] = {{"0 bytes", 0}, {"less than a record", 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteUsers(std::vector<uint8_t>(c.bytes, 0x41));
        WriteFile("CAPTURED.DAT", std::vector<uint8_t>(733, 1));
        ASSERT_EQ(Run(), kStatusOk);
        EXPECT_FALSE(FileExists("CAPTURED.DAT"));
        EXPECT_EQ(CapturedOpens(), 0);
        EXPECT_EQ(Counter(19), "0");
        EXPECT_EQ(Counter(43), "0");
        EXPECT_EQ(Counter(68), "0");
        EXPECT_EQ(Text(22, 3, 26), "Press a key to continue...");
    }
}

// --- the screen ----------------------------------------------------------------

TEST_F(SearchTest, CounterLineAndKeyPrompt) {
    std::vector<TUserRec> users = Users(20);
    for (int i : {2, 5, 9, 14, 19})
        SetText(users[static_cast<std::size_t>(i)].UserName, "SYSOP");
    SetSlot(definitions->DisqualifyName[0], "SYSOP");
    WriteUsers(users);
    std::string at_key;
    // Takes the screen at the moment the key is read. Looking after the run would not show that
    // the prompt was up before the search waited.
    console.on_key = [&](uint16_t) { at_key = Dump(); };
    // A clock fixed by the test keeps the number of screen flushes independent of how fast the
    // machine is.
    clock.monotonic = 1000;

    ASSERT_EQ(Run(), kStatusOk);
    EXPECT_EQ(console.keys_read, 1);
    EXPECT_EQ(Text(11, 3, 16), "Names Compared: ");
    EXPECT_EQ(Text(11, 29, 14), "Names Listed: ");
    EXPECT_EQ(Text(11, 53, 15), "Names Removed: ");
    EXPECT_EQ(AttrAt(11, 3), 0x1B);
    EXPECT_EQ(AttrAt(11, 66), 0x1B);
    // The blank after the digits is checked too, so a stray character behind the number would
    // show.
    EXPECT_EQ(Text(11, 19, 3), "20 ");
    EXPECT_EQ(Text(11, 43, 3), "15 ");
    EXPECT_EQ(Counter(68), "5");
    for (int col : {19, 20, 43, 44, 68})
        EXPECT_EQ(AttrAt(11, col), 0x1F) << col;
    EXPECT_EQ(Text(22, 3, 26), "Press a key to continue...");
    EXPECT_EQ(AttrAt(22, 3), 0x9B);
    EXPECT_EQ(AttrAt(22, 28), 0x9B);
    EXPECT_NE(at_key.find("Press a key to continue..."), std::string::npos) << at_key;
    // The terminal saw the run at a bounded rate, not once per record: one
    // flush from the block loop (the clock stands still) and one at the key.
    EXPECT_EQ(console.presents, 2);
}

// --- failures ------------------------------------------------------------------

TEST_F(SearchTest, MissingUserFileFailsBeforeAnythingChanges) {
    const std::vector<uint8_t> old(2 * 733, 0x55);
    WriteFile("CAPTURED.DAT", old);
    // Cleared so that the value checked below must come from the search.
    errno = 0;
    EXPECT_EQ(PerformSearch(), kStatusOpen); // no key is read
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Captured(), old);
    EXPECT_EQ(CharAt(11, 3), 0); // nothing drawn
    EXPECT_EQ(files.open_count(), 0);
}

TEST_F(SearchTest, UserFileIsReadWhileTheBoardHoldsIt) {
    const std::vector<TUserRec> users = Users(3);
    WriteUsers(users);
    // Opened by the system call itself, past the harness, so it does not enter the harness's count
    // of open files. A flock lock belongs to this one open of the file, so another open in the
    // same process meets it as a stranger would, and it lasts until the close at the end.
    const int bbs = ::open(HomePath("bbs/ALLUSERS.DAT").c_str(), O_RDWR);
    ASSERT_GE(bbs, 0);
    ASSERT_EQ(::flock(bbs, LOCK_EX), 0);
    EXPECT_EQ(Run(), kStatusOk);
    EXPECT_EQ(Captured(), RecordBytes(users));
    ::close(bbs);
}

TEST_F(SearchTest, FailuresAndWhatStaysOnDisk) {
    // 40 users make three blocks, so that a second read and a second write exist for the faults
    // that let the first one pass.
    const std::vector<TUserRec> users = Users(40);
    const std::vector<uint8_t> all = RecordBytes(users);
    const std::vector<uint8_t> old(733, 0x55);
    struct Case {
        const char* what;
        // Puts the faults into the file layer just before the run. A fault holds a path, an error,
        // the number of calls that pass first and, for a short transfer, the bytes that still go
        // through.
        std::function<void(FaultyFiles&)> fault;
        int status;
        int error;
        std::vector<uint8_t> captured;
        // Shows how far the run came: the counters are drawn after the user file is open and the
        // temporary name has been cleared, but before the new result is created.
        bool counters_drawn;
    };
    const Case cases[] = {
        {"user file cannot be opened",
         [](FaultyFiles& f) {
             f.open_faults.push_back({"ALLUSERS.DAT", EACCES});
         },
         kStatusOpen, EACCES, old, false},
        {"a temporary file left from before cannot be deleted",
         [](FaultyFiles& f) {
             // No such file exists here, yet the fault is met: the search tries the deletion on
             // every run that has opened the user file.
             f.unlink_faults.push_back({"CAPTURED.$$D", EACCES});
         },
         kStatusOpen, EACCES, old, false},
        {"captured file cannot be created",
         [](FaultyFiles& f) {
             f.open_faults.push_back({"CAPTURED.$$D", EACCES});
         },
         kStatusOpen, EACCES, old, true},
        {"second read fails",
         [](FaultyFiles& f) {
             f.read_faults.push_back({"ALLUSERS.DAT", EIO, 1});
         },
         kStatusRead, EIO, old, true},
        {"second write fails",
         [](FaultyFiles& f) {
             f.write_faults.push_back({"CAPTURED.$$D", EIO, 1});
         },
         kStatusWrite, EIO, old, true},
        {"the new result cannot take the old one's place",
         [](FaultyFiles& f) {
             // This fault is matched by the new name of the rename, not by the temporary one.
             f.rename_faults.push_back({"CAPTURED.DAT", EIO});
         },
         kStatusWrite, EIO, old, true},
        // In place, but a close that fails may have lost bytes: said so.
        {"closing at the end of the run fails",
         [](FaultyFiles& f) {
             f.close_faults.push_back({"CAPTURED.$$D", EIO});
         },
         kStatusWrite, EIO, all, true},
        {"second write stores less than asked",
         [](FaultyFiles& f) {
             // Error 0 with 100 bytes means the second write stores 100 of its 16 * 733 = 11728
             // bytes and sets no error. The search must notice the shortfall itself and report
             // ENOSPC.
             f.write_faults.push_back({"CAPTURED.$$D", 0, 1, 100});
         },
         kStatusWrite, ENOSPC, old, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files.open_faults.clear();
        files.read_faults.clear();
        files.write_faults.clear();
        files.unlink_faults.clear();
        files.rename_faults.clear();
        files.close_faults.clear();
        // Otherwise the "N" drawn by an earlier case would pass for this one's counters.
        std::memset(scr_address, 0, kVideoBytes);
        WriteUsers(users);
        // Restored for each case, because the one whose close fails does put a new result in its
        // place.
        WriteFile("CAPTURED.DAT", old);
        c.fault(files);
        errno = 0;
        EXPECT_EQ(PerformSearch(), c.status); // no key is read
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(Captured(), c.captured);
        // Whatever step fails, the half-written file must be gone, and the old result stays unless
        // the new one had already replaced it.
        EXPECT_FALSE(FileExists("CAPTURED.$$D"));
        EXPECT_EQ(files.open_count(), 0); // both files closed
        EXPECT_EQ(CharAt(11, 3), c.counters_drawn ? 'N' : 0);
    }
}

TEST_F(SearchTest, PathsThatDoNotFitAreOpenFailures) {
    WriteUsers(Users(1));
    WriteFile("CAPTURED.DAT", std::vector<uint8_t>(733, 0x55));
    // The directory has kPathSize - 6 characters and fits by itself, which the next check
    // confirms. With the 12 characters of CAPTURED.DAT it comes to kPathSize + 6 and no longer
    // does.
    const std::string long_home = "/" + std::string(kPathSize - 8, 'h') + "/";
    ASSERT_TRUE(BuildPath(HomeDirectory, long_home, ""));
    errno = 0;
    EXPECT_EQ(PerformSearch(), kStatusOpen);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(files.open_count(), 0);
    EXPECT_EQ(Captured().size(), 733u);
}

TEST_F(SearchTest, MissingBuffersAreReportedOnStandardOutput) {
    const struct {
        const char* what;
        // The address of the global pointer, so that one loop can clear and restore either buffer.
        TUserRec** missing;
        const char* text;
    } cases[] = {{"data_chunk", &data_chunk, "\n\bdata_chunk"},
                 {"output_chunk", &output_chunk, "\n\boutput_chunk"}};
    WriteUsers(Users(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TUserRec* saved = *c.missing;
        *c.missing = nullptr;
        testing::internal::CaptureStdout();
        const int status = PerformSearch();
        // Text still in the stdio buffer has to reach the captured descriptor before it is
        // collected.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
        *c.missing = saved;
        EXPECT_EQ(status, kStatusNoMemory);
        // The buffers are checked before any file is opened, so this error leaves the disk as it
        // was.
        EXPECT_TRUE(files.opened_paths.empty());
    }
}

TEST_F(SearchTest, CapturedFileIsPrivateToTheOwner) {
    WriteUsers(Users(2));
    ASSERT_EQ(Run(), kStatusOk);
    struct stat st {};
    ASSERT_EQ(::stat(HomePath("CAPTURED.DAT").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode: a regular file with 0100600 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --- the menu's search run -----------------------------------------------------

class SearchMenuTest : public ProgramTest {
  protected:
    // These tests start the program through KembriloMain, so the settings have to lie on disk as
    // KEMBRILO.DEF instead of being placed in `definitions`.
    void SetUp() override {
        ProgramTest::SetUp();
        DEFS d = DefaultDefs();
        SetSlot(d.AllusersDatPath, (home_ / "bbs").string() + "/");
        WriteFile("KEMBRILO.DEF", RecordBytes(d));
        std::filesystem::create_directory(home_ / "bbs");
        program_ = (home_ / "kembrilo").string();
    }

    int RunMain() {
        // KembriloMain gets the usual null-terminated argument list with a writable program name,
        // which is why program_ is a member that outlives the call.
        char* argv[] = {program_.data(), nullptr};
        return KembriloMain(1, argv);
    }

    std::string program_;
};

TEST_F(SearchMenuTest, SearchRunsAndReturnsToTheMenu) {
    const std::vector<TUserRec> users = Users(5);
    WriteFile("bbs/ALLUSERS.DAT", RecordBytes(users));
    // Enter starts the search from the menu, the space answers its prompt and Esc leaves the menu,
    // which shows that control came back there.
    Keys({KB_ENTER, KB_SPACE, KB_ESC});
    testing::internal::CaptureStdout();
    const int code = RunMain();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile("CAPTURED.DAT"), RecordBytes(users));
    // No allocation may outlive the program, and the buffer pointers must be null again, so that a
    // second start in the same process does not pick up old ones.
    EXPECT_EQ(memory.live, 0);
    EXPECT_EQ(data_chunk, nullptr);
    EXPECT_EQ(output_chunk, nullptr);
}

TEST_F(SearchMenuTest, FailedSearchEndsTheProgramWithItsStatus) {
    // Every report names the file the search failed at; a user file that
    // cannot be opened is named again as the settings give it and as the host
    // path it reached. Stored text shows its control bytes, which would make
    // the terminal act, in caret notation.
    const std::string bbs = (home_ / "bbs").string();
    const std::string home = home_.string();
    const std::string dos_bbs = "C:" + bbs.substr(0, bbs.size() - 3) + "BBS\\";
    const std::string escapes = bbs + "/\x1b]0;PWNED\x07\x1b[2J\x9b" + "2J/";
    const std::string shown_escapes = bbs + "/^[]0;PWNED^G^[[2JM-^[2J/";
    const auto unopened = [&](const std::string& host) {
        return "PerformSearch():  " + host + "/ALLUSERS.DAT: No such file or directory\n" +
               "ALLUSERS.DAT: the settings name ";
    };
    const struct {
        const char* what;
        bool user_file;
        std::function<void(FaultyFiles&)> fault;
        int code;
        std::string report;
        std::string stored_dir = ""; // AllusersDatPath, when not bbs/
    } cases[] = {
        {"missing user file", false, [](FaultyFiles&) {}, 50,
         unopened(bbs) + bbs + "/ALLUSERS.DAT, which is " + bbs + "/ALLUSERS.DAT on this system\n"},
        {"missing user file, in DOS form", false, [](FaultyFiles&) {}, 50,
         unopened(bbs) + dos_bbs + "ALLUSERS.DAT, which is " + bbs +
             "/ALLUSERS.DAT on this system\n",
         dos_bbs},
        {"missing user file, escape sequences in its stored directory", false, [](FaultyFiles&) {},
         50,
         unopened(shown_escapes.substr(0, shown_escapes.size() - 1)) + shown_escapes +
             "ALLUSERS.DAT, which is " + shown_escapes + "ALLUSERS.DAT on this system\n",
         escapes},
        {"a temporary file left from before cannot be deleted", true,
         [](FaultyFiles& f) {
             f.unlink_faults.push_back({"CAPTURED.$$D", EACCES});
         },
         50, "PerformSearch():  " + home + "/CAPTURED.$$D: Permission denied\n"},
        {"read fails", true,
         [](FaultyFiles& f) {
             f.read_faults.push_back({"ALLUSERS.DAT", EIO});
         },
         60, "PerformSearch():  " + bbs + "/ALLUSERS.DAT: Input/output error\n"},
        {"disk full", true,
         [](FaultyFiles& f) {
             f.write_faults.push_back({"CAPTURED.$$D", 0, 0, 1});
         },
         70, "PerformSearch():  " + home + "/CAPTURED.$$D: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform_use(platform_current()); // a fresh display for each start
        files.unlink_faults.clear();
        files.read_faults.clear();
        files.write_faults.clear();
        std::filesystem::remove(HomePath("bbs/ALLUSERS.DAT"));
        if (c.user_file) WriteFile("bbs/ALLUSERS.DAT", RecordBytes(Users(3)));
        DEFS d = DefaultDefs();
        SetSlot(d.AllusersDatPath, c.stored_dir.empty() ? bbs + "/" : c.stored_dir);
        WriteFile("KEMBRILO.DEF", RecordBytes(d));
        c.fault(files);
        console.keys.clear();
        Keys({KB_ENTER});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = RunMain();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(err, c.report);
        EXPECT_NE(out.find("KEMBRILO.EXE  Version 1.00"), std::string::npos);
        EXPECT_TRUE(console.closed);
        EXPECT_EQ(memory.live, 0);
        EXPECT_EQ(data_chunk, nullptr);
        EXPECT_EQ(output_chunk, nullptr);
        EXPECT_EQ(definitions, nullptr);
        console.closed = false;
        memory.live = 0;
    }
}

// --- under the file layer's buffers ----------------------------------------------

// The faults meet the system calls under the read-ahead and write-behind
// buffers: what a buffer hid must end the run as it did when every block was
// its own system call.
class SearchUnderBuffersTest : public SearchTest {
  protected:
    // Set in the constructor, which GoogleTest runs before SetUp, so the choice is already made
    // when the fixture is set up.
    SearchUnderBuffersTest() { faults_below_buffers = true; }
};

TEST_F(SearchUnderBuffersTest, FailuresTheBufferHidEndTheRunWithTheSameStatus) {
    const std::vector<TUserRec> users = Users(400); // more than one piece of 256 KiB
    struct Case {
        const char* what;
        std::vector<FaultyFiles::Fault> reads, writes;
        int status;
        int error;
    };
    // 400 records are 293200 bytes, so 31056 are left after a first piece of 262144 and a fault
    // that lets one write pass still finds a second. In the last case the two read faults work
    // together: the first system read is cut to 100000 bytes and the second fails with EIO. The
    // error must reach the search although good records came before it.
    const Case cases[] = {
        {"write error", {}, {{"CAPTURED.$$D", EIO}}, kStatusWrite, EIO},
        {"short write", {}, {{"CAPTURED.$$D", 0, 0, 100}}, kStatusWrite, ENOSPC},
        {"write error after the first piece", {}, {{"CAPTURED.$$D", EIO, 1}}, kStatusWrite, EIO},
        {"read error part-way through a read-ahead",
         {{"ALLUSERS.DAT", EIO, 1}, {"ALLUSERS.DAT", 0, 0, 100000}},
         {},
         kStatusRead,
         EIO},
    };
    WriteUsers(users);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files.read_faults = c.reads;
        files.write_faults = c.writes;
        // Each case starts without a result from the one before.
        std::filesystem::remove(HomePath("CAPTURED.DAT"));
        errno = 0;
        EXPECT_EQ(PerformSearch(), c.status); // no key is read
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(files.open_count(), 0);
        EXPECT_EQ(CharAt(11, 3), 'N');
    }
}

TEST_F(SearchUnderBuffersTest, AUserFileThatGrowsDuringTheSearchGivesWholeRecords) {
    const std::vector<TUserRec> users = Users(25);
    const std::vector<uint8_t> all = RecordBytes(users);
    // The board is writing user 20 when the search starts; it finishes it and
    // adds four more while the search reads. The read-ahead takes the file to
    // its end for now (system reads 1 and 2), the search gets 16 users, then 4
    // and 300 bytes of the fifth; the rest comes with system read 3.
    const std::size_t at_start = 20 * sizeof(TUserRec) + 300;
    // 20 * 733 + 300 = 14960 bytes are there at the start. The other 3365 are the 433 that
    // complete user 20 and four whole records.
    WriteUsers(std::vector<uint8_t>(all.begin(), all.begin() + at_start));
    int reads = 0;
    files.before_read = [&](const std::string& path) {
        // The path is tested first, so reads of other files do not move the count. The append
        // happens once, at the third system read of the user file.
        if (path.find("ALLUSERS.DAT") == std::string::npos || ++reads != 3) return;
        // Writes past the harness, as another process would, so the search's own file layer has no
        // part in it.
        std::ofstream(HomePath("bbs/ALLUSERS.DAT"), std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(all.data() + at_start),
                   static_cast<std::streamsize>(all.size() - at_start));
    };
    ASSERT_EQ(Run(), kStatusOk);
    // Shows that the append really took place; with fewer reads the hook would have done nothing.
    EXPECT_GE(reads, 3);
    // User 20 arrives in two parts, 300 and 433 bytes, and must come out as one record, with the
    // four after it still aligned.
    EXPECT_EQ(Captured(), all);
    EXPECT_EQ(Counter(19), "25");
}
