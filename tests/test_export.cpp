// kembrilo-export, run as the real binary on real files: the formats byte for
// byte, the field choice, the sort orders, the exit codes, the output file and
// its links, the settings it reads but never writes, and --search against the
// program's own search.
#include "export.h"
#include "harness.h"
#include "postal.h"
#include "shell.h"
#include "sort.h"
#include "test_robust.h"

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What a finished run left behind. `out` is filled only when StartIn chose the output file itself;
// a run whose output went to a path named by the test leaves `out` empty, and the test reads that
// path on its own.
struct Ran {
    int status; // the exit code, or 128 + the signal that ended it
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// must tell the two apart asks fs::exists as well. Binary mode keeps the CR LF pairs of the
// expected lists as they are.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run of argv started in `dir`, standard output into `out_path` (a file of
// the directory when empty) and standard error captured, KEMBRILO_HOME unset
// unless `env` (NAME=value entries) sets it. Finish collects it.
struct Started {
    pid_t pid;
    fs::path dir, out_path;
    // True when StartIn picked the output file; Finish reads and deletes that file only then, so a
    // device, a terminal or a file the test named is left alone.
    bool own_out;
};

// Forks and returns at once in the parent, so a test can act on the run while it goes on, as the
// FIFO test does; each start needs its one Finish. The names .stdout and .stderr are fixed, so two
// runs at the same time in one directory would write over each other. Exit codes 126 and 127 come
// from the child before the program runs: 126 for a failed directory change or open, 127 for a
// failed exec.
Started StartIn(const fs::path& dir, const std::vector<std::string>& argv,
                std::string out_path = "", const std::vector<std::string>& env = {}) {
    const fs::path err_path = dir / ".stderr";
    const bool own_out = out_path.empty();
    if (own_out) out_path = (dir / ".stdout").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The directory is changed before the opens, so a relative `out_path` is taken from `dir`
        // and not from where the test program was started.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // The files are opened here with the test's own rights. A command that setpriv later turns
        // into another user still writes to them, because it inherits the open descriptors and
        // needs no permission on the names.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit rather than exit: the child is a copy of the test program, and exit would run that
        // copy's exit handlers and flush its buffered output a second time.
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::unsetenv("KEMBRILO_HOME");
        // putenv keeps the pointer instead of copying the text. That holds here because the
        // strings live in the child's own copy of memory until execv replaces it. The loop comes
        // after the unsetenv, so an entry may set KEMBRILO_HOME again.
        for (const std::string& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        // execv wants a null-terminated array of char*, and it does not search PATH, so the first
        // entry of `argv` has to be a path such as /bin/sh.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Reached by the parent only; the child has left through execv or _exit. The program may still
    // be running, or not even have started, when the caller gets this.
    return {pid, dir, out_path, own_out};
}

// Waits for the process first and reads the files afterwards, so they hold all that was written. A
// test that must feed or drain the run has to do so before this call, or the wait would not end.
Ran Finish(const Started& run) {
    int wstatus = 0;
    ::waitpid(run.pid, &wstatus, 0);
    Ran r;
    // The shell's convention: a process that exits with 2 gives 2, one ended by signal 9 gives
    // 137. A crash therefore cannot pass for one of the exporter's own exit codes in the tests,
    // which are all below 128.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (run.own_out) r.out = Slurp(run.out_path);
    r.err = Slurp(run.dir / ".stderr");
    // Both capture files go, so that a test which lists the directory afterwards sees its own
    // files and what the exporter left, nothing of the harness.
    fs::remove(run.dir / ".stderr");
    if (run.own_out) fs::remove(run.out_path);
    return r;
}

// Start and Finish in one step, for runs that need nothing from the test while they go on. The
// capture goes through files and not pipes, so long output cannot block the program while nobody
// reads.
Ran RunIn(const fs::path& dir, const std::vector<std::string>& argv, std::string out_path = "",
          const std::vector<std::string>& env = {}) {
    return Finish(StartIn(dir, argv, std::move(out_path), env));
}

// Fills a field to the brim: N - 1 characters, as one byte of the field is its length. A 26-byte
// name field thus becomes 25 letters, and a reader that believed the 255 would run on into the
// fields behind it.
template <std::size_t N> void FillText(PStr<N>& field, char c) {
    field.len = 255; // more than the field holds: read as the whole field
    std::memset(field.text, c, N - 1);
}

// The records of the format table, then a piece of a record that the reader
// must ignore.
std::vector<uint8_t> FormatFixture() {
    // Four records, each with a job: the first holds the characters that the formats escape, the
    // second has its fields full, the third is blank, and the fourth puts a two-octet character on
    // a vCard fold. Their order is the order of the rows in FormatCases.
    std::vector<TUserRec> users(4, BlankUser());
    TUserRec& special = users[0];
    // The literal is split because a hex escape takes as many hex digits as follow it: written in
    // one piece, \xA4 and the letter a would be read as a single, longer escape.
    SetText(special.UserName, "Jos\x82 Pe\xA4"
                              "a"); // é, ñ
    // The comma makes CSV quote the value and vCard put a backslash before it; the quotes are
    // doubled in CSV, escaped in JSON, and left as they are in TSV and vCard.
    SetText(special.Company, "ACME, \"Best\" Widgets");
    // One line break, four results: CSV keeps CR LF inside quotes, TSV writes one space for each
    // of the two bytes, JSON writes \r\n as escapes, and vCard turns the pair into a single \n
    // escape.
    SetText(special.Address1, "12 M\x81hle St\r\nApt 3"); // ü, a line break
    SetText(special.City, "K\x94ln");                     // ö
    SetText(special.Zip, "12345-6789");
    SetText(special.Country, "DE");
    special.Status.set(-42);
    // Entries 0 and 2 are set and entry 1 stays empty, so the joined value shows that an empty
    // entry takes its separator with it. The semicolon inside the first entry looks like a
    // separator and must pass through unchanged, in the vCard NOTE too.
    SetText(special.Comment[0], "VIP; pays dues");
    SetText(special.Comment[2], "calls\tlate");
    SetText(special.From, "C:\\BBS\x01");

    TUserRec& full = users[1];
    FillText(full.UserName, 'N');
    FillText(full.Company, 'C');
    FillText(full.Title, 'T');
    FillText(full.Address1, 'A');
    FillText(full.City, 'Y');
    FillText(full.Zip, '9');
    FillText(full.Country, 'K');
    FillText(full.From, 'F');
    for (auto& comment : full.Comment)
        FillText(comment, 'm');
    // The lowest 32-bit value. Its positive counterpart does not fit in 32 bits, so code that
    // prints a number by negating it first would go wrong on this one.
    full.Status.set(INT32_MIN);

    // users[2] stays empty.

    // An ü where a vCard line reaches 75 octets: "NOTE:" and 69 characters
    // come first.
    TUserRec& fold = users[3];
    // The sum behind the fold: "NOTE:" is 5 octets, then 30 + 2 + 30 + 2 + 5 make 69, so 74 are on
    // the line. The two octets of the ü would make 76, over the limit of 75, and the whole
    // character has to move to the next line.
    SetText(fold.UserName, "Fold Test");
    SetText(fold.Comment[0], std::string(30, 'a'));
    SetText(fold.Comment[1], std::string(30, 'b'));
    SetText(fold.Comment[3], "ccccc\x81"
                             "ccc");

    // The 100 bytes added after the four records are fewer than the 733 of a record, like the end
    // of a file that is still being written. No row in the expected lists stands for them.
    std::vector<uint8_t> bytes = RecordBytes(users);
    bytes.insert(bytes.end(), 100, 'x');
    return bytes;
}

// One record whose values only some formats must treat apart.
std::vector<uint8_t> EdgeFixture() {
    // Each value here is an edge that the main fixture misses: a semicolon inside the last word of
    // a name, a CR without its LF, and 0x1F, the last code below the space, which JSON still
    // requires to be escaped.
    TUserRec u = BlankUser();
    SetText(u.UserName, "Ann Smith;Jr");
    SetText(u.Address1, "1 Main St");
    SetText(u.City, "Old\rTown"); // a CR without its LF
    SetText(u.Zip, "12345");
    SetText(u.Comment[0], "unit\x1Fseparated");
    return RecordBytes(std::vector<TUserRec>{u});
}

// The column order of the lists and, in CSV, the header line letter for letter. Changing it means
// changing the expected texts of the four full-format rows too.
const std::string kFixtureFields =
    "name,company,title,address1,city,zip,country,status,from,comments";
const std::string kFull30 = "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmm";
// Five entries of 30 and four separators of 2 make 158 characters, the longest that the joined
// comments can get.
const std::string kFullComments =
    kFull30 + "; " + kFull30 + "; " + kFull30 + "; " + kFull30 + "; " + kFull30;

// One run and the exact bytes it must write. `args` are put after the common arguments, so a row
// can replace the field list by naming its own.
struct FormatCase {
    const char* what;
    std::vector<std::string> args;
    std::string expected;
    // Rows that leave this member out read the main fixture; a row for the edge record names its
    // file as the last value.
    const char* file = "users.dat"; // FormatFixture; edges.dat: EdgeFixture
};

// The expected bytes are worked out by hand, folds included. For the full record the ADR line has
// 16 octets up to the street, 30 of street, a semicolon and 28 letters of the city, which is 75;
// the last two letters go on. Its NOTE breaks after 5 + 64 + 6 = 75 octets, and then after a space
// and 74 more. The blank record still gets an FN line, though an empty one, but no N, ORG or ADR.
std::vector<FormatCase> FormatCases() {
    return {
        {"csv",
         {"--format", "csv"},
         "name,company,title,address1,city,zip,country,status,from,comments\r\n"
         "Jos\xC3\xA9 Pe\xC3\xB1"
         "a,\"ACME, \"\"Best\"\" Widgets\",,\"12 M\xC3\xBChle St\r\nApt 3\",K\xC3\xB6ln,"
         "12345-6789,DE,-42,C:\\BBS\x01,VIP; pays dues; calls\tlate\r\n"
         "NNNNNNNNNNNNNNNNNNNNNNNNN,CCCCCCCCCCCCCCCCCCCCCCCCCCCCCC,TTTTTTTTTT,"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA,YYYYYYYYYYYYYYYYYYYYYYYYYYYYYY,9999999999,"
         "KKKKKKKKKKKKKKKKKKKKKKKKK,-2147483648,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF," +
             kFullComments +
             "\r\n"
             ",,,,,,,0,,\r\n"
             "Fold Test,,,,,,,0,," +
             std::string(30, 'a') + "; " + std::string(30, 'b') + "; ccccc\xC3\xBC" + "ccc\r\n"},
        {"tsv",
         {"--format", "tsv"},
         "name\tcompany\ttitle\taddress1\tcity\tzip\tcountry\tstatus\tfrom\tcomments\n"
         "Jos\xC3\xA9 Pe\xC3\xB1"
         "a\tACME, \"Best\" Widgets\t\t12 M\xC3\xBChle St  Apt "
         "3\tK\xC3\xB6ln\t12345-6789\tDE\t-42\t"
         "C:\\BBS\x01\tVIP; pays dues; calls late\n"
         "NNNNNNNNNNNNNNNNNNNNNNNNN\tCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\tTTTTTTTTTT\t"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\tYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY\t9999999999\t"
         "KKKKKKKKKKKKKKKKKKKKKKKKK\t-2147483648\tFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\t" +
             kFullComments +
             "\n"
             "\t\t\t\t\t\t\t0\t\t\n"
             "Fold Test\t\t\t\t\t\t\t0\t\t" +
             std::string(30, 'a') + "; " + std::string(30, 'b') + "; ccccc\xC3\xBC" + "ccc\n"},
        {"jsonl",
         {"--format", "jsonl"},
         "{\"name\":\"Jos\xC3\xA9 Pe\xC3\xB1"
         "a\",\"company\":\"ACME, \\\"Best\\\" Widgets\",\"title\":\"\","
         "\"address1\":\"12 M\xC3\xBChle St\\r\\nApt "
         "3\",\"city\":\"K\xC3\xB6ln\",\"zip\":\"12345-6789\","
         "\"country\":\"DE\",\"status\":\"-42\",\"from\":\"C:\\\\BBS\\u0001\","
         "\"comments\":\"VIP; pays dues; calls\\tlate\"}\n"
         "{\"name\":\"NNNNNNNNNNNNNNNNNNNNNNNNN\",\"company\":\"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\","
         "\"title\":\"TTTTTTTTTT\",\"address1\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\","
         "\"city\":\"YYYYYYYYYYYYYYYYYYYYYYYYYYYYYY\",\"zip\":\"9999999999\","
         "\"country\":\"KKKKKKKKKKKKKKKKKKKKKKKKK\",\"status\":\"-2147483648\","
         "\"from\":\"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\",\"comments\":\"" +
             kFullComments +
             "\"}\n"
             "{\"name\":\"\",\"company\":\"\",\"title\":\"\",\"address1\":\"\",\"city\":\"\","
             "\"zip\":\"\",\"country\":\"\",\"status\":\"0\",\"from\":\"\",\"comments\":\"\"}\n"
             "{\"name\":\"Fold Test\",\"company\":\"\",\"title\":\"\",\"address1\":\"\","
             "\"city\":\"\",\"zip\":\"\",\"country\":\"\",\"status\":\"0\",\"from\":\"\","
             "\"comments\":\"" +
             std::string(30, 'a') + "; " + std::string(30, 'b') + "; ccccc\xC3\xBC" + "ccc\"}\n"},
        {"vcard",
         {"--format", "vcard"},
         "BEGIN:VCARD\r\nVERSION:4.0\r\n"
         "FN:Jos\xC3\xA9 Pe\xC3\xB1"
         "a\r\n"
         "N:Pe\xC3\xB1"
         "a;Jos\xC3\xA9;;;\r\n"
         "ORG:ACME\\, \"Best\" Widgets\r\n"
         "ADR;TYPE=work:;;12 M\xC3\xBChle St\\nApt 3;K\xC3\xB6ln;;12345-6789;DE\r\n"
         "X-BBS-STATUS:-42\r\n"
         "X-BBS-FROM:C:\\\\BBS \r\n"
         "NOTE:VIP; pays dues; calls\tlate\r\n"
         "END:VCARD\r\n"
         "BEGIN:VCARD\r\nVERSION:4.0\r\n"
         "FN:NNNNNNNNNNNNNNNNNNNNNNNNN\r\n"
         "N:NNNNNNNNNNNNNNNNNNNNNNNNN;;;;\r\n"
         "ORG:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\r\n"
         "TITLE:TTTTTTTTTT\r\n"
         "ADR;TYPE=work:;;AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA;YYYYYYYYYYYYYYYYYYYYYYYYYYYY\r\n"
         " YY;;9999999999;KKKKKKKKKKKKKKKKKKKKKKKKK\r\n"
         "X-BBS-STATUS:-2147483648\r\n"
         "X-BBS-FROM:FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n"
         "NOTE:" +
             kFull30 + "; " + kFull30 + "; mmmmmm\r\n " + std::string(24, 'm') + "; " + kFull30 +
             "; " + std::string(16, 'm') + "\r\n " + std::string(14, 'm') +
             "\r\n"
             "END:VCARD\r\n"
             "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:\r\nX-BBS-STATUS:0\r\nEND:VCARD\r\n"
             "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Fold Test\r\nN:Test;Fold;;;\r\n"
             "X-BBS-STATUS:0\r\n"
             "NOTE:" +
             std::string(30, 'a') + "; " + std::string(30, 'b') + "; ccccc\r\n \xC3\xBC" +
             "ccc\r\nEND:VCARD\r\n"},
        {"csv in code page 437: the bytes as stored",
         {"--encoding", "cp437", "--fields", "name,city"},
         "name,city\r\nJos\x82 Pe\xA4"
         "a,K\x94ln\r\n" +
             std::string(25, 'N') + "," + std::string(30, 'Y') + "\r\n,\r\nFold Test,\r\n"},
        {"csv: a lone CR is quoted",
         {"--fields", "city"},
         "city\r\n\"Old\rTown\"\r\n",
         "edges.dat"},
        {"jsonl: the unit separator 0x1F is escaped",
         {"--format", "jsonl", "--fields", "comments"},
         "{\"comments\":\"unit\\u001fseparated\"}\n",
         "edges.dat"},
        {"vcard: a semicolon in the family name is escaped; ADR holds only the selected city",
         {"--format", "vcard", "--fields", "city"},
         "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Smith;Jr\r\nN:Smith\\;Jr;Ann;;;\r\n"
         "ADR;TYPE=work:;;;Old\\nTown;;;\r\nEND:VCARD\r\n",
         "edges.dat"},
    };
}

class ExportTest : public ::testing::Test {
  protected:
    // With an empty path, `dir_ / name` would be a name relative to the test program's own
    // directory, and the tests would write and delete files there. The failed assertion in SetUp
    // keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
    }

    // Puts the binary's path in front as argv[0]. With an `out_path` the list goes there and
    // Ran::out stays empty, which is how the tests send standard output to a device or a terminal.
    Ran Export(std::vector<std::string> args, std::string out_path = "",
               const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), EXPORT_BINARY);
        return RunIn(dir_, args, out_path, env);
    }
    // The stream is a temporary that ends with the statement, so the file is flushed and closed
    // before a command started next reads it. An existing file is cut and written over, and a link
    // is followed.
    void Write(const fs::path& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void Write(const fs::path& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // KEMBRILO.DEF: the defaults, changed by `edit`.
    DEFS WriteSettings(const std::function<void(DEFS&)>& edit = {}) {
        // Writes a whole settings record and gives it back. `edit` comes after the user-file
        // directory has been set, so a test may change that as well.
        DEFS d = DefaultDefs();
        // The directory ends in a slash, as the stored form has it. The slot is 64 bytes and
        // SetSlot cuts a longer text without a word, so the scratch path has to stay short.
        SetSlot(d.AllusersDatPath, (dir_ / "bbs").string() + "/");
        // Calling an empty std::function throws, so the default argument needs this check.
        if (edit) edit(d);
        Write("KEMBRILO.DEF", RecordBytes(d));
        return d;
    }
    // Users with the given names and ZIPs.
    void WriteUsers(const fs::path& name,
                    const std::vector<std::pair<std::string, std::string>>& users) {
        // Builds blank records and sets only the name, the ZIP and the city, in the order of the
        // list, which becomes the order in the file.
        std::vector<TUserRec> records;
        for (const auto& [user, zip] : users) {
            TUserRec u = BlankUser();
            SetText(u.UserName, user);
            SetText(u.Zip, zip);
            // The city repeats the name, so a list sorted by one field shows whether the whole
            // record moved with its key or only the key did.
            SetText(u.City, "CITY OF " + user);
            records.push_back(u);
        }
        Write(name, RecordBytes(records));
    }

    // Owns the directory and deletes it with the fixture; `dir_` is just a copy of its path, set
    // in SetUp.
    ScratchDir scratch_{"export"};
    fs::path dir_;
};

} // namespace

// --- the formats ---------------------------------------------------------------

TEST_F(ExportTest, EachFormatWritesTheFixtureByteForByte) {
    Write("users.dat", FormatFixture());
    Write("edges.dat", EdgeFixture());
    for (const FormatCase& c : FormatCases()) {
        SCOPED_TRACE(c.what);
        // The common field list stands first and the row's own arguments after it, so where a row
        // says --fields again the later one counts: the code page row gets a name,city header and
        // not the ten columns.
        std::vector<std::string> args = {c.file, "--fields", kFixtureFields};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = Export(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
        // Standard error has to stay empty as well: the piece of a record at the end of the main
        // fixture is dropped without a message.
        EXPECT_EQ(r.err, "");
    }
}

// --- the fields ----------------------------------------------------------------

TEST_F(ExportTest, DefaultFieldsAreTheStoredSelectionWithoutThePassword) {
    // The four flags are the status (15), the name (2), the ZIP (7) and the password (16). The
    // header must come out as name,zip,status: in index order, with the password dropped although
    // its flag is set.
    WriteSettings([](DEFS& d) {
        for (auto& flag : d.PrintFlags)
            flag.set(kFlagNo);
        // Stored in index order, whatever order a user would name them in.
        for (const int index : {15, 2, 7, 16})
            d.PrintFlags[index].set(kFlagYes);
    });
    TUserRec u = BlankUser();
    SetText(u.UserName, "ANN LEE");
    SetText(u.Zip, "02134");
    SetText(u.Password, "SECRET");
    u.Status.set(7);
    Write("CAPTURED.DAT", RecordBytes(u));

    // The second row shows the other half of the rule: fields named on the command line come in
    // the order given, and the password is written when it is asked for by name.
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "name,zip,status\r\nANN LEE,02134,7\r\n"},
        {{"--fields", "password,name"}, "password,name\r\nSECRET,ANN LEE\r\n"},
    };
    for (const Case& c : cases) {
        const Ran r = Export(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

// With the password as the only flag set, nothing is left once it has been taken out. The run must
// end with the usage status and point to --fields instead of writing a list without columns.
TEST_F(ExportTest, SettingsThatSelectNoFieldAskForFields) {
    WriteSettings([](DEFS& d) {
        for (auto& flag : d.PrintFlags)
            flag.set(kFlagNo);
        d.PrintFlags[16].set(kFlagYes); // the password alone is never a default
    });
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    const Ran r = Export({});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--fields"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// --- the settings --------------------------------------------------------------

TEST_F(ExportTest, SettingsAreReadButNeverCreatedOrChanged) {
    // The password is filled in so that a default list which let it through would show it; the
    // expected row has the name and twelve empty values.
    TUserRec u = BlankUser();
    SetText(u.UserName, "ANN LEE");
    SetText(u.Password, "SECRET");
    Write("CAPTURED.DAT", RecordBytes(u));
    // The defaults select company to fax and comments.
    const std::string defaults_csv =
        "company,title,name,address1,address2,city,state,zip,country,phone,data_phone,fax,"
        "comments\r\n,,ANN LEE,,,,,,,,,,\r\n";

    // Missing: the defaults, and still no file afterwards.
    Ran r = Export({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, defaults_csv);
    EXPECT_FALSE(fs::exists(dir_ / "KEMBRILO.DEF"));

    // Present: used, and left byte for byte and time for time.
    WriteSettings([](DEFS& d) { d.PrintFlags[0].set(kFlagNo); });
    // Contents and time stamp are both kept, because a file written back with the same bytes would
    // pass a comparison of the contents alone.
    const std::string stored = Slurp(dir_ / "KEMBRILO.DEF");
    const auto stamp = fs::last_write_time(dir_ / "KEMBRILO.DEF");
    r = Export({"--home", dir_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The stored record switches off field 0, the company, so the header now begins with the
    // second field. That shows the file was used and not the defaults.
    EXPECT_EQ(r.out.substr(0, 6), "title,");
    EXPECT_EQ(Slurp(dir_ / "KEMBRILO.DEF"), stored);
    EXPECT_EQ(fs::last_write_time(dir_ / "KEMBRILO.DEF"), stamp);

    // Unreadable: the defaults, with a word on standard error.
    fs::remove(dir_ / "KEMBRILO.DEF");
    // A directory under the settings' name is there but cannot be read as a file. It works for
    // root too, whom a missing read permission would not stop.
    fs::create_directory(dir_ / "KEMBRILO.DEF");
    r = Export({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, defaults_csv);
    EXPECT_NE(r.err.find("KEMBRILO.DEF"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("default settings"), std::string::npos) << r.err;
}

// The home: --home, else KEMBRILO_HOME, else the current directory; each
// holds a CAPTURED.DAT of its own user.
TEST_F(ExportTest, HomeIsTheOptionElseTheVariableElseTheCurrentDirectory) {
    // create_directory makes one level only, so `bs` has to be there before `bs/home` can be made
    // inside it.
    fs::create_directory(dir_ / "bs");
    // On Linux a backslash is an ordinary character in a name, so the last two are different
    // directories. Both exist and name their own user: if the backslash were turned into a slash,
    // the run would still succeed, but with the user of the wrong directory.
    for (const char* home : {"x", "y", "bs\\home", "bs/home"}) {
        fs::create_directory(dir_ / home);
        WriteUsers(fs::path(home) / "CAPTURED.DAT", {{std::string("USER OF ") + home, ""}});
    }
    WriteUsers("CAPTURED.DAT", {{"USER OF CWD", ""}});
    // The variable holds an absolute path while the option is given as a relative one, so both
    // kinds are covered. An empty option still counts as given: it means the current directory and
    // does not fall back to the variable.
    const std::string x = "KEMBRILO_HOME=" + (dir_ / "x").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string user;
    } cases[] = {
        {"neither", {}, {}, "USER OF CWD"},
        {"the variable", {}, {x}, "USER OF x"},
        {"the option", {"--home", "y"}, {}, "USER OF y"},
        {"the option over the variable", {"--home", "y"}, {x}, "USER OF y"},
        {"an empty option over the variable", {"--home", ""}, {x}, "USER OF CWD"},
        // Names of the system, used as written.
        {"a home with a backslash", {"--home", "bs\\home"}, {}, "USER OF bs\\home"},
        {"a file with a backslash", {"bs\\home/CAPTURED.DAT"}, {}, "USER OF bs\\home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fields", "name"});
        const Ran r = Export(args, "", c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "name\r\n" + c.user + "\r\n");
    }
}

// --- the sort orders -----------------------------------------------------------

TEST_F(ExportTest, SortByZipIsBulkMailOrderAndStable) {
    // The names say what each ZIP is there for. Real ZIP codes come first by number, a bare 02134
    // before any plus-four, and 02134 0003 with a space in its place among those with a hyphen.
    // Values that are no ZIP code follow in text order (0213, ABCDE, K1A 0B1), and the empty ones
    // close the list. Within one ZIP the name decides, so ZED comes after both AMYs although it
    // stands before them in the file.
    WriteUsers("CAPTURED.DAT", {
                                   {"NON NUMERIC B", "K1A 0B1"},
                                   {"ZED", "02134-0002"},
                                   {"EMPTY", ""},
                                   {"AMY", "02134-0002"},
                                   {"FIVE ONLY", "02134"},
                                   {"NINE", "90210"},
                                   {"NON NUMERIC A", "ABCDE"},
                                   {"FOUR DIGITS", "0213"},
                                   {"amy", "02134-0002"},
                                   {"PLUS FOUR FIRST", "02134-0001"},
                                   {"SPACED", "02134 0003"},
                                   {"LATER EMPTY", ""},
                               });
    // The city is listed too, so that a row put together from one record's key and another's
    // fields would be seen.
    const Ran r = Export({"--sort", "zip", "--fields", "name,zip,city"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Same ZIP and name (AMY, amy, folded alike) keep their file order.
    EXPECT_EQ(r.out, "name,zip,city\r\n"
                     "FIVE ONLY,02134,CITY OF FIVE ONLY\r\n"
                     "PLUS FOUR FIRST,02134-0001,CITY OF PLUS FOUR FIRST\r\n"
                     "AMY,02134-0002,CITY OF AMY\r\n"
                     "amy,02134-0002,CITY OF amy\r\n"
                     "ZED,02134-0002,CITY OF ZED\r\n"
                     "SPACED,02134 0003,CITY OF SPACED\r\n"
                     "NINE,90210,CITY OF NINE\r\n"
                     "FOUR DIGITS,0213,CITY OF FOUR DIGITS\r\n"
                     "NON NUMERIC A,ABCDE,CITY OF NON NUMERIC A\r\n"
                     "NON NUMERIC B,K1A 0B1,CITY OF NON NUMERIC B\r\n"
                     "EMPTY,,CITY OF EMPTY\r\n"
                     "LATER EMPTY,,CITY OF LATER EMPTY\r\n");
}

// All 40 records have one ZIP and names that differ in capitals only, so both orders must give
// back the file as it was written.
TEST_F(ExportTest, ManyEqualKeysKeepTheirFileOrder) {
    // More equal keys than a sort handles by insertion: the names fold alike
    // but show their place in the file.
    std::vector<std::pair<std::string, std::string>> users;
    std::string expected_zip = "name\r\n", expected_name = "name\r\n";
    for (int i = 0; i < 40; ++i) {
        // The bits of `i` choose which letters become capitals: 5 has bits 0 and 2 set and gives
        // "PaT lee". Subtracting 32 turns a small ASCII letter into its capital; the space at
        // index 3 is passed over, since the same step would make it a control byte.
        std::string name = "pat lee";
        for (std::size_t bit = 0; bit < name.size(); ++bit)
            if ((i >> bit) & 1 && name[bit] != ' ') name[bit] = static_cast<char>(name[bit] - 32);
        users.push_back({name, "55555"});
        expected_zip += name + "\r\n";
    }
    // One expected text serves both orders: with equal keys there is nothing to sort by except the
    // place in the file.
    expected_name = expected_zip;
    WriteUsers("CAPTURED.DAT", users);
    for (const auto& [order, expected] :
         {std::pair{"zip", expected_zip}, std::pair{"name", expected_name}}) {
        SCOPED_TRACE(order);
        const Ran r = Export({"--sort", order, "--fields", "name"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
}

// The ZIPs only mark the records. The empty name comes first; a single word such as MARY counts as
// the family name and stands between ADAMS and SMITH. The two ADAM SMITHs are equal once case is
// ignored and keep their file order, before john smith, and SMITHERS follows SMITH because the
// shorter word comes first.
TEST_F(ExportTest, SortByNameIsByFamilyNameThenWholeNameIgnoringCase) {
    WriteUsers("CAPTURED.DAT", {
                                   {"john smith", "1"},
                                   {"Zed Adams", "2"},
                                   {"ADAM SMITH", "3"},
                                   {"MARY", "4"},
                                   {"", "5"},
                                   {"Adam Smith", "6"},
                                   {"AL SMITHERS", "7"},
                               });
    const Ran r = Export({"--sort", "name", "--fields", "name,zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "name,zip\r\n,5\r\nZed Adams,2\r\nMARY,4\r\nADAM SMITH,3\r\nAdam Smith,6\r\n"
                     "john smith,1\r\nAL SMITHERS,7\r\n");
}

// --- the exit codes ------------------------------------------------------------

TEST_F(ExportTest, EveryFailureHasItsExitCodeAndALineNamingIt) {
    // One blank record is enough, as most rows fail before a list is made. The table pins the
    // codes that a script may depend on: 2 for a wrong command line, 50 for an input that cannot
    // be opened, 60 for one that cannot be read, and 70 for output that cannot be written.
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err_part; // "" for none: nothing on standard error
        // Found in standard output; an empty part is found in any text, so the failing rows rely
        // on the check below that their output is empty.
        std::string out_part;
    };
    const Case cases[] = {
        {"help", {"--help"}, 0, "", "Usage: kembrilo-export"},
        {"version", {"--version"}, 0, "", "kembrilo-export 1"},
        {"short help", {"-h"}, 0, "", "Usage: kembrilo-export"},
        {"short version", {"-V"}, 0, "", "kembrilo-export 1"},
        {"unknown option", {"--colour"}, 2, "'--colour'", ""},
        {"unknown field", {"--fields", "name,shoe_size"}, 2, "'shoe_size'", ""},
        {"empty field name", {"--fields", "name,"}, 2, "unknown field ''", ""},
        {"a field named twice", {"--fields", "zip,name,zip"}, 2, "'zip' named twice", ""},
        {"unknown format", {"--format", "xml"}, 2, "'xml'", ""},
        {"unknown sort", {"--sort", "age"}, 2, "'age'", ""},
        {"unknown encoding", {"--encoding", "latin1"}, 2, "'latin1'", ""},
        {"code page 437 in JSON Lines, before the input is opened",
         {"nothing.dat", "--format", "jsonl", "--encoding", "cp437", "-o", "out.jsonl"},
         2,
         "jsonl is always UTF-8",
         ""},
        {"code page 437 in a vCard",
         {"--encoding", "cp437", "--format", "vcard"},
         2,
         "vcard is always UTF-8",
         ""},
        {"safe cells in a vCard", {"--format", "vcard", "--safe-cells"}, 2, "--safe-cells", ""},
        {"option without its value", {"--format"}, 2, "'--format' needs a value", ""},
        {"two files", {"a.dat", "b.dat"}, 2, "'b.dat'", ""},
        {"a file with --search", {"--search", "a.dat"}, 2, "--search", ""},
        {"missing file", {"nothing.dat"}, 50, "nothing.dat: No such file", ""},
        {"no captured file", {"--home", "sub"}, 50, "sub/CAPTURED.DAT", ""},
        {"no user file", {"--search", "--home", "sub"}, 50, "ALLUSERS.DAT", ""},
        {"no home", {"--home", "none"}, 50, "the home directory none: No such file", ""},
        {"a home that is a file",
         {"--home", "CAPTURED.DAT"},
         50,
         "the home directory CAPTURED.DAT: Not a directory",
         ""},
        {"a read error", {"/proc/self/mem"}, 60, "cannot read /proc/self/mem", ""},
        {"no room for the output", {"-o", "missing/dir/out.csv"}, 70, "missing/dir/out.csv", ""},
        {"output over the input", {"-o", "CAPTURED.DAT"}, 2, "would replace CAPTURED.DAT", ""},
        {"output over the settings", {"-o", "KEMBRILO.DEF"}, 2, "would replace KEMBRILO.DEF", ""},
    };
    // An existing but empty home, so that the two rows which use it fail on the missing file
    // inside and not on the directory.
    fs::create_directory(dir_ / "sub");
    // The settings and the captured file must exist for the rows that name them as the output.
    // Their contents are kept and compared after the loop, as a refusal that came after the file
    // had been cut would be no help.
    WriteSettings();
    const std::string settings = Slurp(dir_ / "KEMBRILO.DEF");
    const std::string captured = Slurp(dir_ / "CAPTURED.DAT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran r = Export(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err_part.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        }
        if (c.status != 0) {
            // rfind with position 0 looks only at the start of the text, so this asks whether the
            // message begins with the program's name.
            EXPECT_EQ(r.err.rfind("kembrilo-export: ", 0), 0u) << r.err;
            EXPECT_EQ(r.out, "");
        }
        EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    }
    EXPECT_EQ(Slurp(dir_ / "KEMBRILO.DEF"), settings);
    EXPECT_EQ(Slurp(dir_ / "CAPTURED.DAT"), captured);
    // The row with JSON Lines in code page 437 names an input that does not exist and an output.
    // It must be refused for the encoding alone, with no output file made on the way.
    EXPECT_FALSE(fs::exists(dir_ / "out.jsonl"));
    // A full standard output.
    const Ran full = Export({}, "/dev/full");
    // /dev/full opens without trouble and fails each write with "no space left", so the status
    // shows that a failed write to standard output is noticed, and not just a failed open.
    EXPECT_EQ(full.status, 70);
    EXPECT_NE(full.err.find("standard output: No space left"), std::string::npos) << full.err;
}

// An option that shapes one kind of output is refused with any other format,
// by its name and the format's, rather than ignored.
TEST_F(ExportTest, AnOptionForAnotherFormatIsRefused) {
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    // `option` and `format` are the two names that the message must hold. The rows without
    // --format expect csv, the default, and the options stand before --format in some rows and
    // after it in others, so the check cannot depend on their order.
    const struct {
        std::vector<std::string> args;
        const char* option;
        const char* format;
    } cases[] = {
        {{"--start", "3"}, "--start", "csv"},
        {{"--sheet", "5160", "--format", "tsv"}, "--sheet", "tsv"},
        {{"--format", "envelopes", "--sheet", "5161"}, "--sheet", "envelopes"},
        {{"--format", "envelopes", "--start", "2"}, "--start", "envelopes"},
        {{"--include-incomplete", "--format", "jsonl"}, "--include-incomplete", "jsonl"},
        {{"--font", "DejaVu Serif", "--format", "xlsx"}, "--font", "xlsx"},
        {{"--home-country", "DE"}, "--home-country", "csv"},
        {{"--format", "labels", "--envelope", "DL"}, "--envelope", "labels"},
        {{"--no-return-address", "--format", "vcard"}, "--no-return-address", "vcard"},
        {{"--format", "xlsx", "--safe-cells"}, "--safe-cells", "xlsx"},
        {{"--format", "labels", "--safe-cells"}, "--safe-cells", "labels"},
        {{"--format", "labels", "--fields", "name"}, "--fields", "labels"},
        {{"--format", "xlsx", "--print", "Prn1"}, "--print", "xlsx"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // An output is named in each run, and the check below that it does not exist shows that
        // the refusal comes before the file is made. The --print row therefore has both --print
        // and -o, and must still be refused for its format first.
        args.insert(args.end(), {"-o", "out"});
        SCOPED_TRACE(c.option + std::string(" with ") + c.format);
        const Ran r = Export(args);
        EXPECT_EQ(r.status, 2);
        // The newline belongs to the compared text, so the line has to end right after the
        // format's name.
        EXPECT_EQ(r.err.rfind(std::string("kembrilo-export: ") + c.option +
                                  " does not apply to --format " + c.format + "\n",
                              0),
                  0u)
            << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
    // CSV may go to a print queue, so here it is the two destinations together that are refused,
    // and after that an encoding which the queue cannot take.
    const Ran both = Export({"--print", "Prn1", "-o", "out"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--print and --output"), std::string::npos) << both.err;
    const Ran cp437 = Export({"--print", "Prn1", "--encoding", "cp437"});
    EXPECT_EQ(cp437.status, 2);
    EXPECT_NE(cp437.err.find("--encoding cp437 cannot go to --print"), std::string::npos)
        << cp437.err;
}

// --- the output file -----------------------------------------------------------

// What stands at the name of the settings or the input is said as it is: a
// FIFO or a device, a settings file that is not one whole record (whose
// bytes are used all the same), and stored text with control bytes shown,
// never given to the terminal.
TEST_F(ExportTest, WhatStandsAtAFilesNameIsSaidAsItIs) {
    const std::vector<uint8_t> settings = RecordBytes(DefaultDefs());
    // Cuts the record to `n` bytes or fills it up with zeros. At 100 bytes nothing is left of the
    // print flags, which start at byte 820; they are read as zeros, so no field is selected and
    // that row ends with status 2. The other wrong lengths are run with --fields and succeed.
    const auto cut = [&](std::size_t n) {
        std::vector<uint8_t> bytes = settings;
        bytes.resize(n);
        return bytes;
    };
    // `plant` runs after a whole settings record and a captured file have been put in place, so
    // each row changes just what it is about.
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err_parts; // each found on standard error
    };
    const Case cases[] = {
        {"a settings file cut short, selecting no fields then",
         [&] { Write("KEMBRILO.DEF", cut(100)); },
         {},
         2,
         {"kembrilo-export: KEMBRILO.DEF is 100 bytes, not 1141\n", "select no fields"}},
        {"a settings file with more after its record",
         [&] { Write("KEMBRILO.DEF", cut(1200)); },
         {"--fields", "name"},
         0,
         {"kembrilo-export: KEMBRILO.DEF is 1200 bytes, not 1141\n"}},
        {"an empty settings file",
         [&] { Write("KEMBRILO.DEF", cut(0)); },
         {"--fields", "name"},
         0,
         {"KEMBRILO.DEF is 0 bytes, not 1141"}},
        {"a FIFO as the settings",
         [&] {
             // mkfifo fails when the name is taken, so the regular file has to go first. Opening a
             // FIFO for reading normally waits for a writer, and none comes here, so it is part of
             // the check that the run ends at all.
             fs::remove(dir_ / "KEMBRILO.DEF");
             ASSERT_EQ(::mkfifo((dir_ / "KEMBRILO.DEF").c_str(), 0600), 0);
         },
         {"--fields", "name"},
         0,
         {"KEMBRILO.DEF: a FIFO, not a regular file; using the default settings"}},
        {"a FIFO as the captured file",
         [&] {
             fs::remove(dir_ / "CAPTURED.DAT");
             ASSERT_EQ(::mkfifo((dir_ / "CAPTURED.DAT").c_str(), 0600), 0);
         },
         {},
         50,
         {"cannot open CAPTURED.DAT: a FIFO, not a regular file"}},
        {"a device as the captured file",
         [&] {
             // The null device reads as an empty file. If it were accepted, the run would succeed
             // with a list of no records instead of saying that the captured file is none.
             fs::remove(dir_ / "CAPTURED.DAT");
             fs::create_symlink("/dev/null", dir_ / "CAPTURED.DAT");
         },
         {},
         50,
         {"cannot open CAPTURED.DAT: a character device, not a regular file"}},
        {"escape sequences in the stored user-file directory",
         [&] {
             // The stored directory holds an escape sequence for a window title and one that
             // clears the screen. The message has to show ESC as ^[ and BEL as ^G.
             DEFS d = DefaultDefs();
             SetSlot(d.AllusersDatPath, "/x\x1b]0;PWNED\x07\x1b[2J/");
             Write("KEMBRILO.DEF", RecordBytes(d));
         },
         {"--search"},
         50,
         {"cannot open /x^[]0;PWNED^G^[[2J/ALLUSERS.DAT: No such file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both names are removed before they are written again: Write would wait for a reader on a
        // FIFO left by an earlier row, and would write through a link.
        for (const char* name : {"KEMBRILO.DEF", "CAPTURED.DAT"})
            fs::remove(dir_ / name);
        Write("KEMBRILO.DEF", settings);
        WriteUsers("CAPTURED.DAT", {{"ADA", "12345"}});
        c.plant();
        const Ran r = Export(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& part : c.err_parts)
            EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        // Asked of all rows: no message may hold a raw ESC byte, whatever name it quotes.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
    // A whole record says nothing.
    fs::remove(dir_ / "KEMBRILO.DEF");
    Write("KEMBRILO.DEF", settings);
    EXPECT_EQ(Export({}).err, "");
}

TEST_F(ExportTest, OutputFileIsOwnerOnlyAndHoldsWhatStandardOutputGets) {
    Write("users.dat", FormatFixture());
    // The same export to standard output is the model for the file's contents, so no expected text
    // is repeated here.
    const Ran piped = Export({"users.dat", "--format", "jsonl"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    ::umask(0);
    // Written while the umask is 0, which the started program inherits: the mode 0600 found later
    // can then come from the exporter alone and not from a mask that happened to be strict.
    Write("out.jsonl", std::string("old contents"));
    fs::permissions(dir_ / "out.jsonl", fs::perms(0644));
    const Ran r = Export({"users.dat", "--format", "jsonl", "-o", "out.jsonl"});
    ::umask(022);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Slurp(dir_ / "out.jsonl"), piped.out);
    // The old file had mode 0644. Finding 0600 shows that the list did not simply go into the old
    // file with its old mode.
    EXPECT_EQ(fs::status(dir_ / "out.jsonl").permissions(), fs::perms(0600));
    // Nothing else is left in the directory.
    std::vector<std::string> names;
    // A temporary file left behind would appear in this listing. The order in which a directory
    // gives its names is not fixed, hence the sort.
    for (const auto& e : fs::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.jsonl", "users.dat"}));
}

TEST_F(ExportTest, OutputThroughAPlantedLinkLeavesItsTargetAlone) {
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    Write("victim", std::string("precious"));
    fs::permissions(dir_ / "victim", fs::perms(0644));
    // `target` is absolute, so the link leads to the same place wherever it is followed from.
    struct Case {
        const char* what;
        std::string target;
    };
    const Case cases[] = {{"link to a file", (dir_ / "victim").string()},
                          {"dangling link", (dir_ / "would-be-created").string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // fs::remove takes away the link itself and not what it points to. Here it clears the
        // output of the round before.
        fs::remove(dir_ / "out.csv");
        fs::create_symlink(c.target, dir_ / "out.csv");
        const Ran r = Export({"-o", "out.csv", "--fields", "name"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(dir_ / "out.csv"));
        // One blank record with one field gives the header and an empty line. The list stands
        // under the name where the link was, and the link's target keeps its text and its mode.
        EXPECT_EQ(Slurp(dir_ / "out.csv"), "name\r\n\r\n");
        EXPECT_EQ(Slurp(dir_ / "victim"), "precious");
        EXPECT_EQ(fs::status(dir_ / "victim").permissions(), fs::perms(0644));
        EXPECT_FALSE(fs::exists(dir_ / "would-be-created"));
    }
}

TEST_F(ExportTest, AnOutputThatFailsHalfWayLeavesTheOldFileAndNoPiece) {
    // 2000 records give some 30 kB of CSV; the file size limit (ulimit -f, in
    // blocks of 512 bytes here) stops it after 1 kB. SIGXFSZ, whether the
    // caller ignores it or not, never ends the command: the write fails
    // (EFBIG) and is reported.
    std::vector<TUserRec> users(2000, BlankUser());
    for (auto& u : users)
        SetText(u.UserName, "A USER WITH A LONG NAME");
    Write("CAPTURED.DAT", RecordBytes(users));
    Write("out.csv", std::string("old list"));
    // `traps` is a piece of shell that runs before the command. A signal the shell ignores stays
    // ignored across exec, while the default is passed on as the default, so the first two rows
    // start the exporter in both states.
    struct Case {
        const char* what;
        std::string traps;
        std::string output; // -o; empty: standard output into a file
        std::string err_part;
    };
    const Case cases[] = {
        {"-o, SIGXFSZ ignored by the caller", "trap '' XFSZ; ", "out.csv", "cannot write out.csv"},
        {"-o, SIGXFSZ at its default", "", "out.csv", "cannot write out.csv"},
        {"standard output", "", "", "cannot write standard output: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script ends in exec, so the shell is replaced and the exporter's own exit status
        // comes back. Core files are switched off because the default action of SIGXFSZ would
        // write one, which the listing below would find.
        const std::string script = c.traps + "ulimit -c 0; ulimit -f 2; exec '" +
                                   std::string(EXPORT_BINARY) + "'" +
                                   (c.output.empty() ? " > piped.csv" : " -o " + c.output);
        const Ran r = RunIn(dir_, {"/bin/sh", "-c", script});
        EXPECT_EQ(r.status, 70) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(Slurp(dir_ / "out.csv"), "old list");
        // Only the row for standard output makes this file; for the others fs::remove finds
        // nothing, which is no error.
        fs::remove(dir_ / "piped.csv");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"CAPTURED.DAT", "out.csv"}));
    }
}

// --- what -o leads to ------------------------------------------------------------

namespace {

// What a directory holds, recursively, without following links: every name
// with its kind, mode, owner, inode and device number.
std::vector<std::string> NodeSnapshot(const fs::path& dir) {
    // Two snapshots are compared before and after a run. A node that was replaced by a new one of
    // the same name and mode still shows by its inode. Sizes, times and contents are left out, so
    // writing into a node does not count as a change.
    std::vector<std::string> nodes;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // The device number tells one device node from another. Names are taken relative to `dir`,
        // which keeps the lines short when a comparison fails.
        nodes.push_back(e.path().lexically_relative(dir).string() + " mode " +
                        std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + " ino " +
                        std::to_string(st.st_ino) + " rdev " + std::to_string(st.st_rdev));
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// Everything a non-blocking descriptor holds now.
std::string Drain(int fd) {
    // Called after the writer has ended. Both ways of finding nothing more end it: 0 when no
    // writer is left, and an error when the descriptor is merely empty. On a blocking descriptor
    // the second case would wait without end.
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// A Unix socket listening at `path` that anyone may connect to, or -1.
int ListenAt(const fs::path& path) {
    // bind makes the node in the directory, so `path` must not exist yet. The caller closes the
    // descriptor; the node stays until the scratch directory is removed.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address has room for a fixed number of bytes including the NUL, so a path as long as the
    // array is already too long.
    if (path.string().size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    // Non-blocking, so that accept4 after a run which never connected returns an error at once
    // instead of waiting for a client.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        ::close(listener);
        return -1;
    }
    // Connecting to a Unix socket needs write permission on its node, and the umask has taken that
    // from other users when bind made it.
    fs::permissions(path, fs::perms(0666));
    return listener;
}

} // namespace

TEST_F(ExportTest, AnOutputPathIsWrittenByWhatItLeadsTo) {
    // The rows are run twice, as root and as a user without rights, and setpriv can only change
    // the user when it is started by root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes and to be nobody";
    // A directory that anyone may change (not sticky), as a careless board
    // directory is: a replace by rename would succeed for every user.
    fs::permissions(dir_, fs::perms(0777));
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    fs::permissions(dir_ / "CAPTURED.DAT", fs::perms(0644));
    // The list of one blank record with the name alone: the header and an empty line.
    const std::string list = "name\r\n\r\n";
    // Major 1, minor 3 is the null device on Linux, so the first node takes the list and drops it.
    // The test makes nodes of its own in the scratch directory, so the system's /dev is not at
    // stake if an output were replaced by a file.
    ASSERT_EQ(::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((dir_ / "block").c_str(), S_IFBLK | 0666, makedev(0, 0)), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((dir_ / "root-fifo").c_str(), 0600), 0);
    // mkfifo and mknod take the umask off the mode they are given, so the wish for 0666 has to be
    // repeated here. The FIFO that only root may write keeps its 0600.
    for (const char* node : {"null", "block", "fifo"})
        fs::permissions(dir_ / node, fs::perms(0666)); // past the umask
    fs::create_directory(dir_ / "dir");
    fs::permissions(dir_ / "dir", fs::perms(0777));
    const int listener = ListenAt(dir_ / "socket");
    ASSERT_GE(listener, 0);
    // The targets are relative names, found from the directory the link stands in. Root makes the
    // links and owns them.
    for (const char* node : {"null", "fifo", "socket", "dir"})
        fs::create_symlink(node, dir_ / (std::string("link-to-") + node));

    // Says where the list must arrive, and so where the test looks for it after the run. None
    // stands for outputs that have nothing to read back, such as the null device or a refused
    // directory.
    enum class Reader { None, Fifo, RootFifo, Socket, Stdout };
    // The two statuses differ in one row only, the FIFO with mode 0600, which root may write and
    // nobody may not.
    struct Case {
        const char* what;
        std::string path;
        Reader reader;
        int status_root, status_nobody;
        std::string err_part; // of a refusal
    };
    const Case cases[] = {
        {"a character device", "null", Reader::None, 0, 0, ""},
        {"a link to a character device", "link-to-null", Reader::None, 0, 0, ""},
        {"a FIFO with a reader", "fifo", Reader::Fifo, 0, 0, ""},
        {"a link to a FIFO", "link-to-fifo", Reader::Fifo, 0, 0, ""},
        {"a FIFO only root may write", "root-fifo", Reader::RootFifo, 0, 70,
         "cannot write root-fifo: Permission denied"},
        {"a socket", "socket", Reader::Socket, 0, 0, ""},
        {"a link to a socket", "link-to-socket", Reader::Socket, 0, 0, ""},
        {"a directory", "dir", Reader::None, 70, 70, "cannot write dir: Is a directory"},
        {"a link to a directory", "link-to-dir", Reader::None, 70, 70,
         "cannot write link-to-dir: Is a directory"},
        {"a block device", "block", Reader::None, 70, 70,
         "cannot write block: not a file, a FIFO, a socket or a character device"},
        {"-", "-", Reader::Stdout, 0, 0, ""},
    };
    // Taken once all nodes and links are there; each round must leave exactly this picture.
    const std::vector<std::string> before = NodeSnapshot(dir_);
    // Standard output is caught outside the directory, as the file would otherwise appear in the
    // snapshot. The process id keeps test programs that run side by side from sharing the name.
    const fs::path stdout_path =
        fs::temp_directory_path() / ("kembrilo-export-stdout-" + std::to_string(::getpid()));
    for (const bool as_nobody : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (as_nobody ? " as nobody" : " as root"));
            const int expected = as_nobody ? c.status_nobody : c.status_root;
            // The reader is opened before the run starts, without blocking, so a writer finds one
            // at once. The short list fits into the FIFO's buffer and stays there while this
            // descriptor is open, so it can be read after the run.
            int fifo = -1;
            if (c.reader == Reader::Fifo || c.reader == Reader::RootFifo)
                fifo = ::open((dir_ / c.path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::vector<std::string> argv;
            // Both ids change and the extra groups are dropped; with root's groups kept, a group
            // permission could let the run through.
            if (as_nobody)
                argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            argv.insert(argv.end(), {EXPORT_BINARY, "--fields", "name", "-o", c.path});
            const Ran r = RunIn(dir_, argv, stdout_path.string());
            const std::string piped = Slurp(stdout_path);
            fs::remove(stdout_path);
            EXPECT_EQ(r.status, expected) << r.err;
            std::string got;
            if (fifo >= 0) {
                got = Drain(fifo);
                ::close(fifo);
            } else if (c.reader == Reader::Socket) {
                // The connection waits in the listener's queue, and the bytes sent stay readable
                // after the sender has closed, so accepting after the run loses nothing.
                const int peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (peer >= 0) {
                    got = Drain(peer);
                    ::close(peer);
                }
            } else if (c.reader == Reader::Stdout) {
                got = piped;
            }
            if (c.reader != Reader::None) {
                EXPECT_EQ(got, expected == 0 ? list : "");
            }
            // Whatever the output path was, nothing may appear on standard output instead, not
            // even when the path is refused. The name - is the one case where the list belongs
            // there.
            if (c.reader != Reader::Stdout) {
                EXPECT_EQ(piped, "");
            }
            if (expected != 0) {
                EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
            }
            // Nothing made, replaced or changed: not the node, not its mode.
            EXPECT_EQ(NodeSnapshot(dir_), before);
        }
    }
    ::close(listener);
}

// --- names ----------------------------------------------------------------------

// The names as people write them: the vCard N (family;given;additional;
// prefixes;suffixes) of each, and the order --sort name gives them.
TEST_F(ExportTest, NamesSplitAsPeopleWriteThem) {
    // Left the name as stored, right the value after "N:". Suffixes are recognised with and
    // without a comma and a full stop, and keep the spelling they came in; small letters and the
    // inner double space do not confuse the split.
    const std::pair<std::string, std::string> cases[] = {
        {"JOHN SMITH", "SMITH;JOHN;;;"},
        {"SMITH, JOHN", "SMITH;JOHN;;;"},
        {"JOHN SMITH JR", "SMITH;JOHN;;;JR"},
        {"JOHN SMITH, JR.", "SMITH;JOHN;;;JR."},
        {"SMITH, JOHN, SR", "SMITH;JOHN;;;SR"},
        {"SMITH JR, JOHN", "SMITH;JOHN;;;JR"},
        {"HENRY FORD II", "FORD;HENRY;;;II"},
        {"MARTIN LUTHER KING III", "KING;MARTIN LUTHER;;;III"},
        {"mary ann  o'neil iv", "o'neil;mary ann;;;iv"},
        {"LUDWIG VAN BEETHOVEN", "VAN BEETHOVEN;LUDWIG;;;"},
        {"MARIA DE LA CRUZ", "DE LA CRUZ;MARIA;;;"},
        {"URSULA VON DER LEYEN", "VON DER LEYEN;URSULA;;;"},
        {"JOHN ST. JAMES", "ST. JAMES;JOHN;;;"},
        {"van halen, eddie", "van halen;eddie;;;"},
        {"DEL SHANNON", "SHANNON;DEL;;;"}, // the first word is a given name
        {"CHER", "CHER;;;;"},
        {"V", "V;;;;"}, // a single word is the family name, even a suffix
    };
    std::vector<std::pair<std::string, std::string>> users;
    for (const auto& [name, n] : cases)
        users.push_back({name, ""});
    WriteUsers("CAPTURED.DAT", users);

    const Ran cards = Export({"--format", "vcard", "--fields", "name"});
    ASSERT_EQ(cards.status, 0) << cards.err;
    std::vector<std::string> got;
    // The line break in front is part of what is looked for, or "N:" would also be found inside
    // "FN:". The four characters CR, LF, N and the colon are skipped by the + 4. None of these
    // lines is long enough to be folded.
    for (std::size_t at = cards.out.find("\r\nN:"); at != std::string::npos;
         at = cards.out.find("\r\nN:", at + 1))
        got.push_back(cards.out.substr(at + 4, cards.out.find("\r\n", at + 4) - at - 4));
    // The cards are matched to the table by position, so a card without an N line would shift all
    // that follow; the assertion stops the test before that.
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].second) << cases[i].first;

    // Family name, then given names, then the whole name, ignoring case; a
    // particle is part of the family name and sorts with it.
    const Ran sorted = Export({"--sort", "name", "--fields", "name"});
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    // Six names come down to SMITH with JOHN, and the whole text decides among them: "JOHN SMITH"
    // before the longer "JOHN SMITH JR", which comes before "JOHN SMITH, JR." because a space
    // sorts before a comma. The quotes in the list are CSV's, for names with a comma.
    EXPECT_EQ(sorted.out, "name\r\n"
                          "CHER\r\n"
                          "MARIA DE LA CRUZ\r\n"
                          "HENRY FORD II\r\n"
                          "MARTIN LUTHER KING III\r\n"
                          "mary ann  o'neil iv\r\n"
                          "DEL SHANNON\r\n"
                          "JOHN SMITH\r\n"
                          "JOHN SMITH JR\r\n"
                          "\"JOHN SMITH, JR.\"\r\n"
                          "\"SMITH JR, JOHN\"\r\n"
                          "\"SMITH, JOHN\"\r\n"
                          "\"SMITH, JOHN, SR\"\r\n"
                          "JOHN ST. JAMES\r\n"
                          "V\r\n"
                          "LUDWIG VAN BEETHOVEN\r\n"
                          "\"van halen, eddie\"\r\n"
                          "URSULA VON DER LEYEN\r\n");
}

// The cards as an address book reads them: python3-vobject takes every card
// back with its name parts, its escaped and folded values, and no control
// character.
TEST_F(ExportTest, AVCardParserReadsTheCardsBack) {
    // One record for escaping, one for folding and one for control characters. An independent
    // parser reads them, so a mistake shared by the exporter and the hand-written texts above
    // would still be found.
    std::vector<TUserRec> users(3, BlankUser());
    SetText(users[0].UserName, "JOHN SMITH, JR.");
    SetText(users[0].Company, "ACME; Widgets, Inc. \\ Co");
    SetText(users[0].Address1, "12 M\x81hle St\r\nApt 3");
    SetText(users[0].City, "K\x94ln");
    SetText(users[1].UserName, "MARIA DE LA CRUZ");
    // Each comment is 29 letters and an ü: 30 bytes as stored but 31 octets in UTF-8. With "NOTE:"
    // and the four separators that makes 168 octets, so the parser has folded lines to join again.
    for (int i = 0; i < 5; ++i)
        SetText(users[1].Comment[i], std::string(29, static_cast<char>('a' + i)) + "\x81");
    // ESC, BEL and DEL in the stored values must reach the parser as spaces, since a vCard may not
    // hold them.
    SetText(users[2].UserName, "EVE\x1B[2J\x7F");
    SetText(users[2].City, "BELL\x07TOWN\x7F");
    Write("CAPTURED.DAT", RecordBytes(users));
    const Ran r = Export({"--format", "vcard", "--fields", "name,company,address1,city,comments",
                          "-o", "users.vcf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // repr shows line breaks and backslashes as escapes, so an unescaped value can be compared on
    // one line. NOTE, ORG and ADR are printed only where the card has them, so the output also
    // shows which lines were left out.
    const std::string script =
        "import sys, vobject\n"
        "for card in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
        "    n = card.n.value\n"
        "    print('FN', repr(card.fn.value))\n"
        "    print('N', repr((n.family, n.given, n.suffix)))\n"
        "    for key in ('org', 'note'):\n"
        "        if key in card.contents:\n"
        "            print(key.upper(), repr(card.contents[key][0].value))\n"
        "    if 'adr' in card.contents:\n"
        "        a = card.adr.value\n"
        "        print('ADR', repr((a.street, a.city)))\n";
    Write("read.py", script);
    const Ran parsed = RunIn(dir_, {"/usr/bin/python3", "read.py", "users.vcf"});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    // The five comments as Python should give them back: joined with "; ", the folds gone, and the
    // ü in UTF-8.
    std::string comments;
    for (int i = 0; i < 5; ++i)
        comments += (i > 0 ? "; " : "") + std::string(29, static_cast<char>('a' + i)) + "\xC3\xBC";
    // The organisation comes back as a list with one part, which shows that its semicolon was
    // escaped and not taken for a separator. The four backslashes in the source are two in the
    // output, which is how repr writes a single one.
    EXPECT_EQ(parsed.out, "FN 'JOHN SMITH, JR.'\n"
                          "N ('SMITH', 'JOHN', 'JR.')\n"
                          "ORG ['ACME; Widgets, Inc. \\\\ Co']\n"
                          "ADR ('12 M\xC3\xBChle St\\nApt 3', 'K\xC3\xB6ln')\n"
                          "FN 'MARIA DE LA CRUZ'\n"
                          "N ('DE LA CRUZ', 'MARIA', '')\n"
                          "NOTE '" +
                              comments +
                              "'\n"
                              "FN 'EVE [2J '\n"
                              "N ('EVE [2J ', '', '')\n"
                              "ADR ('', 'BELL TOWN ')\n");
}

// --- hostile values ---------------------------------------------------------------

namespace {

// A pseudo-terminal in raw mode: what the program writes to its slave
// arrives at the master byte for byte.
struct PseudoTerminal {
    // Each failed step returns with `slave` or `master` still at -1, so a test asserts that
    // `slave` is not negative before it uses the object. O_NOCTTY keeps the terminal from becoming
    // the test program's own controlling terminal.
    PseudoTerminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        slave_path = ::ptsname(master);
        // The slave stays open in the test for as long as the object lives. Without that, the end
        // of a run would close its last user, and reading the master would then fail with an
        // error.
        slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // In its normal mode a terminal would turn each LF it is sent into CR LF and echo what it
        // is given, and no exact comparison would be possible.
        termios t{};
        if (slave < 0 || ::tcgetattr(slave, &t) != 0) return;
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ~PseudoTerminal() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    // What the master has received, waiting until `size` bytes are there or
    // nothing more comes for a long while.
    std::string Read(std::size_t size) const {
        // Collects pieces, as one read may return less than the list. A caller that expects `size`
        // bytes may get fewer when the wait runs out, and more when more came in the same read,
        // and in both cases its comparison fails.
        std::string got;
        while (got.size() < size) {
            pollfd p{master, POLLIN, 0};
            // Twenty seconds for each wait, not for the whole: a slow machine is given time, and a
            // run that wrote too little still lets the test end.
            if (::poll(&p, 1, 20000) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // -1 means not open; the destructor closes only what was opened.
    int master = -1, slave = -1;
    std::string slave_path;
};

} // namespace

// A user's name may carry terminal commands: a window title, a screen clear.
// A terminal that the list goes to is shown every control byte but tab, CR
// and LF as a picture; a file gets the bytes as stored, but a vCard, which
// allows no control characters, has spaces for them, DEL included.
TEST_F(ExportTest, ControlBytesReachNoTerminalAndStayExactInFiles) {
    // The name holds a command to set the window title, one to clear the screen, and a DEL; the
    // city holds a tab, which a terminal may be given as it is.
    TUserRec u = BlankUser();
    SetText(u.UserName, "\x1B]0;pwned\x07\x1B[2J\x7F");
    SetText(u.City, "A\tB");
    Write("CAPTURED.DAT", RecordBytes(u));
    PseudoTerminal terminal;
    ASSERT_GE(terminal.slave, 0);
    // Two ways to reach the same terminal: as standard output, or by its path after -o. Both must
    // show pictures for the control bytes.
    enum class To { File, Terminal, TerminalByName };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        To to;
        std::string expected;
    };
    // The UTF-8 forms of the control pictures U+241B, U+2407 and U+2421. Code page 437 has no such
    // pictures, so the row for that encoding expects ^[, ^G and ^? instead.
    const std::string esc = "\xE2\x90\x9B", bel = "\xE2\x90\x87", del = "\xE2\x90\xA1";
    const std::string shown = esc + "]0;pwned" + bel + esc + "[2J" + del;
    // One text for both vCard rows, as the spaces are put in whatever the destination. The
    // semicolon of the title command is escaped in N, where it would separate parts, but not in
    // FN.
    const std::string vcard =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nFN: ]0;pwned  [2J \r\n"
        "N: ]0\\;pwned  [2J ;;;;\r\nADR;TYPE=work:;;;A\tB;;;\r\nEND:VCARD\r\n";
    const Case cases[] = {
        {"csv to a file", {}, To::File, "name,city\r\n\x1B]0;pwned\x07\x1B[2J\x7F,A\tB\r\n"},
        {"csv to a terminal", {}, To::Terminal, "name,city\r\n" + shown + ",A\tB\r\n"},
        {"csv to a terminal named by -o",
         {},
         To::TerminalByName,
         "name,city\r\n" + shown + ",A\tB\r\n"},
        {"csv in code page 437 to a terminal",
         {"--encoding", "cp437"},
         To::Terminal,
         "name,city\r\n^[]0;pwned^G^[[2J^?,A\tB\r\n"},
        {"tsv to a file",
         {"--format", "tsv"},
         To::File,
         "name\tcity\n\x1B]0;pwned\x07\x1B[2J\x7F\tA B\n"},
        {"tsv to a terminal",
         {"--format", "tsv"},
         To::Terminal,
         "name\tcity\n" + shown + "\tA B\n"},
        {"jsonl to a file",
         {"--format", "jsonl"},
         To::File,
         "{\"name\":\"\\u001b]0;pwned\\u0007\\u001b[2J\x7F\",\"city\":\"A\\tB\"}\n"},
        {"jsonl to a terminal",
         {"--format", "jsonl"},
         To::Terminal,
         "{\"name\":\"\\u001b]0;pwned\\u0007\\u001b[2J" + del + "\",\"city\":\"A\\tB\"}\n"},
        {"vcard to a file", {"--format", "vcard"}, To::File, vcard},
        {"vcard to a terminal", {"--format", "vcard"}, To::Terminal, vcard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--fields", "name,city"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out_path;
        // Opened by StartIn as the run's standard output; Ran::out is then empty and the bytes are
        // read from the master side.
        if (c.to == To::Terminal) out_path = terminal.slave_path;
        if (c.to == To::TerminalByName) args.insert(args.end(), {"-o", terminal.slave_path});
        const Ran r = Export(args, out_path);
        EXPECT_EQ(r.status, 0) << r.err;
        // The bytes wait in the terminal's buffer until the run is over. Each row must take out
        // all that it caused, since a rest would be read as the start of the next one. The JSON
        // rows differ only in DEL, which JSON does not require to be escaped: the file keeps the
        // byte and the terminal gets its picture.
        EXPECT_EQ(c.to == To::File ? r.out : terminal.Read(c.expected.size()), c.expected);
    }
}

// A workbook or a PDF is refused on a terminal that standard output is, as
// compressors refuse, with the two ways it can go; nothing reaches the
// terminal. Named by -o, the terminal was asked for.
TEST_F(ExportTest, ADocumentIsNotPouredOntoATerminal) {
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    PseudoTerminal terminal;
    ASSERT_GE(terminal.slave, 0);
    // The second argument is the format in each row, and the message is built from it. The last
    // row shows that -o with a dash is still standard output and gets the same refusal.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--format", "xlsx"},
             {"--format", "labels"},
             {"--format", "envelopes", "--include-incomplete"},
             {"--format", "labels", "-o", "-"},
         }) {
        SCOPED_TRACE(args[1]);
        const Ran r = Export(args, terminal.slave_path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "kembrilo-export: " + args[1] +
                             " is no text for a terminal: write it with -o FILE, or print it "
                             "with --print QUEUE\n");
        // A poll with no waiting time returns 0 when nothing is there. The run has ended, so
        // nothing more can come.
        pollfd p{terminal.master, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "the terminal got bytes";
    }
    // The blank record has no address, so --include-incomplete is needed to get it onto the sheet.
    // Only the first five bytes are checked: the start of a PDF is enough to show that the
    // document went to the terminal.
    const Ran named =
        Export({"--format", "labels", "--include-incomplete", "-o", terminal.slave_path});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(terminal.Read(5).rfind("%PDF-", 0), 0u);
}

// Values that a spreadsheet would run as formulas, with --safe-cells and
// without: the CSV stays exact for the label programs unless asked.
// --- special files of other users ---------------------------------------------

namespace {

// The same id as in the setpriv commands; the messages are expected to give it together with the
// name nobody.
constexpr uid_t kNobody = 65534;
constexpr uid_t kThirdUser = 65533; // a user without a name

// What a descriptor holds now, without waiting.
std::string Waiting(int fd) {
    // For refused runs, where the right answer is an empty string: PseudoTerminal::Read would sit
    // out its twenty seconds each time. POLLIN is asked for by itself, so a hang-up without data
    // ends the loop.
    std::string got;
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

} // namespace

// A neighbour who may write the board directory plants a FIFO, a socket, a
// terminal or a link at the output's name: the list goes into a special file
// only when it and every link on the way belong to the user who runs the
// export or to root, and the line says whose node was refused. The
// controlling terminal is always the caller's own.
TEST_F(ExportTest, ASpecialFileOfAnotherUserOrBehindTheirLinkGetsNothing) {
    // Making nodes that belong to other users takes chown, and the runs as another user take
    // setpriv; both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make nodes of other users";
    fs::permissions(dir_, fs::perms(0777));
    TUserRec member = BlankUser();
    SetText(member.UserName, "ANN PUBLIC");
    Write("users.dat", RecordBytes(member));
    fs::permissions(dir_ / "users.dat", fs::perms(0644));
    // The bait: a record that only root may read. If its name turned up in a reader, the list
    // would have carried a private file to another user.
    TUserRec secret = BlankUser();
    SetText(secret.UserName, "ROOT ONLY");
    Write("secret.dat", RecordBytes(secret));
    fs::permissions(dir_ / "secret.dat", fs::perms(0600));
    // chmod undoes what the umask took away, and the owner is changed last. With mode 0666 the
    // permissions never stand in the way, so a refusal can only come from who owns the node.
    const auto fifo = [&](const char* name, uid_t owner) {
        ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0666), 0);
        fs::permissions(dir_ / name, fs::perms(0666));
        ASSERT_EQ(::chown((dir_ / name).c_str(), owner, owner), 0);
    };
    // lchown changes the link itself; chown would follow it and give away the target. The targets
    // are relative to the directory the link stands in.
    const auto link = [&](const char* target, const char* name, uid_t owner) {
        fs::create_symlink(target, dir_ / name);
        ASSERT_EQ(::lchown((dir_ / name).c_str(), owner, owner), 0);
    };
    fs::create_directory(dir_ / "spool");
    fifo("fifo", 0);
    fifo("spool/fifo", 0);
    fifo("nobody-fifo", kNobody);
    fifo("third-fifo", kThirdUser);
    link("fifo", "nobody-link", kNobody);
    link("nobody-link", "link-to-nobody-link", 0);
    link("spool", "nobody-spool", kNobody);
    // The name that a run without an input argument reads. One row leaves the input out, so root
    // follows this link to its private file, and its output then leads to the FIFO of nobody.
    link("secret.dat", "CAPTURED.DAT", kNobody); // a root-only file
    const int listener = ListenAt(dir_ / "nobody-socket");
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::lchown((dir_ / "nobody-socket").c_str(), kNobody, kNobody), 0);
    link("nobody-socket", "link-to-nobody-socket", 0);
    PseudoTerminal terminal;
    ASSERT_GE(terminal.slave, 0);
    // The test keeps its own descriptor on the slave, so giving the node to nobody does not
    // disturb it.
    ASSERT_EQ(::chown(terminal.slave_path.c_str(), kNobody, kNobody), 0);

    enum class Reader { Fifo, Socket, Terminal };
    // RootOnThatTerminal runs as root in a new session whose controlling terminal is the
    // pseudo-terminal. That one is allowed even though nobody owns the node.
    enum class As { Root, Nobody, RootOnThatTerminal };
    struct Case {
        const char* what;
        std::string path;
        Reader reader;
        // Where `path` is a link, the reader has to hold the FIFO at its end, which has another
        // name. Rows with a socket or a terminal leave this empty.
        std::string reader_node; // the FIFO the reader holds
        As as;
        int status;
        std::string err_part; // of a refusal
        // An empty value leaves the argument out, and the run falls back to CAPTURED.DAT.
        std::string input = "users.dat";
    };
    const std::string of_nobody = " of nobody (uid 65534)";
    const std::string through_link = "it leads through a symbolic link" + of_nobody;
    const Case cases[] = {
        {"another user's FIFO", "nobody-fifo", Reader::Fifo, "nobody-fifo", As::Root, 70,
         "cannot write nobody-fifo: it is a FIFO" + of_nobody},
        {"a FIFO behind another user's link", "nobody-link", Reader::Fifo, "fifo", As::Root, 70,
         through_link},
        {"a link to another user's link", "link-to-nobody-link", Reader::Fifo, "fifo", As::Root, 70,
         through_link},
        {"another user's directory link on the way", "nobody-spool/fifo", Reader::Fifo,
         "spool/fifo", As::Root, 70, through_link},
        {"another user's socket behind root's link", "link-to-nobody-socket", Reader::Socket, "",
         As::Root, 70, "it is a socket" + of_nobody},
        {"another user's terminal", terminal.slave_path, Reader::Terminal, "", As::Root, 70,
         "it is a character device" + of_nobody},
        {"a planted CAPTURED.DAT leading to a root-only file, into another user's FIFO",
         "nobody-fifo", Reader::Fifo, "nobody-fifo", As::Root, 70, "it is a FIFO" + of_nobody, ""},
        {"the controlling terminal, whoever owns it", terminal.slave_path, Reader::Terminal, "",
         As::RootOnThatTerminal, 0, ""},
        {"one's own FIFO", "nobody-fifo", Reader::Fifo, "nobody-fifo", As::Nobody, 0, ""},
        {"root's FIFO behind one's own link", "nobody-link", Reader::Fifo, "fifo", As::Nobody, 0,
         ""},
        {"one's own terminal", terminal.slave_path, Reader::Terminal, "", As::Nobody, 0, ""},
        {"a third user's FIFO", "third-fifo", Reader::Fifo, "third-fifo", As::Nobody, 70,
         "it is a FIFO of uid 65533"},
    };
    const std::string list = "name\r\nANN PUBLIC\r\n";
    const std::vector<std::string> before = NodeSnapshot(dir_);
    const fs::path stdout_path =
        fs::temp_directory_path() / ("kembrilo-export-stdout-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fifo_reader = -1;
        // The reader is there before the run, so a refusal cannot be put down to a FIFO without
        // one.
        if (c.reader == Reader::Fifo)
            fifo_reader = ::open((dir_ / c.reader_node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The command goes through a shell because the terminal row needs a redirection, so the
        // paths are quoted.
        std::string command = ShellQuote(EXPORT_BINARY) + " --fields name -o " +
                              ShellQuote(c.path) + (c.input.empty() ? "" : " " + c.input);
        // Each form uses exec, so the status is the exporter's and not one the shell makes up.
        // setsid with --ctty takes the terminal on standard input as the new session's controlling
        // terminal, and --wait passes on the exit status of the command.
        if (c.as == As::Nobody)
            command = "exec setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
        else if (c.as == As::RootOnThatTerminal)
            command = "exec setsid --wait --ctty " + command + " < " + ShellQuote(c.path);
        else
            command = "exec " + command;
        const Ran r = RunIn(dir_, {"/bin/sh", "-c", command}, stdout_path.string());
        fs::remove(stdout_path);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string got;
        if (c.reader == Reader::Fifo) {
            got = Drain(fifo_reader);
            ::close(fifo_reader);
        } else if (c.reader == Reader::Socket) {
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (peer >= 0) {
                got = Drain(peer);
                ::close(peer);
            }
        } else {
            // After a success the bytes are due and worth waiting for; after a refusal a single
            // look is enough.
            got = c.status == 0 ? terminal.Read(list.size()) : Waiting(terminal.master);
        }
        EXPECT_EQ(got, c.status == 0 ? list : "");
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        }
        // Neither a refusal nor a success may swap a node, change its owner or leave a file
        // behind.
        EXPECT_EQ(NodeSnapshot(dir_), before);
    }
    ::close(listener);
}

// A FIFO that nobody opens for reading is given up after a while (a shorter
// one here), and a reader that comes while the run waits gets the list.
TEST_F(ExportTest, AFifoWithoutAReaderIsGivenUp) {
    // Two runs with the same arguments: in the first nobody ever opens the FIFO, in the second a
    // reader comes late.
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const std::vector<std::string> args = {EXPORT_BINARY, "--fields", "name", "-o", "fifo"};
    const auto started = std::chrono::steady_clock::now();
    const Ran alone = RunIn(dir_, args, "", {"KEMBRILO_FIFO_WAIT_MS=300"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(alone.status, 70) << alone.err;
    EXPECT_NE(alone.err.find("cannot write fifo: no process opened the FIFO for reading within "
                             "0.3 seconds"),
              std::string::npos)
        << alone.err;
    // A lower bound only, against a run that gives up without waiting. An upper one this close
    // would fail on a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(300));

    // The reader opens once the run holds the FIFO and waits for it.
    const Started run = StartIn(dir_, args, "", {"KEMBRILO_FIFO_WAIT_MS=60000"});
    // The links in /proc show paths with all symbolic links resolved, so the FIFO's path has to be
    // in the same form to be found there.
    const fs::path fifo_path = fs::canonical(dir_ / "fifo");
    // Asks /proc which files the run has open until the FIFO is among them. Opening the reader at
    // a fixed time instead might come before the run gets to the FIFO, and the waiting would go
    // untested. The error codes are taken as values because entries may vanish while they are
    // read.
    const bool holds = WaitUntil(
        [&] {
            std::error_code ec;
            for (const auto& e :
                 fs::directory_iterator("/proc/" + std::to_string(run.pid) + "/fd", ec))
                if (fs::read_symlink(e.path(), ec) == fifo_path) return true;
            return false;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(holds);
    // This open blocks until a writer has the FIFO open, and the reads below go on until the
    // writer closes it, so `got` is the whole list. Finish can only come afterwards.
    const int reader = ::open(fifo_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(reader);
    const Ran late = Finish(run);
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(got, "name\r\n\r\n");
}

// The wait for a reader is bounded by default too.
TEST_F(ExportTest, AFifoWithoutAReaderIsGivenUpAfterTenSeconds) {
    // No variable shortens the wait here, so the test takes its ten seconds. The upper limit of
    // sixty is wide on purpose, to leave room for a loaded machine.
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    const Ran r = Export({"--fields", "name", "-o", "fifo"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 70) << r.err;
    EXPECT_NE(r.err.find("within 10 seconds"), std::string::npos) << r.err;
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(60));
}

// An apostrophe goes in front of a value that starts with =, @, +, -, a tab or a CR. "A=B, ok" has
// its sign further on and stays as it is, as does the empty value. In TSV the mark comes first and
// the tab or CR after it still turns into a space. Telephone numbers and negative numbers get the
// mark too, and without the option nothing changes.
TEST_F(ExportTest, SafeCellsKeepFormulasFromSpreadsheets) {
    const std::vector<std::string> values = {
        "=HYPERLINK(\"http://x\",\"y\")",
        "@SUM(1+1)*cmd|' /C calc'!A0",
        "+1 555 0100",
        "-42",
        "\tTAB",
        "\rCR",
        "A=B, ok",
        "",
    };
    std::vector<TUserRec> users;
    for (const std::string& v : values) {
        TUserRec u = BlankUser();
        SetText(u.Company, v);
        users.push_back(u);
    }
    Write("CAPTURED.DAT", RecordBytes(users));
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"--safe-cells"},
         "company\r\n\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\r\n'@SUM(1+1)*cmd|' /C "
         "calc'!A0\r\n"
         "'+1 555 0100\r\n'-42\r\n'\tTAB\r\n\"'\rCR\"\r\n\"A=B, ok\"\r\n\r\n"},
        {{},
         "company\r\n\"=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\r\n@SUM(1+1)*cmd|' /C calc'!A0\r\n"
         "+1 555 0100\r\n-42\r\n\tTAB\r\n\"\rCR\"\r\n\"A=B, ok\"\r\n\r\n"},
        {{"--safe-cells", "--format", "tsv"},
         "company\n'=HYPERLINK(\"http://x\",\"y\")\n'@SUM(1+1)*cmd|' /C calc'!A0\n'+1 555 0100\n"
         "'-42\n' TAB\n' CR\nA=B, ok\n\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--fields", "company"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = Export(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

// --- memory ---------------------------------------------------------------------

// A sorted run holds a key per record, and nothing sized by what the file's
// size promises: a sparse file of 4 TB under a memory limit sorts until the
// keys no longer fit, then ends with the out-of-memory status and a line
// saying so, and the temporary output is gone.
TEST_F(ExportTest, ASortThatRunsOutOfMemorySaysSoAndLeavesNoPiece) {
    { std::ofstream(dir_ / "CAPTURED.DAT", std::ios::binary); }
    // 4 << 40 bytes are about six billion records of 733 bytes, all zeros, and the file takes up
    // almost no room on the disk. Even a few bytes for each record would go beyond the limit set
    // below.
    fs::resize_file(dir_ / "CAPTURED.DAT", std::uintmax_t{4} << 40);
    Write("out.csv", std::string("old list"));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' allocator cannot run under ulimit -v; it limits the
    // size of one allocation instead, and then fails it as the C library does.
    const std::string limit =
        "export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64; ";
#else
    // The shell counts this limit in units of 1024 bytes, so the whole address space of the run is
    // held to about 195 MiB.
    const std::string limit = "ulimit -v 200000; ";
#endif
    const Ran r = RunIn(dir_, {"/bin/sh", "-c",
                               limit + "exec '" + std::string(EXPORT_BINARY) +
                                   "' --sort zip --fields name -o out.csv"});
    // The run must notice the failed allocation and end in order, with a status of its own; being
    // killed by a signal would give 128 or more.
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("kembrilo-export: out of memory\n"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(dir_ / "out.csv"), "old list");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CAPTURED.DAT", "out.csv"}));
}

// Root may read and write anything, so the permission messages can only be seen by a run under
// another id. The files are made by root and opened or closed to others by their modes.
TEST_F(ExportTest, AnotherUserMeetsTheFilesItMayNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    // The directory and CAPTURED.DAT readable by all; the settings and a
    // second user file only by root; the directory writable only by root.
    fs::permissions(dir_, fs::perms(0755));
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    fs::permissions(dir_ / "CAPTURED.DAT", fs::perms(0644));
    WriteSettings();
    fs::permissions(dir_ / "KEMBRILO.DEF", fs::perms(0600));
    Write("private.dat", RecordBytes(BlankUser()));
    fs::permissions(dir_ / "private.dat", fs::perms(0600));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    const Case cases[] = {
        {"settings it may not read: the defaults",
         {"--fields", "name"},
         0,
         "KEMBRILO.DEF: Permission denied; using the default settings"},
        {"a user file it may not read",
         {"private.dat"},
         50,
         "cannot open private.dat: Permission denied"},
        {"a directory it may not write",
         {"--fields", "name", "-o", "out.csv"},
         70,
         "cannot write out.csv: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // setpriv replaces itself with the exporter, so the status that comes back is the
        // exporter's.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", EXPORT_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Opened by StartIn while it is still root, so the run as nobody can write to it through
        // the inherited descriptor.
        const fs::path out =
            fs::temp_directory_path() / ("kembrilo-export-out-" + std::to_string(::getpid()));
        const Ran r = RunIn(dir_, argv, out.string());
        fs::remove(out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.csv"));

    // A user who may start no more threads gets the same list, made by one.
    std::vector<TUserRec> users(3000, BlankUser());
    // 3000 different names, so that a block lost, repeated or moved when the threads are missing
    // would change the list.
    for (std::size_t i = 0; i < users.size(); ++i)
        SetText(users[i].UserName, "USER " + std::to_string(i));
    Write("CAPTURED.DAT", RecordBytes(users));
    fs::permissions(dir_ / "CAPTURED.DAT", fs::perms(0644));
    // The model: the same list made without a limit on threads.
    const Ran many = Export({"--fields", "name"});
    // (The leak checker of a sanitizer build needs a thread of its own at the end.)
    const Ran alone =
        RunIn(dir_, {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/setpriv",
                     "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
                     "--nproc=1", EXPORT_BINARY, "--fields", "name"});
    // prlimit comes after setpriv because root is not held to this limit. With one process allowed
    // to the user, no further thread can be started, and the run still has to succeed.
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, many.out);
    // 3000 records and the header line. It makes sure that the two equal lists are not both cut
    // short.
    EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 3001);
}

// A byte each format treats apart, wherever it stands in a full field (the
// vCard's ORG, whose value is compound) or in the joined comments: a value is
// tested and copied in pieces, and a byte at any place of any piece counts.
TEST_F(ExportTest, AByteTreatedApartCountsWhereverItStands) {
    // What one byte of code page 437 turns into in both formats. A byte that CSV must quote need
    // not be one that vCard escapes, so each format has its own column.
    struct Special {
        char byte;
        std::string csv;   // what the byte becomes in CSV
        bool quoted;       // the CSV value is then quoted
        std::string vcard; // what it becomes in the vCard ("": not checked)
    };
    const std::vector<Special> specials = {
        {',', ",", true, "\\,"},
        {'"', "\"\"", true, "\""},
        {'\r', "\r", true, "\\n"},
        {'\n', "\n", true, "\\n"},
        {';', ";", false, "\\;"},
        {'\\', "\\", false, "\\\\"},
        {'\x01', "\x01", false, " "},
        {'\x7F', "\x7F", false, ""},
        {'\x82', "\xC3\xA9", false, "\xC3\xA9"}, // é
        {'\0', "", false, ""},                   // the value ends there
    };
    std::vector<TUserRec> users;
    std::vector<std::string> csv_rows, orgs;
    for (const Special& sp : specials) {
        // Ten bytes at each of 30 places make 300 records. The field holds 30 characters, so the
        // first and the last place are both covered.
        for (std::size_t at = 0; at < 30; ++at) {
            TUserRec u = BlankUser();
            std::string company(30, 'x');
            company[at] = sp.byte;
            SetText(u.Company, company);
            users.push_back(u);
            // The text on both sides of the byte: at place 4 that is 4 letters before and 25
            // after, 29 in all. A NUL ends the value, so only the part before it is expected.
            const std::string before(at, 'x'), after(29 - at, 'x');
            const std::string text = sp.byte == '\0' ? before : before + sp.csv + after;
            // CSV quotes the whole value for a single special byte, wherever it stands. The list
            // of ORG lines beside it uses two markers: an empty string for "not checked" and
            // "none" for a card that must have no such line.
            csv_rows.push_back(sp.quoted ? "\"" + text + "\"" : text);
            // An empty value has no line: the NUL in the first place.
            orgs.push_back(sp.vcard.empty() && sp.byte != '\0' ? ""
                           : sp.byte == '\0' && at == 0
                               ? "none"
                               : "ORG:" + (sp.byte == '\0' ? before : before + sp.vcard + after));
        }
    }
    Write("users.dat", RecordBytes(users));
    const Ran csv = Export({"users.dat", "--fields", "company"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::string expected = "company\r\n";
    for (const std::string& row : csv_rows)
        expected += row + "\r\n";
    EXPECT_EQ(csv.out, expected);

    const Ran vcard = Export({"users.dat", "--fields", "company", "--format", "vcard"});
    ASSERT_EQ(vcard.status, 0) << vcard.err;
    std::size_t from = 0;
    for (std::size_t i = 0; i < orgs.size(); ++i) {
        // Steps from card to card, and each search begins where the last card ended, so a line is
        // looked for in the card of its own record only.
        const std::size_t card = vcard.out.find("VERSION:4.0\r\n", from);
        ASSERT_NE(card, std::string::npos) << i;
        const std::size_t end = vcard.out.find("END:VCARD\r\n", card);
        const std::string body = vcard.out.substr(card, end - card);
        from = end;
        if (orgs[i].empty()) continue;
        if (orgs[i] == "none") {
            EXPECT_EQ(body.find("ORG:"), std::string::npos) << "card " << i;
            continue;
        }
        // A value of 30 octets or fewer escaped stays on its line (ORG: and
        // at most 60 octets).
        EXPECT_NE(body.find("\r\n" + orgs[i] + "\r\n"), std::string::npos)
            << "card " << i << ": " << body;
    }

    // The comments are joined in a buffer of their own: the same in CSV
    // across their 158 characters.
    users.clear();
    expected = "comments\r\n";
    // The places of the joined text: five entries of 30 with two characters between them, so `at /
    // 32` is the entry and `at % 32` the place in it. Place 70 is character 6 of entry 2.
    // Remainders 30 and 31 fall on a separator and are passed over.
    for (std::size_t at = 0; at < 5 * 32 - 2; ++at) {
        if (at % 32 >= 30) continue; // the separators
        TUserRec u = BlankUser();
        std::string joined;
        for (std::size_t c = 0; c < 5; ++c) {
            // One comma in the whole text is enough to have the row quoted, so a place that is
            // missed shows as a row without quotes.
            std::string comment(30, 'm');
            if (at / 32 == c) comment[at % 32] = ',';
            SetText(u.Comment[c], comment);
            joined += (c > 0 ? "; " : "") + comment;
        }
        users.push_back(u);
        expected += "\"" + joined + "\"\r\n";
    }
    Write("comments.dat", RecordBytes(users));
    const Ran comments = Export({"comments.dat", "--fields", "comments"});
    ASSERT_EQ(comments.status, 0) << comments.err;
    EXPECT_EQ(comments.out, expected);
}

// An entry of a list (the secondary groups, the comments) ends at a NUL
// wherever it stands, as the listing shows it; an entry cut to nothing is
// left out with its separator, and a length byte beyond the entry counts as
// its size.
TEST_F(ExportTest, AListEntryEndsAtItsNul) {
    std::vector<TUserRec> users;
    std::string expected = "secondary,comments\r\n";
    // Sets entries 0, 1 and 3 and leaves 2 and 4 blank, then returns the text they should join to.
    // With a capacity of 10 and the NUL at 3, entry 1 holds "ccc", a NUL and six z, and the result
    // is "FIRST; ccc; ffffffffff". With the NUL at 0 it is "FIRST; ffffffffff". A z in the output
    // would mean that bytes behind the NUL were shown.
    auto fill = [](auto& entries, std::size_t capacity, std::size_t nul_at) {
        const std::string full(capacity, 'f');
        std::string cut(capacity, 'z');
        std::fill_n(cut.begin(), nul_at, 'c');
        cut[nul_at] = '\0';
        SetText(entries[0], "FIRST");
        SetText(entries[1], cut);
        // SetText stores the length of the whole text but copies only what fits, so the length
        // byte says 16 for an entry of 10.
        SetText(entries[3], full + "beyond"); // the length byte says more than it holds
        const std::string kept(nul_at, 'c');
        return "FIRST; " + (kept.empty() ? "" : kept + "; ") + full;
    };
    // The comments take the NUL at each of their 30 places; the secondary entries hold 10
    // characters, so the remainder goes through their places three times.
    for (std::size_t at = 0; at < 30; ++at) {
        TUserRec u = BlankUser();
        const std::string secondary = fill(u.Secondary, 10, at % 10);
        const std::string comments = fill(u.Comment, 30, at);
        users.push_back(u);
        expected += secondary + "," + comments + "\r\n";
    }
    Write("lists.dat", RecordBytes(users));
    const Ran csv = Export({"lists.dat", "--fields", "secondary,comments"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, expected);
}

// A record's text is as long as its fields make it: every field at its
// longest, in the bytes that grow most (a JSON escape, three UTF-8 octets, a
// quote doubled), fits in every text format, and a list that names a field
// again, which could make the text as long as a list is, is refused.
TEST_F(ExportTest, NoFieldListMakesARecordLongerThanItsRoom) {
    std::vector<TUserRec> users;
    // 0x1F becomes the six characters of a JSON escape, 0xB0 three octets of UTF-8, and 0x22 two
    // quotes in CSV. As length bytes they are 31, 176 and 34, each above the 30 characters of the
    // longest field, so each field counts as full.
    for (const int fill : {0x1F, 0xB0, 0x22}) {
        TUserRec u;
        std::memset(&u, fill, sizeof u); // each length byte says the whole field
        users.push_back(u);
    }
    Write("brim.dat", RecordBytes(users));
    // The list is built from the program's own table of names, so a field added there is covered
    // without a change here.
    std::string every_field;
    for (int index = 0; index < print_field::kPrintableFields; ++index)
        every_field += std::string(index > 0 ? "," : "") + std::string(ExportFieldName(index));
    // 201 times the same field. The run is refused for the first repetition, before any output.
    std::string comments_again = "comments";
    for (int i = 0; i < 200; ++i)
        comments_again += ",comments";
    for (const char* format : {"csv", "tsv", "vcard", "jsonl"}) {
        SCOPED_TRACE(format);
        const Ran all = Export({"brim.dat", "--format", format, "--fields", every_field});
        EXPECT_EQ(all.status, 0) << all.err;
        // Three records of twenty fields at 30 characters would be 1800 bytes; the growth of the
        // bytes takes the lists beyond that even though many fields are shorter.
        EXPECT_GT(all.out.size(), 3 * 20 * 30u);
        const Ran again = Export({"brim.dat", "--format", format, "--fields", comments_again});
        EXPECT_EQ(again.status, 2) << again.err;
        EXPECT_NE(again.err.find("'comments' named twice"), std::string::npos) << again.err;
        EXPECT_TRUE(again.out.empty()) << again.out.size() << " bytes written";
    }
}

// A vCard line is folded at 75 octets, never inside a UTF-8 sequence and not
// sooner than it must be, for characters of two and three octets at every
// place around the fold, on the first line and on continuations.
TEST_F(ExportTest, VCardFoldsKeepEveryCharacterWholeAndLinesFull) {
    std::vector<TUserRec> users;
    std::vector<std::string> notes; // each card's NOTE unfolded
    // Translates the two codes used here and passes the rest through: 0xC4 is the horizontal line
    // with three octets, 0x82 the é with two.
    auto utf8 = [](const std::string& cp437) {
        std::string out;
        for (const char c : cp437)
            out += c == '\xC4' ? "\xE2\x94\x80" : c == '\x82' ? "\xC3\xA9" : std::string(1, c);
        return out;
    };
    // Each step puts one more single-octet letter in front of the long characters and so moves
    // them one octet along the line. Twelve steps take them through each position that a
    // three-octet and a two-octet character can have at the fold.
    for (std::size_t shift = 0; shift < 12; ++shift) {
        TUserRec u = BlankUser();
        const std::string comments[] = {
            std::string(30, 'a'), std::string(30, 'b'),
            std::string(shift, 'c') + std::string(30 - shift, '\xC4'), std::string(30, '\x82'),
            std::string(shift, 'd') + std::string(15, '\xC4') + std::string(15 - shift, '\x82')};
        std::string joined;
        for (std::size_t c = 0; c < 5; ++c) {
            SetText(u.Comment[c], comments[c]);
            joined += (c > 0 ? "; " : "") + comments[c];
        }
        users.push_back(u);
        notes.push_back("NOTE:" + utf8(joined));
    }
    Write("users.dat", RecordBytes(users));
    const Ran r = Export({"users.dat", "--fields", "comments", "--format", "vcard"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first octet of a UTF-8 sequence tells its length: below 0x80 it is one, below 0xE0 two,
    // and otherwise three here, since code page 437 gives nothing longer.
    auto octets = [](unsigned char lead) { return lead < 0x80 ? 1u : lead < 0xE0 ? 2u : 3u; };
    std::size_t from = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE("card " + std::to_string(i));
        const std::size_t start = r.out.find("\r\nNOTE:", from);
        ASSERT_NE(start, std::string::npos);
        const std::size_t end = r.out.find("\r\nEND:VCARD", start);
        from = end;
        // The physical lines of NOTE.
        std::vector<std::string> lines;
        // `end` is the line break before END:VCARD. The last line of the note stops right there,
        // which takes `at` to `end + 2` and ends the loop.
        for (std::size_t at = start + 2; at < end + 2;) {
            const std::size_t eol = r.out.find("\r\n", at);
            lines.push_back(r.out.substr(at, eol - at));
            at = eol + 2;
        }
        std::string unfolded;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const std::string& line = lines[l];
            EXPECT_LE(line.size(), 75u) << line;
            std::string content = line;
            if (l > 0) {
                ASSERT_EQ(line[0], ' ');
                content = line.substr(1);
                ASSERT_FALSE(content.empty());
                // Octets of the form 10xxxxxx continue a character. A line that began with one
                // after its space would have been cut through the middle of it.
                EXPECT_NE(static_cast<unsigned char>(content[0]) & 0xC0, 0x80) << l;
            }
            // Full: the next line's first character would not have fitted.
            if (l + 1 < lines.size()) {
                // Index 1 is the first octet behind the continuation's space. A line of 73 octets
                // followed by a three-octet character makes 76, and the fold was needed; with a
                // two-octet one it would make exactly 75, and the line was broken too soon.
                EXPECT_GT(line.size() + octets(static_cast<unsigned char>(lines[l + 1][1])), 75u)
                    << l;
            }
            unfolded += content;
        }
        // Taking away the line breaks and one space each must give the text exactly, so neither a
        // lost nor an added character can hide behind lines of the right length.
        EXPECT_EQ(unfolded, notes[i]);
    }
}

// The formatters are no more than the processors the process may run on (the
// writer takes one of them): pinned to one or two, it runs as many threads
// whatever the machine has.
TEST_F(ExportTest, ItRunsNoMoreThreadsThanItsProcessors) {
    // Each record gives a line of about 12 bytes, so the list is several hundred kilobytes, much
    // more than the pipe below can take.
    std::vector<TUserRec> users(60000, BlankUser());
    for (std::size_t i = 0; i < users.size(); ++i)
        SetText(users[i].UserName, "USER " + std::to_string(i));
    Write("CAPTURED.DAT", RecordBytes(users));
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    // Only processors that the test itself may use are given to the run. In a container these need
    // not start at 0, and asking for another would fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        // A machine with one processor can try the first case only.
        if (cpus.size() < n) continue;
        SCOPED_TRACE(std::to_string(n) + " processors");
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The affinity set here is kept across exec and passed on to the threads, so the
            // exporter finds it when it counts its processors.
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < n; ++i)
                CPU_SET(cpus[i], &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0 || ::chdir(dir_.c_str()) != 0)
                ::_exit(126);
            ::dup2(pipe_fds[1], 1);
            ::close(pipe_fds[0]);
            ::execl(EXPORT_BINARY, EXPORT_BINARY, "--fields", "name", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        // Nobody reads the pipe: once it is full the writer waits in its
        // write, and every thread of the run has been started.
        int queued = 0;
        // Waits in steps of 10 ms, for a minute at most, until the 65536 bytes that a Linux pipe
        // holds by default are queued. FIONREAD counts the bytes without taking them out, so the
        // writer stays blocked.
        for (int waited = 0; waited < 60000 && queued < 65536; waited += 10) {
            ASSERT_EQ(::ioctl(pipe_fds[0], FIONREAD, &queued), 0);
            if (queued < 65536) ::usleep(10000);
        }
        // /proc lists one entry in `task` for each thread. The count has to be taken while the
        // writer is held up; after the SIGKILL there is nothing left to count.
        std::size_t threads = 0;
        for ([[maybe_unused]] const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
            ++threads;
        ::kill(pid, SIGKILL);
        ::close(pipe_fds[0]);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        // Without a full pipe the count could have been taken before all threads were started, so
        // this must hold for the next line to mean anything.
        EXPECT_GE(queued, 65536);
        EXPECT_LE(threads, n);
    }
}

// The formatting threads take the blocks in turns of their own; the list comes
// out in file order all the same, with every record once, also where far more
// blocks pass than the threads hold buffers for.
TEST_F(ExportTest, ManyBlocksComeOutInFileOrder) {
    std::vector<TUserRec> users(60000, BlankUser());
    std::string expected = "name\r\n";
    for (std::size_t i = 0; i < users.size(); ++i) {
        SetText(users[i].UserName, "USER " + std::to_string(i));
        expected += "USER " + std::to_string(i) + "\r\n";
    }
    Write("CAPTURED.DAT", RecordBytes(users));
    // The threads meet in a different order each time, so one good run would prove little.
    for (int run = 0; run < 3; ++run) {
        const Ran r = Export({"--fields", "name"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto differs = std::mismatch(r.out.begin(), r.out.end(), expected.begin()).first;
        // The strings are compared inside ASSERT_TRUE, as a failed comparison by value would print
        // both lists in full. The line breaks before the first difference tell where to look.
        ASSERT_TRUE(r.out == expected)
            << "run " << run << ": differs in line " << std::count(r.out.begin(), differs, '\n');
    }
}

// The exporter never prints: the print service's library, and the thirty it
// brings, stay out of it (the dynamic loader's own log of what it loads).
TEST_F(ExportTest, ThePrintServiceIsNeverLoaded) {
    WriteSettings();
    WriteUsers("CAPTURED.DAT", {{"JOHN SMITH", "12345"}});
    fs::create_directory(dir_ / "bbs");
    WriteUsers("bbs/ALLUSERS.DAT", {{"MARY JONES", "54321"}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--search"}, {"--format", "vcard", "-o", "out.vcf"}}) {
        const std::string what = args.empty() ? "CAPTURED.DAT to CSV" : args[0];
        // env sets the variables and then turns into the exporter, so only the exporter's loading
        // is logged. The loader adds a dot and the process id to the name, and the loop below
        // looks for that prefix.
        std::vector<std::string> argv = {"/usr/bin/env", "LD_DEBUG=files",
                                         "LD_DEBUG_OUTPUT=" + (dir_ / "loaded").string(),
                                         EXPORT_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        const Ran r = RunIn(dir_, argv);
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        std::string log;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().rfind("loaded.", 0) == 0) {
                log += Slurp(e.path());
                // Removed at once, so that the next round reads its own log and not this one
                // again.
                fs::remove(e.path());
            }
        }
        // Each run loads the C library, so a log without it means that the logging did not work,
        // and the missing name of the print library would then prove nothing.
        ASSERT_NE(log.find("libc.so"), std::string::npos) << what << ": no loader log";
        EXPECT_EQ(log.find("libcups"), std::string::npos) << what;
    }
}

// --- the saved search ----------------------------------------------------------

class ExportSearchTest : public ProgramTest {
  protected:
    // The options of an export run in this process: the fields named in
    // `fields` of the records in `home`, into out.csv.
    ExportOptions InProcess(const std::string& home, const std::string& fields) {
        // Runs the export as a function and not as a program, which lets a test put its own file
        // layer underneath. `fields_given` stands for --fields on the command line; without it the
        // stored selection would be used.
        ExportOptions o;
        o.home = home;
        o.output = HomePath("out.csv").string();
        o.fields_given = true;
        std::string bad;
        EXPECT_TRUE(ParseExportFields(fields, o.layout.fields, bad)) << bad;
        return o;
    }
    // Reads what the in-process run wrote to the name that InProcess gave it.
    std::string Output() const {
        const std::vector<uint8_t> out = ReadFile("out.csv");
        return std::string(out.begin(), out.end());
    }
};

// The program's own search is the model: it captures the records, and the export with --search
// over the user file must give the same list as a plain export of that capture. No expected rows
// are written down, so the test covers the filter as it is and not as somebody described it.
TEST_F(ExportSearchTest, SearchKeepsExactlyWhatTheProgramsSearchCaptures) {
    fs::create_directory(home_ / "bbs");
    const std::string users = (home_ / "bbs" / "ALLUSERS.DAT").string();
    // The generator makes 3000 users; its path and the target are quoted for the shell that
    // std::system starts.
    ASSERT_EQ(
        std::system(
            ("'" + std::string(GENUSERS_BINARY) + "' '" + users + "' 3000 >/dev/null").c_str()),
        0);
    // A piece of a record at the end, as a board that is appending leaves it.
    std::ofstream(users, std::ios::binary | std::ios::app) << std::string(300, 'z');
    struct Case {
        const char* what;
        std::function<void(DEFS&)> filter;
    };
    // Both rows use more than one slot and leave others empty, so a search that stopped at the
    // first empty slot would differ. The last ZIP entry of the first row is a single digit.
    const Case cases[] = {
        {"names and an include list",
         [](DEFS& d) {
             SetSlot(d.DisqualifyName[0], "SMITH");
             SetSlot(d.DisqualifyName[4], "JOHN");
             d.ZIPFlag.set(1);
             SetSlot(d.ZIPInclude[0], "43201 43202 43203 43204 43205 43206 43207 10001 10002");
             SetSlot(d.ZIPInclude[3], "60601 60602 60603 60604 60605 9");
         }},
        {"an exclude list", [](DEFS& d) {
             d.ZIPFlag.set(2);
             SetSlot(d.ZIPExclude[1], "43201 43202 43203 43204 43205 43206 43207 10001 10002");
             SetSlot(d.ZIPExclude[2], "60601 60602 60603 60604 60605 60606 60607 60608");
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DEFS d = DefaultDefs();
        SetSlot(d.AllusersDatPath, (home_ / "bbs").string() + "/");
        c.filter(d);
        WriteFile("KEMBRILO.DEF", RecordBytes(d));

        // The program's search, into CAPTURED.DAT.
        StartScreens();
        // The search works on the program's globals: the definitions have to be loaded and the two
        // record buffers allocated before it is called, as the program does when it starts.
        ASSERT_EQ(LoadDefinitions(), kStatusOk);
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        output_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        Keys({KB_SPACE});
        ASSERT_EQ(PerformSearch(), kStatusOk);
        const std::vector<uint8_t> captured = ReadFile("CAPTURED.DAT");
        // Some records must have been kept and some dropped. A filter that let all through or none
        // would make the comparison below agree for the wrong reason.
        ASSERT_GT(captured.size(), 0u);
        ASSERT_LT(captured.size(), 3000u * sizeof(TUserRec));
        // The capture gets another name for two reasons: it is the input of the second export, and
        // the free name shows at the end that the export made no capture.
        fs::rename(HomePath("CAPTURED.DAT"), HomePath("captured-by-search.dat"));

        // Every field, so that any record kept or left differently shows.
        const std::string all_fields =
            "company,title,name,address1,address2,city,state,zip,country,phone,data_phone,fax,"
            "alias,from,security_level,status,password,computer_type,secondary,comments";
        // In file order and sorted: the sorted path reads the records twice,
        // and the filter must hold for both.
        for (const char* sort : {"none", "zip"}) {
            SCOPED_TRACE(sort);
            const Ran searched =
                RunIn(home_, {EXPORT_BINARY, "--search", "--sort", sort, "--fields", all_fields});
            const Ran from_capture = RunIn(home_, {EXPORT_BINARY, "captured-by-search.dat",
                                                   "--sort", sort, "--fields", all_fields});
            EXPECT_EQ(searched.status, 0) << searched.err;
            EXPECT_EQ(from_capture.status, 0) << from_capture.err;
            EXPECT_EQ(searched.out, from_capture.out);
            // One line for each captured record and one for the header; it ties the list to the
            // size of the capture and not merely to the other list.
            EXPECT_EQ(static_cast<std::size_t>(
                          std::count(searched.out.begin(), searched.out.end(), '\n')),
                      1 + captured.size() / sizeof(TUserRec));
        }
        // The export wrote no CAPTURED.DAT of its own.
        EXPECT_FALSE(FileExists("CAPTURED.DAT"));
        // The globals outlive the test, so the buffers are released and the pointers cleared for
        // the next round and for the tests that follow.
        mem_release(data_chunk);
        mem_release(output_chunk);
        data_chunk = output_chunk = nullptr;
    }
}

// The file begins with a piece of its contents and gets more while the export reads it. All 40
// records must appear once, whole and in order, wherever the pieces end; a reader that took a
// short read for whole records would be shifted from then on.
TEST_F(ExportSearchTest, AUserFileThatGrowsWhileItIsExportedStaysAligned) {
    std::vector<TUserRec> users;
    std::string expected = "name,status\r\n";
    for (int i = 0; i < 40; ++i) {
        TUserRec u = BlankUser();
        SetText(u.UserName, "USER " + std::to_string(i));
        u.Status.set(i);
        users.push_back(u);
        expected += "USER " + std::to_string(i) + "," + std::to_string(i) + "\r\n";
    }
    const std::vector<uint8_t> all = RecordBytes(users);
    // The pieces of the first row add up to 40 records of 733 bytes, 2910 of them before the last
    // piece. The second row adds 300 bytes of a 41st record, which must not appear in the list.
    const struct {
        const char* what;
        std::vector<std::size_t> pieces; // the first one stands before the export
        std::size_t tail;                // bytes of a 41st record that never ends
    } cases[] = {
        {"a few bytes at a time", {100, 100, 100, 600, 2000, 10, 40 * 733 - 2910}, 0},
        {"a record and a bit, then pieces that end inside records",
         {733 + 1, 5 * 733, 3 * 733 + 400, 40 * 733 - 9 * 733 - 401 + 300},
         300},
    };
    fs::create_directory(home_ / "bbs");
    DEFS d = DefaultDefs();
    SetSlot(d.AllusersDatPath, (home_ / "bbs").string() + "/");
    WriteFile("KEMBRILO.DEF", RecordBytes(d));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = HomePath("bbs/ALLUSERS.DAT").string();
        WriteFile("bbs/ALLUSERS.DAT", {});
        GrowingFiles growing(&files, path);
        growing.pending = all;
        // The unfinished record is filled with 0xEE, which would show up as odd characters if it
        // were exported.
        growing.pending.resize(all.size() + c.tail, 0xEE);
        growing.pieces = c.pieces;
        // Only the file layer is exchanged and the rest of the platform is kept. It is put back at
        // the end of the round, because `growing` ends there and the platform would be left with a
        // pointer to it.
        Platform p = platform_current();
        p.files = &growing;
        platform_use(p);

        ExportOptions o = InProcess(home_.string(), "name,status");
        o.search = true;
        std::string error;
        EXPECT_EQ(RunExport(o, error), kStatusOk) << error;
        EXPECT_EQ(Output(), expected);
        // Shows that the file really was taken in several reads; read in one go, it would not have
        // tested the growth.
        EXPECT_GT(growing.reads, 2);
        p.files = &files;
        platform_use(p);
    }
}

// A read that fails in the middle of the file, whichever block meets it, ends
// the run with the read status, and the output file is not made.
TEST_F(ExportSearchTest, AReadFailingInTheMiddleLeavesNoOutput) {
    // 3000 records are about 2.2 MB, so the file takes several reads and a later one can fail
    // after good blocks have already been formatted.
    std::vector<TUserRec> users(3000, BlankUser());
    for (std::size_t i = 0; i < users.size(); ++i)
        SetText(users[i].UserName, "USER " + std::to_string(i));
    WriteFile("CAPTURED.DAT", RecordBytes(users));
    for (const int failing_read : {0, 1, 5, 11}) {
        SCOPED_TRACE(failing_read);
        // The fault names the file, the error and which read meets it. The first read and later
        // ones are tried, since the error has to reach the end of the run from whichever block it
        // hits.
        files.read_faults = {{"CAPTURED.DAT", EIO, failing_read}};
        ExportOptions o;
        o.home = home_.string();
        o.output = HomePath("out.csv").string();
        o.fields_given = true;
        std::string bad;
        ASSERT_TRUE(ParseExportFields("name", o.layout.fields, bad));
        std::string error;
        EXPECT_EQ(RunExport(o, error), kStatusRead);
        EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
        // Blocks before the fault may already have been written, but not under the output's name:
        // a list with its end missing could be taken for a whole one.
        EXPECT_FALSE(FileExists("out.csv"));
    }
}

// The second pass of a sorted run takes each record by its place in the file,
// never through the read-ahead that a seek throws away: a record costs no
// more than its own bytes, and neighbours in the sorted order come in one
// read.
class ExportUnderBuffersTest : public ProgramTest {
  protected:
    // Set in the constructor, which runs before SetUp, so the setting is there when the test's
    // files are prepared.
    ExportUnderBuffersTest() { faults_below_buffers = true; }
};

TEST_F(ExportUnderBuffersTest, ASortedRunReadsEachRecordOnceMore) {
    constexpr int kUsers = 3000;
    struct Case {
        const char* what;
        bool reversed; // the file in the opposite of the sorted order
        int most_reads;
    };
    // The first pass reads 256 KiB at a time (and once more at the end); the
    // second one read per record in reverse order, one per 256 records in
    // order.
    const std::size_t size = kUsers * sizeof(TUserRec);
    // 3000 records of 733 bytes are 2,199,000 bytes, or 8 full blocks of 256 KiB. With 3 to spare
    // the first pass may take 11 reads. That allows 3011 reads in reverse order and 11 + 11 + 1 =
    // 23 in order.
    const int first_pass = static_cast<int>(size / (256 * 1024)) + 3;
    const Case cases[] = {
        {"in reverse order", true, first_pass + kUsers},
        {"in order", false, first_pass + kUsers / 256 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TUserRec> users(kUsers, BlankUser());
        std::string expected = "name\r\n";
        for (int i = 0; i < kUsers; ++i) {
            const int n = c.reversed ? kUsers - 1 - i : i;
            // Five digits with leading zeros, so that the order of the names as text is also the
            // order of the numbers.
            char name[16];
            std::snprintf(name, sizeof name, "USER%05d", n);
            SetText(users[static_cast<std::size_t>(i)].UserName, name);
        }
        for (int i = 0; i < kUsers; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "USER%05d", i);
            expected += std::string(name) + "\r\n";
        }
        WriteFile("CAPTURED.DAT", RecordBytes(users));
        ExportOptions o;
        o.home = home_.string();
        o.output = HomePath("out.csv").string();
        o.sort = ExportSort::Name;
        o.fields_given = true;
        std::string bad;
        ASSERT_TRUE(ParseExportFields("name", o.layout.fields, bad));
        // The counters are cleared right before the run, so that preparing the files does not
        // count.
        files.reads = 0;
        files.bytes_read = 0;
        std::string error;
        ASSERT_EQ(RunExport(o, error), kStatusOk) << error;
        const std::vector<uint8_t> out = ReadFile("out.csv");
        EXPECT_TRUE(std::string(out.begin(), out.end()) == expected);
        EXPECT_LE(files.reads, c.most_reads);
        // Twice the file's size: once for the keys and once for the rows. A second pass that read
        // whole blocks for single records would go far beyond it.
        EXPECT_LE(files.bytes_read, 2 * size);
    }
}

// The board rewrites ALLUSERS.DAT between the two passes of a sorted search
// (a nightly job): a record that is no longer the one its key was made from
// is never written, whether it is now a user the filter drops or the same
// user with another address; the run ends with the read status and no list.
TEST_F(ExportSearchTest, ASortedSearchWritesNoRecordThatChangedBetweenThePasses) {
    fs::create_directory(home_ / "bbs");
    DEFS d = DefaultDefs();
    SetSlot(d.AllusersDatPath, (home_ / "bbs").string() + "/");
    SetSlot(d.DisqualifyName[0], "SMITH");
    WriteFile("KEMBRILO.DEF", RecordBytes(d));
    // Twenty users, of whom those with a remainder of 1 (1, 5, 9, 13 and 17) carry the
    // disqualified name. Fifteen are kept, and `users[0]` and `users[1]` are one of each kind,
    // ready to be swapped.
    std::vector<TUserRec> users(20, BlankUser());
    for (std::size_t i = 0; i < users.size(); ++i) {
        SetText(users[i].UserName, (i % 4 == 1 ? "JOHN SMITH " : "ANN LEE ") + std::to_string(i));
        SetText(users[i].City, "TOWN " + std::to_string(i));
    }
    const std::string path = HomePath("bbs/ALLUSERS.DAT").string();
    std::string kept = "name,city\r\n";
    for (std::size_t i = 0; i < users.size(); ++i)
        if (i % 4 != 1)
            kept += "ANN LEE " + std::to_string(i) + ",TOWN " + std::to_string(i) + "\r\n";
    // The records sorted by name as strings: "ANN LEE 10" before "ANN LEE 2".
    std::vector<std::string> rows;
    // Cuts the kept rows apart after the header, so they can be put in the order that the sorted
    // run must give.
    for (std::size_t at = kept.find("\r\n") + 2; at < kept.size();) {
        const std::size_t end = kept.find("\r\n", at) + 2;
        rows.push_back(kept.substr(at, end - at));
        at = end;
    }
    std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
        return a.substr(0, a.find(',')) < b.substr(0, b.find(','));
    });
    std::string sorted = "name,city\r\n";
    for (const std::string& row : rows)
        sorted += row;

    struct Case {
        const char* what;
        std::function<void(std::vector<TUserRec>&)> rewrite;
        bool in_place; // written over the open file; otherwise a new file renamed over it
        int status;
    };
    const Case cases[] = {
        {"rewritten with the same records", [](std::vector<TUserRec>&) {}, true, kStatusOk},
        {"a kept user's place taken by one the filter drops",
         [](std::vector<TUserRec>& u) { std::swap(u[0], u[1]); }, true, kStatusRead},
        {"a kept user's address changed",
         [](std::vector<TUserRec>& u) { SetText(u[6].City, "ELSEWHERE"); }, true, kStatusRead},
        {"a new file renamed over it: the open one is read to the end",
         [](std::vector<TUserRec>& u) { std::swap(u[0], u[1]); }, false, kStatusOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("bbs/ALLUSERS.DAT", RecordBytes(users));
        bool rewritten = false;
        // Called before a read at a given place, which is how the sorted run fetches the records
        // for its rows, so the keys have been made by then. The flag makes the change happen once;
        // later reads find the file already rewritten.
        files.before_read_at = [&](const std::string& opened) {
            if (rewritten || opened.find("ALLUSERS.DAT") == std::string::npos) return;
            rewritten = true;
            std::vector<TUserRec> now = users;
            c.rewrite(now);
            const std::vector<uint8_t> bytes = RecordBytes(now);
            const std::string target = c.in_place ? path : path + ".new";
            // Opened without cutting the file, so that it keeps its length while it is written
            // over. A shrinking file would be a different failure from the one tested here.
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0),
                      static_cast<ssize_t>(bytes.size()));
            ::close(fd);
            // Renaming leaves the old file in place for whoever has it open. The run still reads
            // the records its keys came from, and so this row succeeds with the old list.
            if (!c.in_place) {
                ASSERT_EQ(::rename(target.c_str(), path.c_str()), 0);
            }
        };
        ExportOptions o;
        o.search = true;
        o.home = home_.string();
        o.output = HomePath("out.csv").string();
        o.sort = ExportSort::Name;
        o.fields_given = true;
        std::string bad;
        ASSERT_TRUE(ParseExportFields("name,city", o.layout.fields, bad));
        std::string error;
        EXPECT_EQ(RunExport(o, error), c.status) << error;
        // Without this a row could pass although the change never took place.
        EXPECT_TRUE(rewritten);
        if (c.status == kStatusOk) {
            const std::vector<uint8_t> out = ReadFile("out.csv");
            EXPECT_EQ(std::string(out.begin(), out.end()), sorted);
        } else {
            EXPECT_NE(error.find("changed while the file was read"), std::string::npos) << error;
            EXPECT_FALSE(FileExists("out.csv"));
        }
        fs::remove(HomePath("out.csv"));
        // The hook refers to variables of this round, which are gone in the next one, so it must
        // not stay.
        files.before_read_at = nullptr;
    }
}

// --- the address check ---------------------------------------------------------

namespace {

// A row without a reason is an address that must pass. `reason` is compared with the whole last
// column of the line, so an extra reason fails the test as well.
struct CheckCase {
    const char* what;
    Person address;
    std::string reason = ""; // the line's reasons; empty for a deliverable address
};

// Fills in the parts that the check does not look at closely, so a row shows only the place. An
// empty country is read as the home country, which the test sets to the United States by the
// locale.
Person PersonAt(std::string city, std::string state, std::string zip, std::string country = "") {
    return Person{"PAT LEE", "", "", "1 MAIN ST", "", city, state, zip, country};
}

const std::string kUsForms = "99999, 99999-9999 or 99999 9999";

// Addresses the post delivers that a naive rule (five digits, fifty states,
// each prefix one state's) would reject, then addresses it cannot deliver,
// one reason each.
std::vector<CheckCase> CheckCases() {
    // The passing rows come first, then those with a reason, and the order gives the record
    // numbers. The ZIP ranges decide many rows: 05501 is Massachusetts amid Vermont's numbers, and
    // 88510 is Texas amid New Mexico's. Prefix 213 belongs to nobody and passes, as an unknown
    // prefix is no proof of a mistake. The islands share the 969 range, so the last row names five
    // of them.
    return {
        {"the IRS in Holtsville, NY, below every state's ZIPs",
         PersonAt("HOLTSVILLE", "NY", "00501")},
        {"the IRS in Andover, MA, among Vermont's", PersonAt("ANDOVER", "MA", "05501")},
        {"Fishers Island, NY, among Connecticut's", PersonAt("FISHERS ISLAND", "NY", "06390")},
        {"the IRS in Austin, TX, among Oklahoma's", PersonAt("AUSTIN", "TX", "73301")},
        {"El Paso, TX, among New Mexico's", PersonAt("EL PASO", "TX", "88510-1234")},
        {"Alta, WY, across the line from Idaho", PersonAt("ALTA", "WY", "83414")},
        {"an APO in the Pacific", PersonAt("APO", "AP", "96278")},
        {"an FPO in Europe, ZIP+4", PersonAt("FPO", "AE", "09501-1234")},
        {"a DPO in the Americas, dotted", PersonAt("D.P.O.", "AA", "34025")},
        {"San Juan, PR", PersonAt("SAN JUAN", "PR", "00901")},
        {"St Thomas, VI", PersonAt("ST THOMAS", "VI", "00802")},
        {"the White House", PersonAt("WASHINGTON", "DC", "20500")},
        {"the District written D.C.", PersonAt("WASHINGTON", "D.C.", "20001")},
        {"the Postal Service in Washington", PersonAt("WASHINGTON", "DC", "56901")},
        {"Pago Pago, American Samoa, among Hawaii's", PersonAt("PAGO PAGO", "AS", "96799")},
        {"Hagatna, Guam", PersonAt("HAGATNA", "GU", "96910")},
        {"Majuro, Marshall Islands", PersonAt("MAJURO", "MH", "96960")},
        {"Koror, Palau", PersonAt("KOROR", "PW", "96940")},
        {"Anchorage, AK", PersonAt("ANCHORAGE", "AK", "99501")},
        {"Honolulu, HI", PersonAt("HONOLULU", "HI", "96813")},
        {"lower case", PersonAt("boston", "ma", "02134")},
        {"the state by its name", PersonAt("SPRINGFIELD", "Massachusetts", "01103")},
        {"the state by an old abbreviation", PersonAt("FARGO", "N. Dak.", "58102")},
        {"spaces around the values", PersonAt(" BOSTON ", " MA ", " 02134 ")},
        {"ZIP+4 with a space", PersonAt("BOSTON", "MA", "02134 0001")},
        {"the street on the second line",
         {"PAT LEE", "", "", "", "PO BOX 12", "BOSTON", "MA", "02134", ""}},
        {"a prefix the post has not assigned, perhaps new", PersonAt("SOMEWHERE", "MD", "21301")},
        {"the United States by name", PersonAt("BOSTON", "MA", "02134", "U.S.A.")},
        {"Puerto Rico as the country", PersonAt("SAN JUAN", "", "00901", "Puerto Rico")},
        {"the US Virgin Islands as the country",
         PersonAt("ST THOMAS", "", "00802", "U.S. Virgin Islands")},
        {"Micronesia as the country", PersonAt("POHNPEI", "", "96941", "Micronesia")},
        {"a UK postcode with a space", PersonAt("LONDON", "", "SW1A 1AA", "UK")},
        {"a UK postcode in small letters without it",
         PersonAt("LONDON", "", "sw1a1aa", "Great Britain")},
        {"a Canadian postcode", PersonAt("OTTAWA", "ON", "K1M 1M4", "Canada")},
        {"a Canadian postcode in small letters", PersonAt("OTTAWA", "on", "k1m 1m4", "CAN")},
        {"a German address, no state", PersonAt("D\x9aSSELDORF", "", "40212", "Deutschland")},
        {"a Dutch postcode", PersonAt("AMSTERDAM", "", "1012 AB", "Holland")},
        {"a Japanese postcode, no prefecture", PersonAt("TOKYO", "", "100-0001", "Japan")},
        {"Ireland, whose postcode is optional", PersonAt("DUBLIN", "", "", "Ireland")},
        {"a country without a row of its own", PersonAt("NAIROBI", "", "00100 GPO", "Kenya")},

        {"no name", {"", "", "", "1 MAIN ST", "", "BOSTON", "MA", "02134", ""}, "no name"},
        {"no street", {"PAT LEE", "ACME", "", "", "", "BOSTON", "MA", "02134", ""}, "no street"},
        {"no city", PersonAt("", "MA", "02134"), "no city"},
        {"blanks for a city", PersonAt("   ", "MA", "02134"), "no city"},
        {"no state", PersonAt("BOSTON", "", "02134"), "no state"},
        {"no ZIP", PersonAt("BOSTON", "MA", ""), "no ZIP code"},
        {"four digits", PersonAt("BOSTON", "MA", "0213"),
         "ZIP code '0213' is no UNITED STATES ZIP code (" + kUsForms + ")"},
        {"a short plus-four", PersonAt("BOSTON", "MA", "02134-12"),
         "ZIP code '02134-12' is no UNITED STATES ZIP code (" + kUsForms + ")"},
        {"a letter O for a zero", PersonAt("BOSTON", "MA", "O2134"),
         "ZIP code 'O2134' is no UNITED STATES ZIP code (" + kUsForms + ")"},
        {"a state that does not exist", PersonAt("BOSTON", "XM", "02134"),
         "state 'XM' is no US state, territory or military code"},
        {"a ZIP of another state", PersonAt("BOSTON", "CA", "02134"),
         "ZIP code 02134 belongs to MA, not CA"},
        {"an APO with the old state", PersonAt("APO", "NY", "09012"),
         "ZIP code 09012 belongs to AE, not NY"},
        {"an APO ZIP that is no military one", PersonAt("APO", "AE", "12345"),
         "ZIP code 12345 belongs to NY, not AE"},
        {"military mail to a town", PersonAt("RAMSTEIN", "AE", "09094"),
         "military mail to AE needs APO, FPO or DPO as its city"},
        {"the IRS's ZIP in Holtsville, another state", PersonAt("HOLTSVILLE", "NJ", "00501"),
         "ZIP code 00501 belongs to NY, not NJ"},
        {"the Postal Service's Washington ZIP, another state",
         PersonAt("WASHINGTON", "VA", "56901"), "ZIP code 56901 belongs to DC, not VA"},
        {"an AA ZIP in Florida", PersonAt("MIAMI", "FL", "34025"),
         "ZIP code 34025 belongs to AA, not FL"},
        {"an El Paso ZIP in New Mexico", PersonAt("LAS CRUCES", "NM", "88510"),
         "ZIP code 88510 belongs to TX, not NM"},
        {"a country that is none", PersonAt("POSEIDONIA", "", "12345", "Atlantis"),
         "unrecognised country 'Atlantis'"},
        {"a Canadian address without its province", PersonAt("OTTAWA", "", "K1M 1M4", "Canada"),
         "no state"},
        {"a short Canadian postcode", PersonAt("OTTAWA", "ON", "K1M 1M", "Canada"),
         "postcode 'K1M 1M' is no CANADA postcode (A9A 9A9 or A9A9A9)"},
        {"a short German postcode", PersonAt("BERLIN", "", "1011", "Germany"),
         "postcode '1011' is no GERMANY postcode (99999)"},
        {"a German address without a postcode", PersonAt("BERLIN", "", "", "DE"), "no postcode"},
        {"a UK postcode cut short", PersonAt("LONDON", "", "SW1A 1A", "United Kingdom"),
         "postcode 'SW1A 1A' is no UNITED KINGDOM postcode"},
        {"Puerto Rico as the country, a New York ZIP",
         PersonAt("SAN JUAN", "", "10001", "Puerto Rico"), "ZIP code 10001 belongs to NY, not PR"},
        {"a territory's ZIP for another territory", PersonAt("HAGATNA", "PR", "96910"),
         "ZIP code 96910 belongs to GU, MP, FM, MH or PW, not PR"},
    };
}

// The lines of a --check run by record number: the name and the reasons.
std::map<int, std::pair<std::string, std::string>> CheckLines(const std::string& out) {
    // Takes each line apart at its first two tabs: in "3, tab, name, tab, no city" the number
    // becomes the key. It relies on names being printed without tabs, which the exporter replaces
    // with spaces.
    std::map<int, std::pair<std::string, std::string>> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t name = line.find('\t'), reasons = line.find('\t', name + 1);
        lines[std::stoi(line.substr(0, name))] = {line.substr(name + 1, reasons - name - 1),
                                                  line.substr(reasons + 1)};
    }
    return lines;
}

} // namespace

TEST_F(ExportTest, CheckNamesExactlyTheRecordsThePostCannotDeliver) {
    const std::vector<CheckCase> cases = CheckCases();
    std::vector<TUserRec> users;
    // Counted from the table, so that a row added there changes the expected summary by itself.
    long undeliverable = 0;
    for (const CheckCase& c : cases) {
        users.push_back(MakeUser(c.address));
        undeliverable += !c.reason.empty();
    }
    Write("users.dat", RecordBytes(users));
    // The locale makes the United States the home country for the rows that name none, whatever
    // the machine is set to.
    const Ran r = Export({"users.dat", "--check"}, "", {"LC_ALL=en_US.UTF-8"});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = CheckLines(r.out);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto line = lines.find(static_cast<int>(i) + 1);
        if (cases[i].reason.empty()) {
            // The text after << is evaluated only when the check fails, that is, when there is a
            // line. Otherwise it would look into the end of the map.
            EXPECT_EQ(line, lines.end()) << line->second.second;
            // Nothing the check passes is left off the labels as incomplete.
            EXPECT_TRUE(PostalAddressComplete(users[i], *CountryByCode("US")));
            // Passing rows end here, after the check that the labels would take the address too:
            // both answers come from separate functions and must not contradict each other.
            continue;
        }
        ASSERT_NE(line, lines.end());
        EXPECT_EQ(line->second.first, cases[i].address.name);
        EXPECT_EQ(line->second.second, cases[i].reason);
    }
    // The summary goes to standard error, which leaves standard output to the lines alone.
    EXPECT_EQ(r.err, "kembrilo-export: " + std::to_string(undeliverable) + " of " +
                         std::to_string(users.size()) +
                         " records cannot be delivered as they stand\n");
}

TEST_F(ExportTest, CheckReadsAnEmptyCountryAsTheHomeCountry) {
    // The first two records name no country and are read as German: 40212 fits, the Canadian
    // postcode does not. The last two say USA and are judged by American rules whatever the home
    // country is, so record 4 is refused for its state.
    Write("users.dat", RecordBytes(std::vector<TUserRec>{
                           MakeUser(PersonAt("D\x9aSSELDORF", "", "40212")),
                           MakeUser(PersonAt("OTTAWA", "ON", "K1M 1M4")),
                           MakeUser(PersonAt("BOSTON", "MA", "02134", "USA")),
                           MakeUser(PersonAt("BOSTON", "XM", "02134", "USA")),
                       }));
    // Germany by the locale, and by the option over the locale.
    const std::pair<std::vector<std::string>, std::string> homes[] = {
        {{}, "LC_ALL=de_DE.UTF-8"},
        {{"--home-country", "DE"}, "LC_ALL=en_US.UTF-8"},
    };
    for (const auto& [option, locale] : homes) {
        SCOPED_TRACE(locale);
        std::vector<std::string> args = {"users.dat", "--check"};
        args.insert(args.end(), option.begin(), option.end());
        const Ran r = Export(args, "", {locale});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "2\tPAT LEE\tpostcode 'K1M 1M4' is no GERMANY postcode (99999)\n"
                         "4\tPAT LEE\tstate 'XM' is no US state, territory or military code\n");
    }
}

TEST_F(ExportTest, CheckRunsOnTheInputOfAnyRunAndExitsByWhatItFound) {
    const TUserRec good = MakeUser(PersonAt("BOSTON", "MA", "02134"));
    TUserRec no_city = MakeUser(PersonAt("", "MA", "02134"));
    // The tab, the CR and the LF each become a space, hence the two spaces after the name in the
    // expected lines. Left as they are, they would add a column and a line.
    SetText(no_city.UserName, "SMITH\tJONES\r\n"); // kept on its one line
    TUserRec dropped = MakeUser(PersonAt("", "MA", "02134"));
    SetText(dropped.UserName, "DROPPED BY NAME");
    fs::create_directory(dir_ / "bbs");
    // The order matters for the numbers: the filter drops the first record, and the faulty one
    // must still be reported as 3, its place in the file, while the summary counts the two that
    // are left.
    Write("bbs/ALLUSERS.DAT", RecordBytes(std::vector<TUserRec>{dropped, good, no_city}));
    WriteSettings([](DEFS& d) { SetSlot(d.DisqualifyName[0], "DROPPED"); });
    Write("CAPTURED.DAT", RecordBytes(std::vector<TUserRec>{good, good}));
    Write("empty.dat", std::string());

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The exit code answers the question: 0 when all can be delivered, 1 when some cannot. A wrong
    // command line stays 2 and a missing input 50, so a script can tell a bad address from a bad
    // call. An empty file has nothing wrong in it.
    const Case cases[] = {
        {"the captured records, all deliverable",
         {"--check"},
         0,
         "",
         "kembrilo-export: 0 of 2 records cannot be delivered as they stand\n"},
        {"an empty file",
         {"--check", "empty.dat"},
         0,
         "",
         "kembrilo-export: 0 of 0 records cannot be delivered as they stand\n"},
        {"the saved search: the filter's records, numbered as in ALLUSERS.DAT",
         {"--check", "--search"},
         1,
         "3\tSMITH JONES  \tno city\n",
         "kembrilo-export: 1 of 2 records cannot be delivered as they stand\n"},
        {"the same file without the filter",
         {"--check", "bbs/ALLUSERS.DAT"},
         1,
         "1\tDROPPED BY NAME\tno city\n3\tSMITH JONES  \tno city\n",
         "kembrilo-export: 2 of 3 records cannot be delivered as they stand\n"},
        {"a list option", {"--check", "--format", "labels"}, 2, "", "--format does not go with"},
        {"another list option", {"--sort", "zip", "--check"}, 2, "", "--sort does not go with"},
        {"a letter's option", {"--check", "--paper", "a4"}, 2, "", "--paper does not go with"},
        {"no input", {"--check", "nothing.dat"}, 50, "", "cannot open nothing.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran r = Export(c.args, "", {"LC_ALL=en_US.UTF-8"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The help tells of it, and so the shell's completion offers it.
    EXPECT_NE(Export({"--help"}).out.find("\n  --check "), std::string::npos);
    // With --output the lines go to the file, whole.
    const Ran r =
        Export({"--check", "--search", "-o", "undeliverable.txt"}, "", {"LC_ALL=en_US.UTF-8"});
    // The status tells of the undeliverable record even though the lines went to a file.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Slurp(dir_ / "undeliverable.txt"), "3\tSMITH JONES  \tno city\n");
}

// A file of more records than 32 bits count (3 TB, sparse): each record is
// read from its own place, and a sorted run's key keeps its number whole.
TEST_F(ExportSearchTest, RecordNumbersPastFourBillionReachTheirOwnPlace) {
    // The first number that does not fit in 32 bits; cut to 32 bits it would be 0.
    constexpr uint64_t kBeyond = uint64_t{1} << 32;
    const fs::path users = home_ / "ALLUSERS.DAT";
    const int fd = ::open(users.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The file is made long without being written, so it takes up room only for the records stored
    // below. Its last record has the number 2^32 + 7.
    if (::ftruncate(fd, static_cast<off_t>((kBeyond + 8) * sizeof(TUserRec))) != 0) {
        // close may change errno, so the reason is kept before it is called. A file system that
        // cannot hold such a size skips the test; any other error fails it.
        const int why = errno;
        ::close(fd);
        if (why == EFBIG) GTEST_SKIP() << "no file of 3 TB on this file system";
        FAIL() << std::strerror(why);
    }
    // Distinct records at the numbers whose low 32 bits are those of others.
    const uint64_t numbers[] = {3, kBeyond - 1, kBeyond, kBeyond + 3};
    // 3 and 2^32 + 3 have the same low half, and 2^32 would turn into 0. Each record carries its
    // own number as its name, so a number that was cut on the way brings up the wrong text or a
    // blank.
    for (const uint64_t n : numbers) {
        TUserRec u = BlankUser();
        SetText(u.UserName, "RECORD " + std::to_string(n));
        const std::vector<uint8_t> bytes = RecordBytes(u);
        ASSERT_EQ(
            ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(n * sizeof(TUserRec))),
            static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);

    const int dat = dos_sopen(users.c_str(), kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    ASSERT_GE(dat, 0);
    for (const uint64_t n : numbers) {
        SCOPED_TRACE(n);
        TUserRec got[2];
        // Two records are asked for and two exist behind each of the numbers, the highest being
        // 2^32 + 4. Only the first is compared.
        ASSERT_EQ(ReadUserRecordsAt(dat, got, 2, n), 2);
        EXPECT_EQ(shown_text(got[0].UserName), "RECORD " + std::to_string(n));
        // The keys of both sort orders have to carry the number in full, since the second pass of
        // a sorted run finds the record by it.
        EXPECT_EQ(ZipKey(got[0], n).record, n);
        EXPECT_EQ(NameKey(got[0], n).record, n);
    }
    TUserRec last[4];
    // From 2^32 + 6 only that record and the next are left, so a request for four gives two and no
    // error.
    EXPECT_EQ(ReadUserRecordsAt(dat, last, 4, kBeyond + 6), 2) << "the end is where the file ends";
    dos_close(dat);
}

// The home is read where its name led at the start: a link given as --home
// and re-pointed once the settings are read sends neither CAPTURED.DAT nor
// a relative user-file directory elsewhere.
TEST_F(ExportSearchTest, AHomeLinkRepointedDuringTheRunIsReadWhereItLedAtTheStart) {
    const fs::path link = home_ / "home";
    // Two homes of the same shape, whose records say which one they came from. The user-file
    // directory is stored as the relative name data/, so it has to be looked up from the home.
    for (const char* side : {"a", "b"}) {
        const fs::path dir = home_ / side;
        fs::create_directories(dir / "data");
        DEFS d = DefaultDefs();
        SetSlot(d.AllusersDatPath, "data/");
        WriteFile(std::string(side) + "/KEMBRILO.DEF", RecordBytes(d));
        for (const auto& [file, who] : {std::pair{"CAPTURED.DAT", "CAPTURED IN "},
                                        std::pair{"data/ALLUSERS.DAT", "USER IN "}}) {
            TUserRec u = BlankUser();
            SetText(u.UserName, who + std::string(side));
            WriteFile(std::string(side) + "/" + file, RecordBytes(u));
        }
    }
    for (const bool search : {false, true}) {
        SCOPED_TRACE(search ? "--search" : "CAPTURED.DAT");
        // Removes the link and not the directory behind it; the last round left it pointing to
        // `b`.
        fs::remove(link);
        fs::create_directory_symlink(home_ / "a", link);
        // Runs when the settings are read, by which time the run has already found its home. From
        // here on the link's name leads to `b`, and a run that went by the name again would pick
        // up the records there.
        files.before_read = [&](const std::string& path) {
            if (path.find("KEMBRILO.DEF") == std::string::npos) return;
            fs::create_directory_symlink(home_ / "b", home_ / "next");
            // The new link is made under another name and renamed over the old one, so there is no
            // moment at which the home does not exist.
            fs::rename(home_ / "next", link);
        };
        ExportOptions o = InProcess(link.string(), "name");
        o.search = search;
        std::string error;
        EXPECT_EQ(RunExport(o, error), kStatusOk) << error;
        files.before_read = nullptr;
        // Confirms that the hook did its work; with the link still on `a` the expected list would
        // prove nothing.
        EXPECT_EQ(fs::read_symlink(link), home_ / "b") << "re-pointed during the run";
        EXPECT_EQ(Output(),
                  std::string("name\r\n") + (search ? "USER IN a" : "CAPTURED IN a") + "\r\n");
    }
}
