// kembrilo-export's whole documents, read by the tools people read them with:
// the workbook by openpyxl and by LibreOffice against the CSV export of the
// same records; the label and envelope PDFs by pdfinfo and pdftotext -bbox
// against the published geometry of the sheets and envelopes; --unique on
// near-duplicate addresses.
#include "harness.h"
#include "shell.h"

#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <regex>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status = -1; // the exit code, or 128 + the signal that ended it
    std::string out, err;
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts argv (through the PATH) in `dir` in a process group of its own, its
// standard output into `out_file` and its standard error into dir/.stderr.
pid_t StartTool(const fs::path& dir, const std::vector<std::string>& argv,
                const fs::path& out_file) {
    const fs::path err_file = dir / ".stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close_range(3, ~0U, 0); // the limits a test sets count the run's own files only
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Collects a run of StartTool. One that is not done within `timeout` is
// stopped with its whole process group (LibreOffice starts helpers).
Ran FinishTool(pid_t pid, const fs::path& dir, const fs::path& out_file, bool read_out,
               std::chrono::seconds timeout = std::chrono::seconds(300)) {
    Ran r;
    int wstatus = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        r.err = "timed out; ";
    }
    ::kill(-pid, SIGKILL); // whatever the run left behind in its group
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (read_out) r.out = Slurp(out_file);
    r.err += Slurp(dir / ".stderr");
    return r;
}

// Runs argv (through the PATH) in `dir`, its standard output into `out_path`
// when given, else captured.
Ran RunTool(const fs::path& dir, const std::vector<std::string>& argv,
            const fs::path& out_path = {},
            std::chrono::seconds timeout = std::chrono::seconds(300)) {
    const fs::path out_file = out_path.empty() ? dir / ".stdout" : out_path;
    return FinishTool(StartTool(dir, argv, out_file), dir, out_file, out_path.empty(), timeout);
}

// --- pdftotext -bbox ---------------------------------------------------------

struct Word {
    int page; // from 1
    double x0, y0, x1, y1;
    std::string text;
};

struct PdfText {
    double width = 0, height = 0; // of the first page
    std::vector<Word> words;
};

PdfText ReadWords(const fs::path& dir, const fs::path& pdf) {
    PdfText t;
    const Ran r = RunTool(dir, {"pdftotext", "-bbox", pdf.string(), "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::regex page_re(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
    static const std::regex word_re(
        R"re(<word xMin="([0-9.\-]+)" yMin="([0-9.\-]+)" xMax="([0-9.\-]+)" yMax="([0-9.\-]+)">([^<]*)</word>)re");
    int page = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, page_re)) {
            if (++page == 1) {
                t.width = std::stod(m[1]);
                t.height = std::stod(m[2]);
            }
        } else if (std::regex_search(line, m, word_re)) {
            t.words.push_back(
                {page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
        }
    }
    return t;
}

struct Rect {
    double x0, y0, x1, y1;
    bool Holds(const Word& w) const {
        constexpr double kSlack = 0.01; // pdftotext's rounding
        return w.x0 >= x0 - kSlack && w.y0 >= y0 - kSlack && w.x1 <= x1 + kSlack &&
               w.y1 <= y1 + kSlack;
    }
};

std::string PdfInfo(const fs::path& dir, const fs::path& pdf, const std::string& key) {
    const Ran r = RunTool(dir, {"pdfinfo", pdf.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            return value.substr(value.find_first_not_of(' '));
        }
    return "";
}

// The published geometry of each sheet, in inches or millimetres as sold,
// kept apart from the exporter's own table.
struct PublishedSheet {
    const char* name;
    double unit; // points per unit
    double page_w, page_h;
    int columns, rows;
    double label_w, label_h, top, left, pitch_x, pitch_y;
    const char* page_size; // as pdfinfo shows it
};
constexpr double kInch = 72.0, kMm = 72.0 / 25.4;
const PublishedSheet kPublished[] = {
    {"5160", kInch, 8.5, 11, 3, 10, 2.625, 1, 0.5, 0.1875, 2.75, 1, "612 x 792 pts (letter)"},
    {"5161", kInch, 8.5, 11, 2, 10, 4, 1, 0.5, 0.15625, 4.1875, 1, "612 x 792 pts (letter)"},
    {"5162", kInch, 8.5, 11, 2, 7, 4, 1.3333, 0.8333, 0.15625, 4.1875, 1.3333,
     "612 x 792 pts (letter)"},
    {"5163", kInch, 8.5, 11, 2, 5, 4, 2, 0.5, 0.15625, 4.1875, 2, "612 x 792 pts (letter)"},
    {"L7160", kMm, 210, 297, 3, 7, 63.5, 38.1, 15.15, 7.25, 66.0, 38.1,
     "595.276 x 841.89 pts (A4)"},
    {"L7163", kMm, 210, 297, 2, 7, 99.1, 38.1, 15.15, 4.65, 101.6, 38.1,
     "595.276 x 841.89 pts (A4)"},
};

Rect LabelRect(const PublishedSheet& s, int position) {
    const int column = position % s.columns, row = position / s.columns;
    const double x = (s.left + column * s.pitch_x) * s.unit;
    const double y = (s.top + row * s.pitch_y) * s.unit;
    return {x, y, x + s.label_w * s.unit, y + s.label_h * s.unit};
}

class DocumentTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
    const fs::path& dir() const { return scratch_.path(); }

    void WriteUsers(const std::vector<TUserRec>& users, const std::string& name = "users.dat") {
        const std::vector<uint8_t> bytes = RecordBytes(users);
        std::ofstream(dir() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void WriteSettings(const std::function<void(DEFS&)>& edit) {
        DEFS d = DefaultDefs();
        edit(d);
        const std::vector<uint8_t> bytes = RecordBytes(d);
        std::ofstream(dir() / "KEMBRILO.DEF", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    Ran Export(std::vector<std::string> args) {
        args.insert(args.begin(), EXPORT_BINARY);
        return RunTool(dir(), args);
    }

    ScratchDir scratch_{"documents"};
};

// Record i of a label run: a name and a ZIP of its own; every third one with
// every address field at its full length, in wide letters.
Person Numbered(int i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    Person p{std::string("NAME") + number, "", "", "1 MAIN ST", "", "SPRINGFIELD", "IL",
             std::string("0") + number,    ""};
    if (i % 3 == 0) {
        p.company = std::string(30, 'W');
        p.title = std::string(10, 'M');
        p.name = std::string("NAME") + number + std::string(17, 'W');
        p.address1 = std::string(30, 'W');
        p.address2 = std::string(30, 'M');
        p.city = std::string(30, 'W');
        p.zip = std::string("0") + number + "-1234";
    }
    return p;
}

} // namespace

// --- the workbook --------------------------------------------------------------

namespace {

// Values a spreadsheet would turn into something else if given the chance.
std::vector<TUserRec> WorkbookFixture() {
    std::vector<TUserRec> users;
    users.push_back(MakeUser({"Jos\x82 Pe\xA4"
                              "a",
                              "=SUM(A1:A9)", "+MR", "12 M\x81hle St\r\nApt 3", "", "K\x94ln", "NRW",
                              "02134", "DE"}));
    users.push_back(
        MakeUser({"-2+3", "@HOME", "-1", "1 A ST", "", "BOSTON", "MA", "00501-0001", "USA"}));
    users.push_back(MakeUser({}));
    SetText(users[0].PhoneNumber, "012-345-6789");
    SetText(users[0].SecLevel, "10");
    SetText(users[1].SecLevel, "HIGH");
    SetText(users[1].Comment[0], "first");
    SetText(users[1].Comment[2], "=1+1");
    return users;
}

const std::string kWorkbookFields =
    "company,title,name,address1,city,state,zip,country,phone,security_level,comments";

// openpyxl: every cell as the CSV field, every value a text cell but a whole
// security level, the header bold and frozen under an autofilter.
const char* kReadWorkbook = R"py(
import csv, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.worksheets[0]
rows = list(csv.reader(open(sys.argv[2], newline='', encoding='utf-8')))
problems = []
if len(book.worksheets) != 1: problems.append('sheets: %d' % len(book.worksheets))
if sheet.title != 'users': problems.append('title ' + sheet.title)
if sheet.freeze_panes != 'A2': problems.append('frozen at %s' % sheet.freeze_panes)
last = openpyxl.utils.get_column_letter(len(rows[0])) + str(len(rows))
if sheet.auto_filter.ref != 'A1:' + last: problems.append('filter %s' % sheet.auto_filter.ref)
if sheet.max_row != len(rows): problems.append('rows %d' % sheet.max_row)
for c in range(len(rows[0])):
    if not sheet.cell(1, c + 1).font.b: problems.append('header %d not bold' % c)
    if sheet.column_dimensions[openpyxl.utils.get_column_letter(c + 1)].width < len(rows[0][c]):
        problems.append('column %d narrower than its header' % c)
for r, row in enumerate(rows):
    for c, field in enumerate(row):
        cell = sheet.cell(r + 1, c + 1)
        value = cell.value
        if rows[0][c] == 'security_level' and r > 0 and field.isdigit():
            if cell.data_type != 'n' or value != int(field):
                problems.append('%s: %r is no number' % (cell.coordinate, value))
            continue
        if field == '':
            if value not in (None, ''): problems.append('%s: %r' % (cell.coordinate, value))
            continue
        field = field.replace('\r\n', '\n')  # a cell's line break is LF
        if cell.data_type != 's' or value != field:
            problems.append('%s: %r (%s) for %r' % (cell.coordinate, value, cell.data_type, field))
print('\n'.join(problems) if problems else 'OK')
)py";

} // namespace

TEST_F(DocumentTest, WorkbookCellsAreTheCsvFieldsAsText) {
    WriteUsers(WorkbookFixture());
    const Ran csv = Export({"users.dat", "--fields", kWorkbookFields, "-o", "users.csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const Ran xlsx =
        Export({"users.dat", "--fields", kWorkbookFields, "--format", "xlsx", "-o", "users.xlsx"});
    ASSERT_EQ(xlsx.status, 0) << xlsx.err;
    EXPECT_EQ(xlsx.err, "");
    std::ofstream(dir() / "read.py") << kReadWorkbook;
    const Ran read = RunTool(dir(), {"/usr/bin/python3", "read.py", "users.xlsx", "users.csv"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "OK\n");
}

// LibreOffice opens the workbook, without an import dialogue to get wrong, to
// the same fields as the CSV export: leading zeros, accents, line breaks (LF
// in a cell) and the formula-looking values as they are.
TEST_F(DocumentTest, LibreOfficeReadsTheWorkbookAsTheCsvExport) {
    WriteUsers(WorkbookFixture());
    ASSERT_EQ(Export({"users.dat", "--fields", kWorkbookFields, "-o", "users.csv"}).status, 0);
    ASSERT_EQ(
        Export({"users.dat", "--fields", kWorkbookFields, "--format", "xlsx", "-o", "users.xlsx"})
            .status,
        0);
    fs::create_directory(dir() / "converted");
    const Ran lo = RunTool(
        dir(), {"soffice", "-env:UserInstallation=file://" + (dir() / "profile").string(),
                "--headless", "--norestore", "--convert-to",
                "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", "converted", "users.xlsx"});
    ASSERT_EQ(lo.status, 0) << lo.err;
    const char* compare = R"py(
import csv, sys
a = [[f.replace('\r\n', '\n') for f in row]
     for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8'))]
b = list(csv.reader(open(sys.argv[2], newline='', encoding='utf-8')))
# LibreOffice's CSV ends with the last row that holds a value.
while a and not any(a[-1]): a.pop()
print('OK' if a == b else 'export %r\nlibreoffice %r' % (a, b))
)py";
    std::ofstream(dir() / "compare.py") << compare;
    const Ran same =
        RunTool(dir(), {"/usr/bin/python3", "compare.py", "users.csv", "converted/users.csv"});
    EXPECT_EQ(same.out, "OK\n") << same.err;
}

// --- labels --------------------------------------------------------------------

// On every sheet: the page size, one label per record filled row by row onto
// a second page, every word inside the rectangle of its record's label, and
// each record's name and ZIP in its own label, full-length fields included.
TEST_F(DocumentTest, EveryWordOfALabelStaysInItsLabel) {
    for (const PublishedSheet& sheet : kPublished) {
        SCOPED_TRACE(sheet.name);
        const int per_page = sheet.columns * sheet.rows;
        const int count = per_page + 4;
        std::vector<TUserRec> users;
        for (int i = 0; i < count; ++i)
            users.push_back(MakeUser(Numbered(i)));
        WriteUsers(users);
        const fs::path pdf = dir() / (std::string(sheet.name) + ".pdf");
        const Ran r =
            Export({"users.dat", "--format", "labels", "--sheet", sheet.name, "-o", pdf.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PdfInfo(dir(), pdf, "Pages"), "2");
        EXPECT_EQ(PdfInfo(dir(), pdf, "Page size"), sheet.page_size);

        const PdfText text = ReadWords(dir(), pdf);
        ASSERT_FALSE(text.words.empty());
        std::map<int, std::vector<Word>> by_label; // record number: its words
        for (const Word& w : text.words) {
            int found = -1;
            for (int p = 0; p < per_page && found < 0; ++p)
                if (LabelRect(sheet, p).Holds(w)) found = (w.page - 1) * per_page + p;
            EXPECT_GE(found, 0) << "'" << w.text << "' at " << w.x0 << "," << w.y0 << " - " << w.x1
                                << "," << w.y1 << " on page " << w.page << " is on no label";
            by_label[found].push_back(w);
        }
        for (int i = 0; i < count; ++i) {
            const Person p = Numbered(i);
            const std::string name = p.name.substr(0, 8); // NAMEdddd
            bool has_name = false, has_zip = false;
            for (const Word& w : by_label[i]) {
                has_name = has_name || w.text.rfind(name, 0) == 0;
                has_zip = has_zip || w.text.rfind(p.zip.substr(0, 5), 0) == 0;
            }
            EXPECT_TRUE(has_name && has_zip) << "record " << i << " (" << name << ")";
        }
    }
}

// A half-used sheet: the first label goes where --start says, the next sheet
// begins at its first position.
TEST_F(DocumentTest, StartPlacesTheFirstLabel) {
    const PublishedSheet& sheet = kPublished[0]; // 5160
    std::vector<TUserRec> users;
    for (const int i : {1, 2, 4})
        users.push_back(MakeUser(Numbered(i)));
    WriteUsers(users);
    const Ran r = Export({"users.dat", "--format", "labels", "--start", "29", "-o", "s.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(PdfInfo(dir(), dir() / "s.pdf", "Pages"), "2");
    const PdfText text = ReadWords(dir(), dir() / "s.pdf");
    const struct {
        const char* name;
        int page, position;
    } expected[] = {{"NAME0001", 1, 28}, {"NAME0002", 1, 29}, {"NAME0004", 2, 0}};
    for (const auto& e : expected) {
        const auto w = std::find_if(text.words.begin(), text.words.end(),
                                    [&](const Word& w) { return w.text == e.name; });
        ASSERT_NE(w, text.words.end()) << e.name;
        EXPECT_EQ(w->page, e.page) << e.name;
        EXPECT_TRUE(LabelRect(sheet, e.position).Holds(*w)) << e.name;
    }
}

// Six lines fit a two-inch label; on a one-inch label the Title goes first,
// then the Company, and the name, the street and the city line stay.
TEST_F(DocumentTest, ABlockTooTallForItsLabelDropsTitleThenCompany) {
    const struct {
        const char* sheet;
        std::vector<std::string> extra; // the font, set large to leave less room
        bool title, company;
    } cases[] = {
        {"5163", {}, true, true},
        {"5160", {}, false, true},
        {"5160", {"--font", "DejaVu Sans Condensed"}, false, true},
        {"L7160", {}, true, true},
    };
    WriteUsers({MakeUser({"NAMEWORD", "COMPANYWORD", "TITLEWORD", "STREETWORD", "SUITEWORD",
                          "CITYWORD", "IL", "62704", ""})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sheet);
        std::vector<std::string> args = {"users.dat", "--format", "labels", "--sheet",
                                         c.sheet,     "-o",       "d.pdf"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(Export(args).status, 0);
        std::set<std::string> words;
        for (const Word& w : ReadWords(dir(), dir() / "d.pdf").words)
            words.insert(w.text);
        EXPECT_EQ(words.count("TITLEWORD"), c.title ? 1u : 0u);
        EXPECT_EQ(words.count("COMPANYWORD"), c.company ? 1u : 0u);
        for (const char* kept : {"NAMEWORD", "STREETWORD", "SUITEWORD", "CITYWORD,", "62704"})
            EXPECT_EQ(words.count(kept), 1u) << kept;
    }
}

// Records without a complete address are left out, and counted, unless asked
// for.
TEST_F(DocumentTest, IncompleteAddressesAreLeftOutUnlessIncluded) {
    WriteUsers({MakeUser(Numbered(1)),
                MakeUser({"NONAMESTREET", "", "", "", "", "X", "IL", "60601", ""}),
                MakeUser(Numbered(2))});
    const Ran left = Export({"users.dat", "--format", "envelopes", "-o", "e.pdf"});
    ASSERT_EQ(left.status, 0) << left.err;
    EXPECT_EQ(PdfInfo(dir(), dir() / "e.pdf", "Pages"), "2");
    EXPECT_NE(left.err.find("1 records without a complete address left out"), std::string::npos)
        << left.err;
    const Ran all =
        Export({"users.dat", "--format", "envelopes", "--include-incomplete", "-o", "e.pdf"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(PdfInfo(dir(), dir() / "e.pdf", "Pages"), "3");
    EXPECT_EQ(all.err, "");
}

// --- envelopes -----------------------------------------------------------------

// Each envelope in landscape, one a record; the return address in the top
// left corner, the addressee block right of and below where postal services
// want it to begin, all on the envelope.
TEST_F(DocumentTest, EnvelopesPutTheReturnAddressAndTheAddresseeInTheirRegions) {
    WriteSettings([](DEFS& d) {
        SetSlot(d.ReturnAddress[0], "SENDERNAME");
        SetSlot(d.ReturnAddress[1], "SENDERSTREET");
        SetSlot(d.ReturnAddress[3], "SENDERCITY");
    });
    WriteUsers(
        {MakeUser({"ADDRESSEE ONE", "", "", "1 MAIN ST", "", "SPRINGFIELD", "IL", "62704", ""}),
         MakeUser(Numbered(3))});
    const struct {
        const char* name;
        double unit, width, height, address_left, address_top;
        const char* page_size;
    } cases[] = {
        {"10", kInch, 9.5, 4.125, 4, 2, "684 x 297 pts"},
        {"DL", kMm, 220, 110, 90, 45, "623.622 x 311.811 pts"},
        {"C5", kMm, 229, 162, 90, 60, "649.134 x 459.213 pts"},
        {"C6", kMm, 162, 114, 60, 45, "459.213 x 323.15 pts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r =
            Export({"users.dat", "--format", "envelopes", "--envelope", c.name, "-o", "e.pdf"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PdfInfo(dir(), dir() / "e.pdf", "Pages"), "2");
        EXPECT_EQ(PdfInfo(dir(), dir() / "e.pdf", "Page size"), c.page_size);
        const PdfText text = ReadWords(dir(), dir() / "e.pdf");
        const Rect page{0, 0, c.width * c.unit, c.height * c.unit};
        const Rect sender{0, 0, c.address_left * c.unit, c.address_top * c.unit};
        const Rect addressee{c.address_left * c.unit, c.address_top * c.unit, page.x1, page.y1};
        int senders = 0;
        for (const Word& w : text.words) {
            EXPECT_TRUE(page.Holds(w)) << w.text;
            if (w.text.rfind("SENDER", 0) == 0) {
                ++senders;
                EXPECT_TRUE(sender.Holds(w)) << w.text;
            } else {
                EXPECT_TRUE(addressee.Holds(w)) << w.text << " at " << w.x0 << "," << w.y0;
            }
        }
        EXPECT_EQ(senders, 6); // three lines on each of two envelopes
    }
    const Ran r =
        Export({"users.dat", "--format", "envelopes", "--no-return-address", "-o", "e.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Word& w : ReadWords(dir(), dir() / "e.pdf").words)
        EXPECT_EQ(w.text.rfind("SENDER", 0), std::string::npos) << w.text;
}

// --- choices -------------------------------------------------------------------

TEST_F(DocumentTest, WrongChoicesAreUsageErrors) {
    WriteUsers({MakeUser(Numbered(1))});
    const std::vector<std::vector<std::string>> cases = {
        {"--format", "labels", "--sheet", "9999"},
        {"--format", "labels", "--start", "0"},
        {"--format", "labels", "--start", "31"},
        {"--format", "labels", "--sheet", "5163", "--start", "11"},
        {"--format", "envelopes", "--envelope", "C4"},
        {"--unique", "household"},
        {"--format", "xlsx", "--encoding", "cp437"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> all = {"users.dat"};
        all.insert(all.end(), args.begin(), args.end());
        const Ran r = Export(all);
        EXPECT_EQ(r.status, 2) << args[args.size() - 2] << " " << args.back();
        EXPECT_EQ(r.out, "");
    }
    const Ran list = Export({"--sheet", "list"});
    EXPECT_EQ(list.status, 0);
    for (const PublishedSheet& s : kPublished)
        EXPECT_NE(list.out.find(s.name), std::string::npos) << s.name;
}

// --- unique --------------------------------------------------------------------

// Near-duplicates: the same street and ZIP in other letter case, punctuation,
// spacing and ZIP+4 are one household; another number, street or ZIP is not.
// A record without a street is never taken for another.
TEST_F(DocumentTest, UniqueLeavesOutTheSameHouseholdOrPerson) {
    const struct {
        const char* name;
        const char* street;
        const char* zip;
        bool address_kept, person_kept;
    } rows[] = {
        {"ANN LEE", "12 Main St.", "02134", true, true},
        {"ann lee", "12 MAIN ST", "02134-1234", false, false},
        {"BOB LEE", "12  main  st", "02134", false, true},
        {"Bob Lee", " 12 Main St ", "02134", false, false},
        {"ANN LEE", "12 Main St", "02135", true, true},
        {"ANN LEE", "14 Main St", "02134", true, true},
        {"CAT LEE", "12 Main St-", "02134", false, true},
        {"DAN NOAH", "", "02134", true, true},
        {"DAN NOAH", "", "02134", true, true},
        {"EVE ROE", "P.O. Box 7", "ABC 12", true, true},
        {"EVE ROE", "PO BOX 7", "abc  12", false, false},
    };
    std::vector<TUserRec> users;
    for (const auto& row : rows)
        users.push_back(MakeUser({row.name, "", "", row.street, "", "X", "MA", row.zip, ""}));
    WriteUsers(users);
    for (const std::string mode : {"address", "person"}) {
        SCOPED_TRACE(mode);
        const Ran r = Export({"users.dat", "--fields", "name,address1,zip", "--unique", mode});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = "name,address1,zip\r\n";
        int left_out = 0;
        for (const auto& row : rows) {
            const bool kept = mode == "address" ? row.address_kept : row.person_kept;
            if (kept) expected += std::string(row.name) + "," + row.street + "," + row.zip + "\r\n";
            left_out += kept ? 0 : 1;
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "kembrilo-export: " + std::to_string(left_out) +
                             " records left out by --unique " + mode + "\n");
    }
}

// --- hostile scratch directories and limits -------------------------------------

namespace {

// The parts of a workbook but its creation time, each after its name; empty
// when the file is no whole zip (a part cut short fails its CRC).
const char* kWorkbookParts = R"py(
import sys, zipfile
book = zipfile.ZipFile(sys.argv[1])
for name in sorted(book.namelist()):
    if name != 'docProps/core.xml':
        sys.stdout.buffer.write(name.encode() + b'\n' + book.read(name))
)py";

// What a reader finds in a document: the workbook's parts, a PDF's text.
std::string DocumentContent(const fs::path& dir, const fs::path& document) {
    const Ran r = document.extension() == ".xlsx"
                      ? RunTool(dir, {"python3", "-c", kWorkbookParts, document.string()})
                      : RunTool(dir, {"pdftotext", document.string(), "-"});
    return r.status == 0 ? r.out : "";
}

// The names in a directory, but the standard output and error of the runs.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != ".stdout" && e.path().filename() != ".stderr")
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<TUserRec> NumberedUsers(int count) {
    std::vector<TUserRec> users;
    for (int i = 0; i < count; ++i)
        users.push_back(MakeUser(Numbered(i)));
    return users;
}

// A process of the neighbour's: renames each scratch directory that appears
// in `tmpdir` and puts in its place a directory where the workbook's file is
// a link to `victim`; says on `seen` how many it met.
pid_t StartSwapper(const fs::path& tmpdir, const fs::path& victim, uid_t uid, int ready, int seen) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, tmpdir.c_str(), IN_CREATE) < 0) ::_exit(1);
    char one = 1;
    if (::write(ready, &one, 1) != 1) ::_exit(1);
    alignas(inotify_event) char events[4096];
    std::set<std::string> planted;
    for (;;) {
        const ssize_t n = ::read(watch, events, sizeof events);
        if (n <= 0) ::_exit(0);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            const std::string name = e->len > 0 ? e->name : "";
            if (name.rfind("kembrilo.", 0) != 0 || name.find(".moved") != std::string::npos ||
                !planted.insert(name).second)
                continue;
            const fs::path dir = tmpdir / name;
            ::rename(dir.c_str(), (dir.string() + ".moved").c_str());
            ::mkdir(dir.c_str(), 0777);
            for (const char* file : {"export.xlsx", "scratch"})
                ::symlink(victim.c_str(), (dir / file).c_str());
            if (::write(seen, &one, 1) != 1) ::_exit(1);
        }
    }
}

} // namespace

// The workbook is made where no other user can reach it: not in a TMPDIR that
// others may change (the system's is used, with a line), and in a TMPDIR that
// is used, by descriptor, so that a directory swapped in under its name by a
// process that watches for it receives nothing; a missing or full TMPDIR is
// named as such. Nothing is left behind.
TEST_F(DocumentTest, TheWorkbookIsMadeWhereNoOtherUserCanReachIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be the neighbour and to mount";
    fs::permissions(dir(), fs::perms(0755)); // the neighbour reaches TMPDIR
    WriteUsers(NumberedUsers(300));
    ASSERT_EQ(
        RunTool(dir(), {EXPORT_BINARY, "users.dat", "--format", "xlsx", "-o", "ref.xlsx"}).status,
        0);
    const std::string reference = DocumentContent(dir(), dir() / "ref.xlsx");
    ASSERT_NE(reference, "");
    fs::create_directory(dir() / "victim-home");
    const fs::path victim = dir() / "victim-home" / "root-only";
    std::ofstream(victim) << "precious";
    fs::permissions(victim, fs::perms(0600));

    enum class Swapper { None, Nobody, Root };
    struct Case {
        const char* what;
        fs::perms mode;
        uid_t owner;
        Swapper swapper;
        int status;
        std::string err_part;
        bool used; // the scratch directory went there
    };
    const Case cases[] = {
        {"a TMPDIR of another user", fs::perms(0755), 65534, Swapper::Nobody, 0,
         "may be changed by other users; the workbook is made in /tmp instead", false},
        {"a TMPDIR anyone may write, not sticky", fs::perms(0777), 0, Swapper::Nobody, 0,
         "may be changed by other users", false},
        {"a sticky TMPDIR, its name swapped", fs::perms(01777), 0, Swapper::Root, 0, "", true},
        {"a missing TMPDIR", fs::perms(0700), 0, Swapper::None, 70,
         "cannot make the workbook in a scratch directory under " + (dir() / "tmp").string() +
             ": No such file or directory",
         false},
        {"a full TMPDIR", fs::perms(0700), 0, Swapper::None, 70,
         "cannot make the workbook in a scratch directory under " + (dir() / "tmp").string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tmp = dir() / "tmp";
        fs::remove_all(tmp);
        bool mounted = false;
        if (c.status == 0 || c.used) {
            fs::create_directory(tmp);
            if (c.status != 0) {
                mounted = RunCommand("mount -t tmpfs -o size=16k,mode=0700 kembrilo-full " +
                                     ShellQuote(tmp.string())) == 0;
                if (!mounted) {
                    ADD_FAILURE() << "cannot mount a small tmpfs";
                    continue;
                }
            }
            fs::permissions(tmp, c.mode);
            ASSERT_EQ(::chown(tmp.c_str(), c.owner, c.owner), 0);
        }
        int ready[2], seen[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(seen, O_CLOEXEC | O_NONBLOCK), 0);
        pid_t swapper = 0;
        if (c.swapper != Swapper::None) {
            swapper = StartSwapper(tmp, victim, c.swapper == Swapper::Nobody ? 65534 : 0, ready[1],
                                   seen[1]);
        }
        ::close(ready[1]);
        ::close(seen[1]);
        char one;
        ASSERT_EQ(::read(ready[0], &one, 1), c.swapper != Swapper::None ? 1 : 0);
        std::ofstream(dir() / "out.xlsx") << "old workbook";
        const Ran r = RunTool(dir(), {"/usr/bin/env", "TMPDIR=" + tmp.string(), EXPORT_BINARY,
                                      "users.dat", "--format", "xlsx", "-o", "out.xlsx"});
        StopProcess(swapper, std::chrono::milliseconds(2000));
        char buf[16];
        const ssize_t swaps = ::read(seen[0], buf, sizeof buf);
        ::close(ready[0]);
        ::close(seen[0]);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.err_part.empty()) {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        }
        EXPECT_TRUE(Slurp(victim) == "precious") << "the root-only file was written";
        if (c.status == 0) {
            EXPECT_TRUE(DocumentContent(dir(), dir() / "out.xlsx") == reference)
                << "not the whole workbook";
            EXPECT_EQ(fs::status(dir() / "out.xlsx").permissions(), fs::perms(0600));
        } else {
            EXPECT_EQ(Slurp(dir() / "out.xlsx"), "old workbook");
        }
        if (c.swapper != Swapper::None) {
            // A directory of ours renamed away by the swap is all it may leave.
            EXPECT_EQ(swaps > 0, c.used) << "scratch directories met: " << swaps;
        }
        // Nothing is left but, after a swap, what the neighbour planted and
        // the empty directory of ours it renamed.
        if (fs::exists(tmp))
            for (const std::string& name : Names(tmp)) {
                const bool moved = name.ends_with(".moved");
                EXPECT_TRUE(
                    c.swapper == Swapper::Root &&
                    (moved ? fs::is_empty(tmp / name) : fs::is_symlink(tmp / name / "export.xlsx")))
                    << name;
            }
        if (mounted) {
            EXPECT_EQ(RunCommand("umount " + ShellQuote(tmp.string())), 0);
        }
        fs::remove_all(tmp);
        EXPECT_EQ(Names(dir()),
                  (std::vector<std::string>{"out.xlsx", "ref.xlsx", "users.dat", "victim-home"}));
    }
}

// A signal that ends a workbook run removes its scratch directory and the
// temporary output, the crashes a library may end it with too, and the old
// workbook stays. What a run killed outright left is removed by the next run
// of the same user, but never the scratch directory of a run still at work.
TEST_F(DocumentTest, AWorkbookRunStoppedBySignalLeavesNothingBehind) {
    // A long list of empty records: a sparse file, read fast, slow to make.
    { std::ofstream(dir() / "long.dat", std::ios::binary); }
    fs::resize_file(dir() / "long.dat", std::uintmax_t{sizeof(TUserRec)} * 1000000);
    WriteUsers(NumberedUsers(20));
    const fs::path tmp = dir() / "tmp";
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms(0700));
    const std::string tmpdir = "TMPDIR=" + tmp.string();
    const auto start = [&](const char* input) {
        return StartTool(dir(),
                         {"/usr/bin/env", tmpdir, EXPORT_BINARY, input, "--fields", "name",
                          "--format", "xlsx", "-o", "out.xlsx"},
                         dir() / ".stdout");
    };
    // Until the run holds its scratch directory and its temporary output.
    const auto at_work = [&] {
        return WaitUntil(
            [&] {
                const std::vector<std::string> names = Names(dir());
                return !fs::is_empty(tmp) &&
                       std::any_of(names.begin(), names.end(), [](const std::string& n) {
                           return n.rfind(".out.xlsx.", 0) == 0;
                       });
            },
            std::chrono::seconds(60));
    };
    const std::vector<std::string> kept = {"long.dat", "out.xlsx", "tmp", "users.dat"};
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGABRT, SIGSEGV}) {
        SCOPED_TRACE(strsignal(sig));
        std::ofstream(dir() / "out.xlsx") << "old workbook";
        const pid_t run = start("long.dat");
        EXPECT_TRUE(at_work());
        ::kill(run, sig);
        const Ran r = FinishTool(run, dir(), dir() / ".stdout", false);
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_EQ(Names(dir()), kept);
        EXPECT_EQ(Slurp(dir() / "out.xlsx"), "old workbook");
    }

    // Killed outright: the next run removes the scratch directory it left,
    // but not the one of a run stopped at work.
    const pid_t killed = start("long.dat");
    EXPECT_TRUE(at_work());
    ::kill(killed, SIGKILL);
    FinishTool(killed, dir(), dir() / ".stdout", false);
    for (const std::string& name : Names(dir()))
        if (name.rfind(".out.xlsx.", 0) == 0) fs::remove(dir() / name);
    ASSERT_EQ(Names(tmp).size(), 1u);
    const std::string left = Names(tmp)[0];
    const pid_t stopped = start("long.dat");
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> names = Names(tmp);
            return names.size() == 1 && names[0] != left;
        },
        std::chrono::seconds(60)));
    ::kill(stopped, SIGSTOP);
    const std::vector<std::string> held = Names(tmp);
    const Ran next = RunTool(dir(), {"/usr/bin/env", tmpdir, EXPORT_BINARY, "users.dat", "--format",
                                     "xlsx", "-o", "next.xlsx"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(Names(tmp), held);
    ::kill(stopped, SIGCONT);
    ::kill(stopped, SIGTERM);
    FinishTool(stopped, dir(), dir() / ".stdout", false);
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Under a file size limit (ulimit -f) or with few file descriptors (ulimit -n
// 4 to 8), each document is whole or the run fails with 70 (40 for memory):
// the old file stays, no temporary file and no scratch directory is left,
// and nothing crashes. The workbook's sheet, written by its library to a
// temporary file, outgrows the limit long before the workbook does.
TEST_F(DocumentTest, UnderLimitsADocumentIsWholeOrTheRunFailsLeavingNothing) {
    WriteUsers(NumberedUsers(600));
    const fs::path tmp = dir() / "tmp";
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms(0700));
    struct Format {
        const char* name;
        const char* file;
        std::string reference;
    };
    Format formats[] = {
        {"xlsx", "out.xlsx", ""}, {"labels", "out.pdf", ""}, {"envelopes", "out.pdf", ""}};
    for (Format& f : formats) {
        ASSERT_EQ(
            RunTool(dir(), {EXPORT_BINARY, "users.dat", "--format", f.name, "-o", f.file}).status,
            0);
        f.reference = DocumentContent(dir(), dir() / f.file);
        ASSERT_NE(f.reference, "");
        fs::remove(dir() / f.file);
    }
    struct Limit {
        std::string ulimit;
        bool fails; // the document cannot be whole under it
    };
    std::vector<Limit> limits = {{"-f 20", true}};
    for (int n = 4; n <= 8; ++n)
        limits.push_back({"-n " + std::to_string(n), false});
    for (const Format& f : formats)
        for (const Limit& limit : limits) {
            SCOPED_TRACE(std::string(f.name) + ", ulimit " + limit.ulimit);
            std::ofstream(dir() / f.file) << "old document";
            const Ran r =
                RunTool(dir(), {"/bin/bash", "-c",
                                "ulimit " + limit.ulimit + "; TMPDIR=" + ShellQuote(tmp.string()) +
                                    " exec " + ShellQuote(EXPORT_BINARY) + " users.dat --format " +
                                    f.name + " -o " + f.file});
            if (r.status == 0) {
                EXPECT_FALSE(limit.fails);
                EXPECT_TRUE(DocumentContent(dir(), dir() / f.file) == f.reference)
                    << "not the whole document";
            } else {
                EXPECT_TRUE(r.status == 70 || r.status == 40) << r.status << ": " << r.err;
                EXPECT_EQ(Slurp(dir() / f.file), "old document");
            }
            EXPECT_TRUE(fs::is_empty(tmp));
            EXPECT_EQ(Names(dir()), (std::vector<std::string>{f.file, "tmp", "users.dat"}));
            fs::remove(dir() / f.file);
        }
}

// Under a limit on the address space (ulimit -v) the labels and envelopes are
// whole or the run ends with 40 and its line, foreseen before a library
// would end the process; where one still crashes, the temporary output goes
// with it. (The sanitizers' allocator cannot run under ulimit -v.)
TEST_F(DocumentTest, UnderAMemoryLimitPagesAreWholeOrOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocator cannot run under ulimit -v";
#endif
    WriteUsers(NumberedUsers(600));
    for (const char* format : {"labels", "envelopes"}) {
        ASSERT_EQ(RunTool(dir(), {EXPORT_BINARY, "users.dat", "--format", format, "-o", "ref.pdf"})
                      .status,
                  0);
        const std::string reference = DocumentContent(dir(), dir() / "ref.pdf");
        fs::remove(dir() / "ref.pdf");
        struct Limit {
            int kilobytes;
            bool may_crash; // inside a library that cannot be asked first
        };
        for (const Limit limit : {Limit{50000, true}, Limit{100000, false}, Limit{200000, false},
                                  Limit{400000, false}, Limit{1000000, false}}) {
            SCOPED_TRACE(std::string(format) + ", ulimit -v " + std::to_string(limit.kilobytes));
            std::ofstream(dir() / "out.pdf") << "old document";
            const Ran r =
                RunTool(dir(), {"/bin/sh", "-c",
                                "ulimit -c 0; ulimit -v " + std::to_string(limit.kilobytes) +
                                    "; exec " + ShellQuote(EXPORT_BINARY) +
                                    " users.dat -o out.pdf --format " + format});
            if (r.status == 0) {
                EXPECT_TRUE(DocumentContent(dir(), dir() / "out.pdf") == reference)
                    << "not the whole document";
            } else {
                if (r.status != 40 ||
                    r.err.find("kembrilo-export: out of memory") == std::string::npos) {
                    EXPECT_TRUE(limit.may_crash && r.status > 128) << r.status << ": " << r.err;
                }
                EXPECT_EQ(Slurp(dir() / "out.pdf"), "old document");
            }
            EXPECT_EQ(Names(dir()), (std::vector<std::string>{"out.pdf", "users.dat"}));
            fs::remove(dir() / "out.pdf");
        }
    }
}
