// kembrilo-export, run as the real binary on real files: the formats byte for
// byte, the field choice, the sort orders, the exit codes, the output file and
// its links, the settings it reads but never writes, and --search against the
// program's own search.
#include "export.h"
#include "harness.h"
#include "test_robust.h"

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status; // the exit code, or 128 + the signal that ended it
    std::string out, err;
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv in `dir` with standard output into `out_path` (a file of the
// directory when empty) and standard error captured.
Ran RunIn(const fs::path& dir, const std::vector<std::string>& argv, std::string out_path = "") {
    const fs::path err_path = dir / ".stderr";
    const bool own_out = out_path.empty();
    if (own_out) out_path = (dir / ".stdout").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Ran r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (own_out) r.out = Slurp(out_path);
    r.err = Slurp(err_path);
    fs::remove(err_path);
    if (own_out) fs::remove(out_path);
    return r;
}

template <std::size_t N> void FillText(PStr<N>& field, char c) {
    field.len = 255; // more than the field holds: read as the whole field
    std::memset(field.text, c, N - 1);
}

// The records of the format table, then a piece of a record that the reader
// must ignore.
std::vector<uint8_t> FormatFixture() {
    std::vector<TUserRec> users(4, BlankUser());
    TUserRec& special = users[0];
    SetText(special.UserName, "Jos\x82 Pe\xA4"
                              "a"); // é, ñ
    SetText(special.Company, "ACME, \"Best\" Widgets");
    SetText(special.Address1, "12 M\x81hle St\r\nApt 3"); // ü, a line break
    SetText(special.City, "K\x94ln");                     // ö
    SetText(special.Zip, "12345-6789");
    SetText(special.Country, "DE");
    special.Status.set(-42);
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
    full.Status.set(INT32_MIN);

    // users[2] stays empty.

    // An ü where a vCard line reaches 75 octets: "NOTE:" and 69 characters
    // come first.
    TUserRec& fold = users[3];
    SetText(fold.UserName, "Fold Test");
    SetText(fold.Comment[0], std::string(30, 'a'));
    SetText(fold.Comment[1], std::string(30, 'b'));
    SetText(fold.Comment[3], "ccccc\x81"
                             "ccc");

    std::vector<uint8_t> bytes = RecordBytes(users);
    bytes.insert(bytes.end(), 100, 'x');
    return bytes;
}

// One record whose values only some formats must treat apart.
std::vector<uint8_t> EdgeFixture() {
    TUserRec u = BlankUser();
    SetText(u.UserName, "Ann Smith;Jr");
    SetText(u.Address1, "1 Main St");
    SetText(u.City, "Old\rTown"); // a CR without its LF
    SetText(u.Zip, "12345");
    SetText(u.Comment[0], "unit\x1Fseparated");
    return RecordBytes(std::vector<TUserRec>{u});
}

const std::string kFixtureFields =
    "name,company,title,address1,city,zip,country,status,from,comments";
const std::string kFull30 = "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmm";
const std::string kFullComments =
    kFull30 + "; " + kFull30 + "; " + kFull30 + "; " + kFull30 + "; " + kFull30;

struct FormatCase {
    const char* what;
    std::vector<std::string> args;
    std::string expected;
    const char* file = "users.dat"; // FormatFixture; edges.dat: EdgeFixture
};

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
        {"vcard in code page 437: one byte is one character when folding",
         {"--format", "vcard", "--encoding", "cp437", "--fields", "comments"},
         "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Jos\x82 Pe\xA4"
         "a\r\nN:Pe\xA4"
         "a;Jos\x82;;;\r\n"
         "NOTE:VIP; pays dues; calls\tlate\r\nEND:VCARD\r\n"
         "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:NNNNNNNNNNNNNNNNNNNNNNNNN\r\n"
         "N:NNNNNNNNNNNNNNNNNNNNNNNNN;;;;\r\n"
         "NOTE:" +
             kFull30 + "; " + kFull30 + "; mmmmmm\r\n " + std::string(24, 'm') + "; " + kFull30 +
             "; " + std::string(16, 'm') + "\r\n " + std::string(14, 'm') +
             "\r\nEND:VCARD\r\n"
             "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:\r\nEND:VCARD\r\n"
             "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Fold Test\r\nN:Test;Fold;;;\r\n"
             "NOTE:" +
             std::string(30, 'a') + "; " + std::string(30, 'b') + "; ccccc\x81\r\n ccc\r\n" +
             "END:VCARD\r\n"},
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
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
    }

    Ran Export(std::vector<std::string> args, std::string out_path = "") {
        args.insert(args.begin(), EXPORT_BINARY);
        return RunIn(dir_, args, out_path);
    }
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
        DEFS d = DefaultDefs();
        SetSlot(d.AllusersDatPath, (dir_ / "bbs").string() + "/");
        if (edit) edit(d);
        Write("KEMBRILO.DEF", RecordBytes(d));
        return d;
    }
    // Users with the given names and ZIPs.
    void WriteUsers(const fs::path& name,
                    const std::vector<std::pair<std::string, std::string>>& users) {
        std::vector<TUserRec> records;
        for (const auto& [user, zip] : users) {
            TUserRec u = BlankUser();
            SetText(u.UserName, user);
            SetText(u.Zip, zip);
            SetText(u.City, "CITY OF " + user);
            records.push_back(u);
        }
        Write(name, RecordBytes(records));
    }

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
        std::vector<std::string> args = {c.file, "--fields", kFixtureFields};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = Export(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
    }
}

// --- the fields ----------------------------------------------------------------

TEST_F(ExportTest, DefaultFieldsAreTheStoredSelectionWithoutThePassword) {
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

    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "name,zip,status\r\nANN LEE,02134,7\r\n"},
        {{"--fields", "password,name"}, "password,name\r\nSECRET,ANN LEE\r\n"},
        {{"--fields", "zip,zip"}, "zip,zip\r\n02134,02134\r\n"},
    };
    for (const Case& c : cases) {
        const Ran r = Export(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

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
    const std::string stored = Slurp(dir_ / "KEMBRILO.DEF");
    const auto stamp = fs::last_write_time(dir_ / "KEMBRILO.DEF");
    r = Export({"--home", dir_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 6), "title,");
    EXPECT_EQ(Slurp(dir_ / "KEMBRILO.DEF"), stored);
    EXPECT_EQ(fs::last_write_time(dir_ / "KEMBRILO.DEF"), stamp);

    // Unreadable: the defaults, with a word on standard error.
    fs::remove(dir_ / "KEMBRILO.DEF");
    fs::create_directory(dir_ / "KEMBRILO.DEF");
    r = Export({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, defaults_csv);
    EXPECT_NE(r.err.find("KEMBRILO.DEF"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("default settings"), std::string::npos) << r.err;
}

// --- the sort orders -----------------------------------------------------------

TEST_F(ExportTest, SortByZipIsBulkMailOrderAndStable) {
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

TEST_F(ExportTest, ManyEqualKeysKeepTheirFileOrder) {
    // More equal keys than a sort handles by insertion: the names fold alike
    // but show their place in the file.
    std::vector<std::pair<std::string, std::string>> users;
    std::string expected_zip = "name\r\n", expected_name = "name\r\n";
    for (int i = 0; i < 40; ++i) {
        std::string name = "pat lee";
        for (std::size_t bit = 0; bit < name.size(); ++bit)
            if ((i >> bit) & 1 && name[bit] != ' ') name[bit] = static_cast<char>(name[bit] - 32);
        users.push_back({name, "55555"});
        expected_zip += name + "\r\n";
    }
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

TEST_F(ExportTest, SortByNameIsByLastWordThenWholeNameIgnoringCase) {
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
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err_part; // "" for none: nothing on standard error
        std::string out_part;
    };
    const Case cases[] = {
        {"help", {"--help"}, 0, "", "Usage: kembrilo-export"},
        {"version", {"--version"}, 0, "", "kembrilo-export 1"},
        {"unknown option", {"--colour"}, 2, "'--colour'", ""},
        {"unknown field", {"--fields", "name,shoe_size"}, 2, "'shoe_size'", ""},
        {"empty field name", {"--fields", "name,"}, 2, "unknown field ''", ""},
        {"unknown format", {"--format", "xml"}, 2, "'xml'", ""},
        {"unknown sort", {"--sort", "age"}, 2, "'age'", ""},
        {"unknown encoding", {"--encoding", "latin1"}, 2, "'latin1'", ""},
        {"option without its value", {"--format"}, 2, "'--format' needs a value", ""},
        {"two files", {"a.dat", "b.dat"}, 2, "'b.dat'", ""},
        {"a file with --search", {"--search", "a.dat"}, 2, "--search", ""},
        {"missing file", {"nothing.dat"}, 50, "nothing.dat: No such file", ""},
        {"no captured file", {"--home", "sub"}, 50, "sub/CAPTURED.DAT", ""},
        {"no user file", {"--search", "--home", "sub"}, 50, "ALLUSERS.DAT", ""},
        {"a read error", {"/proc/self/mem"}, 60, "cannot read /proc/self/mem", ""},
        {"no room for the output", {"-o", "missing/dir/out.csv"}, 70, "missing/dir/out.csv", ""},
        {"output over the input", {"-o", "CAPTURED.DAT"}, 2, "would replace CAPTURED.DAT", ""},
        {"output over the settings", {"-o", "KEMBRILO.DEF"}, 2, "would replace KEMBRILO.DEF", ""},
    };
    fs::create_directory(dir_ / "sub");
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
            EXPECT_EQ(r.err.rfind("kembrilo-export: ", 0), 0u) << r.err;
            EXPECT_EQ(r.out, "");
        }
        EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    }
    EXPECT_EQ(Slurp(dir_ / "KEMBRILO.DEF"), settings);
    EXPECT_EQ(Slurp(dir_ / "CAPTURED.DAT"), captured);
    // A full standard output.
    const Ran full = Export({}, "/dev/full");
    EXPECT_EQ(full.status, 70);
    EXPECT_NE(full.err.find("standard output: No space left"), std::string::npos) << full.err;
}

// --- the output file -----------------------------------------------------------

TEST_F(ExportTest, OutputFileIsOwnerOnlyAndHoldsWhatStandardOutputGets) {
    Write("users.dat", FormatFixture());
    const Ran piped = Export({"users.dat", "--format", "jsonl"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    ::umask(0);
    Write("out.jsonl", std::string("old contents"));
    fs::permissions(dir_ / "out.jsonl", fs::perms(0644));
    const Ran r = Export({"users.dat", "--format", "jsonl", "-o", "out.jsonl"});
    ::umask(022);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Slurp(dir_ / "out.jsonl"), piped.out);
    EXPECT_EQ(fs::status(dir_ / "out.jsonl").permissions(), fs::perms(0600));
    // Nothing else is left in the directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.jsonl", "users.dat"}));
}

TEST_F(ExportTest, OutputThroughAPlantedLinkLeavesItsTargetAlone) {
    Write("CAPTURED.DAT", RecordBytes(BlankUser()));
    Write("victim", std::string("precious"));
    fs::permissions(dir_ / "victim", fs::perms(0644));
    struct Case {
        const char* what;
        std::string target;
    };
    const Case cases[] = {{"link to a file", (dir_ / "victim").string()},
                          {"dangling link", (dir_ / "would-be-created").string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "out.csv");
        fs::create_symlink(c.target, dir_ / "out.csv");
        const Ran r = Export({"-o", "out.csv", "--fields", "name"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(dir_ / "out.csv"));
        EXPECT_EQ(Slurp(dir_ / "out.csv"), "name\r\n\r\n");
        EXPECT_EQ(Slurp(dir_ / "victim"), "precious");
        EXPECT_EQ(fs::status(dir_ / "victim").permissions(), fs::perms(0644));
        EXPECT_FALSE(fs::exists(dir_ / "would-be-created"));
    }
}

TEST_F(ExportTest, AnOutputThatFailsHalfWayLeavesTheOldFileAndNoPiece) {
    // 2000 records give some 30 kB of CSV; the file size limit (ulimit -f, in
    // blocks of 512 bytes here) stops it after 1 kB. With SIGXFSZ ignored the
    // write fails (EFBIG); otherwise the signal ends the process.
    std::vector<TUserRec> users(2000, BlankUser());
    for (auto& u : users)
        SetText(u.UserName, "A USER WITH A LONG NAME");
    Write("CAPTURED.DAT", RecordBytes(users));
    Write("out.csv", std::string("old list"));
    struct Case {
        const char* what;
        std::string traps;
        int status;
    };
    const Case cases[] = {{"the write fails", "trap '' XFSZ; ", 70},
                          {"a signal ends it", "", 128 + SIGXFSZ}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = c.traps + "ulimit -c 0; ulimit -f 2; exec '" +
                                   std::string(EXPORT_BINARY) + "' -o out.csv";
        const Ran r = RunIn(dir_, {"/bin/sh", "-c", script});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 70) {
            EXPECT_NE(r.err.find("cannot write out.csv"), std::string::npos) << r.err;
        }
        EXPECT_EQ(Slurp(dir_ / "out.csv"), "old list");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"CAPTURED.DAT", "out.csv"}));
    }
}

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
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", EXPORT_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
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
    for (std::size_t i = 0; i < users.size(); ++i)
        SetText(users[i].UserName, "USER " + std::to_string(i));
    Write("CAPTURED.DAT", RecordBytes(users));
    fs::permissions(dir_ / "CAPTURED.DAT", fs::perms(0644));
    const Ran many = Export({"--fields", "name"});
    // (The leak checker of a sanitizer build needs a thread of its own at the end.)
    const Ran alone =
        RunIn(dir_, {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/setpriv",
                     "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
                     "--nproc=1", EXPORT_BINARY, "--fields", "name"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, many.out);
    EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 3001);
}

// A byte each format treats apart, wherever it stands in a full field (the
// vCard's ORG, whose value is compound) or in the joined comments: a value is
// tested and copied in pieces, and a byte at any place of any piece counts.
TEST_F(ExportTest, AByteTreatedApartCountsWhereverItStands) {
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
        for (std::size_t at = 0; at < 30; ++at) {
            TUserRec u = BlankUser();
            std::string company(30, 'x');
            company[at] = sp.byte;
            SetText(u.Company, company);
            users.push_back(u);
            const std::string before(at, 'x'), after(29 - at, 'x');
            const std::string text = sp.byte == '\0' ? before : before + sp.csv + after;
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
    for (std::size_t at = 0; at < 5 * 32 - 2; ++at) {
        if (at % 32 >= 30) continue; // the separators
        TUserRec u = BlankUser();
        std::string joined;
        for (std::size_t c = 0; c < 5; ++c) {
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

// A vCard line is folded at 75 octets, never inside a UTF-8 sequence and not
// sooner than it must be, for characters of two and three octets at every
// place around the fold, on the first line and on continuations.
TEST_F(ExportTest, VCardFoldsKeepEveryCharacterWholeAndLinesFull) {
    std::vector<TUserRec> users;
    std::vector<std::string> notes; // each card's NOTE unfolded
    auto utf8 = [](const std::string& cp437) {
        std::string out;
        for (const char c : cp437)
            out += c == '\xC4' ? "\xE2\x94\x80" : c == '\x82' ? "\xC3\xA9" : std::string(1, c);
        return out;
    };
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
                EXPECT_NE(static_cast<unsigned char>(content[0]) & 0xC0, 0x80) << l;
            }
            // Full: the next line's first character would not have fitted.
            if (l + 1 < lines.size()) {
                EXPECT_GT(line.size() + octets(static_cast<unsigned char>(lines[l + 1][1])), 75u)
                    << l;
            }
            unfolded += content;
        }
        EXPECT_EQ(unfolded, notes[i]);
    }
}

// The formatters are no more than the processors the process may run on (the
// writer takes one of them): pinned to one or two, it runs as many threads
// whatever the machine has.
TEST_F(ExportTest, ItRunsNoMoreThreadsThanItsProcessors) {
    std::vector<TUserRec> users(60000, BlankUser());
    for (std::size_t i = 0; i < users.size(); ++i)
        SetText(users[i].UserName, "USER " + std::to_string(i));
    Write("CAPTURED.DAT", RecordBytes(users));
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (cpus.size() < n) continue;
        SCOPED_TRACE(std::to_string(n) + " processors");
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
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
        for (int waited = 0; waited < 60000 && queued < 65536; waited += 10) {
            ASSERT_EQ(::ioctl(pipe_fds[0], FIONREAD, &queued), 0);
            if (queued < 65536) ::usleep(10000);
        }
        std::size_t threads = 0;
        for ([[maybe_unused]] const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
            ++threads;
        ::kill(pid, SIGKILL);
        ::close(pipe_fds[0]);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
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
    for (int run = 0; run < 3; ++run) {
        const Ran r = Export({"--fields", "name"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto differs = std::mismatch(r.out.begin(), r.out.end(), expected.begin()).first;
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
                fs::remove(e.path());
            }
        }
        ASSERT_NE(log.find("libc.so"), std::string::npos) << what << ": no loader log";
        EXPECT_EQ(log.find("libcups"), std::string::npos) << what;
    }
}

// --- the saved search ----------------------------------------------------------

class ExportSearchTest : public ProgramTest {};

TEST_F(ExportSearchTest, SearchKeepsExactlyWhatTheProgramsSearchCaptures) {
    fs::create_directory(home_ / "bbs");
    const std::string users = (home_ / "bbs" / "ALLUSERS.DAT").string();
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
        ASSERT_EQ(LoadDefinitions(), kStatusOk);
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kChunkBytes));
        output_chunk = static_cast<TUserRec*>(mem_zalloc(kChunkBytes));
        Keys({KB_SPACE});
        ASSERT_EQ(PerformSearch(), kStatusOk);
        const std::vector<uint8_t> captured = ReadFile("CAPTURED.DAT");
        ASSERT_GT(captured.size(), 0u);
        ASSERT_LT(captured.size(), 3000u * sizeof(TUserRec));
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
            EXPECT_EQ(static_cast<std::size_t>(
                          std::count(searched.out.begin(), searched.out.end(), '\n')),
                      1 + captured.size() / sizeof(TUserRec));
        }
        // The export wrote no CAPTURED.DAT of its own.
        EXPECT_FALSE(FileExists("CAPTURED.DAT"));
        mem_release(data_chunk);
        mem_release(output_chunk);
        data_chunk = output_chunk = nullptr;
    }
}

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
        growing.pending.resize(all.size() + c.tail, 0xEE);
        growing.pieces = c.pieces;
        Platform p = platform_current();
        p.files = &growing;
        platform_use(p);

        ExportOptions o;
        o.search = true;
        o.home = home_.string();
        o.output = HomePath("out.csv").string();
        o.fields_given = true;
        std::string bad;
        ASSERT_TRUE(ParseExportFields("name,status", o.layout.fields, bad));
        std::string error;
        EXPECT_EQ(RunExport(o, error), kStatusOk) << error;
        const std::vector<uint8_t> out = ReadFile("out.csv");
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
        EXPECT_GT(growing.reads, 2);
        p.files = &files;
        platform_use(p);
    }
}

// A read that fails in the middle of the file, whichever block meets it, ends
// the run with the read status, and the output file is not made.
TEST_F(ExportSearchTest, AReadFailingInTheMiddleLeavesNoOutput) {
    std::vector<TUserRec> users(3000, BlankUser());
    for (std::size_t i = 0; i < users.size(); ++i)
        SetText(users[i].UserName, "USER " + std::to_string(i));
    WriteFile("CAPTURED.DAT", RecordBytes(users));
    for (const int failing_read : {0, 1, 5, 11}) {
        SCOPED_TRACE(failing_read);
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
        EXPECT_FALSE(FileExists("out.csv"));
    }
}
