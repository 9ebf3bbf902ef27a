// kembrilo-export's whole documents, read by the tools people read them with:
// the workbook by openpyxl and by LibreOffice against the CSV export of the
// same records; the label and envelope PDFs by pdfinfo and pdftotext -bbox
// against the published geometry of the sheets and envelopes; --unique on
// near-duplicate addresses.
#include "cupsd.h"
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

// What RunTool hands back. Exit codes 126 and 127 can come from the child before the tool runs:
// 126 when the directory or a capture file could not be opened, 127 when execvp failed.
struct Ran {
    int status = -1; // the exit code, or 128 + the signal that ended it
    std::string out, err;
};

// Binary mode keeps CR LF pairs and bytes above 0x7F as they are, which the exact comparisons of
// output need. A file that cannot be opened reads as an empty string.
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
        for (const int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
            ::signal(sig, SIG_DFL); // as a terminal's job has them, whoever started the tests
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
    // In points from the top left corner of the page with y growing downwards, as pdftotext -bbox
    // reports them. LabelRect counts the same way, so the two compare directly.
    double x0, y0, x1, y1;
    std::string text;
};

struct PdfText {
    double width = 0, height = 0; // of the first page
    std::vector<Word> words;
};

// The "-" sends pdftotext's result to standard output, where RunTool captures it. A failed run is
// recorded as a test failure, yet parsing goes on and simply yields the words that were printed.
PdfText ReadWords(const fs::path& dir, const fs::path& pdf) {
    PdfText t;
    const Ran r = RunTool(dir, {"pdftotext", "-bbox", pdf.string(), "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both patterns are searched one line at a time, so they rely on pdftotext putting each page
    // tag and each word element on a line of its own.
    static const std::regex page_re(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
    // Coordinates may carry a minus sign, so a word that runs off the top or left edge is still
    // read and can fail its rectangle. The text is kept as written, with escapes such as &amp; not
    // undone.
    static const std::regex word_re(
        R"re(<word xMin="([0-9.\-]+)" yMin="([0-9.\-]+)" xMax="([0-9.\-]+)" yMax="([0-9.\-]+)">([^<]*)</word>)re");
    int page = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, page_re)) {
            // Words carry no page number themselves; they belong to the last page tag seen.
            // Counting the tags before storing words makes the first page 1.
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
    // The whole box of the word has to lie inside, not just its origin, so a word that starts on a
    // label but runs over its edge is refused.
    bool Holds(const Word& w) const {
        constexpr double kSlack = 0.01; // pdftotext's rounding
        return w.x0 >= x0 - kSlack && w.y0 >= y0 - kSlack && w.x1 <= x1 + kSlack &&
               w.y1 <= y1 + kSlack;
    }
};

// Finds the line that begins with the key and a colon. The colon matters: "Pages" must not match
// "Page size:", nor the other way round. "Pages:" followed by spaces and "2" gives "2"; a key that
// is not there gives an empty string, which then fails the caller's comparison.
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
    // Multiplying by this gives PDF points: 8.5 in x 72 = 612, and 210 mm x 72 / 25.4 = 595.276.
    double unit; // points per unit
    double page_w, page_h;
    int columns, rows;
    // `top` and `left` are the margins before the first label. A pitch runs from one label's edge
    // to the same edge of the next, so it includes the gap: on the 5160, 2.75 - 2.625 leaves 0.125
    // inch between columns.
    double label_w, label_h, top, left, pitch_x, pitch_y;
    const char* page_size; // as pdfinfo shows it
};
constexpr double kInch = 72.0, kMm = 72.0 / 25.4;
// StartPlacesTheFirstLabel takes the first row as the sheet used when no --sheet is given, so 5160
// has to stay in front.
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

// GoogleTest builds a new fixture object for each test, so each has its own ScratchDir and no
// records, settings or PDFs carry over from one test to another.
class DocumentTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // path.
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
    const fs::path& dir() const { return scratch_.path(); }

    void WriteUsers(const std::vector<TUserRec>& users, const std::string& name = "users.dat") {
        const std::vector<uint8_t> bytes = RecordBytes(users);
        // The stream is a temporary, flushed and closed at the end of the statement, so the file
        // is complete before a later Export reads it. A second call with the same name replaces
        // the file.
        std::ofstream(dir() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Applies `edit` to the default settings and stores them in the directory Export runs in. The
    // envelope test never names this file on the command line, so the exporter has to find it by
    // its name.
    void WriteSettings(const std::function<void(DEFS&)>& edit) {
        DEFS d = DefaultDefs();
        edit(d);
        const std::vector<uint8_t> bytes = RecordBytes(d);
        std::ofstream(dir() / "KEMBRILO.DEF", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Runs in the scratch directory, so tests can give bare file names. `args` is a copy, which
    // leaves the caller's list without the program path put in front here.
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

// Both exports get this same list, because the scripts compare cells by row and column. The
// reading script also looks for the header "security_level" to know which column may hold numbers.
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
    // The CSV is the reference for the workbook, so this test shows that the two exports agree; a
    // mistake they share would not show up here.
    const Ran csv = Export({"users.dat", "--fields", kWorkbookFields, "-o", "users.csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const Ran xlsx =
        Export({"users.dat", "--fields", kWorkbookFields, "--format", "xlsx", "-o", "users.xlsx"});
    ASSERT_EQ(xlsx.status, 0) << xlsx.err;
    EXPECT_EQ(xlsx.err, "");
    std::ofstream(dir() / "read.py") << kReadWorkbook;
    const Ran read = RunTool(dir(), {"/usr/bin/python3", "read.py", "users.xlsx", "users.csv"});
    EXPECT_EQ(read.status, 0) << read.err;
    // The script prints every mismatch it finds and still exits with 0, so this line is the real
    // verdict. The status above only tells of a script that could not run through.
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
    // LibreOffice names its result after the workbook, users.csv, so without a directory of its
    // own it would overwrite the export it is to be compared with.
    fs::create_directory(dir() / "converted");
    // A profile inside the scratch directory keeps the run apart from the user's settings and from
    // a LibreOffice already open. The filter options ask for comma, double quote and UTF-8, which
    // is how compare.py reads the result.
    const Ran lo = RunTool(
        dir(), {"soffice", "-env:UserInstallation=file://" + (dir() / "profile").string(),
                "--headless", "--norestore", "--convert-to",
                "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", "converted", "users.xlsx"});
    ASSERT_EQ(lo.status, 0) << lo.err;
    // Line breaks are evened out on the export's side only, since LibreOffice's cells already hold
    // LF. On a mismatch both tables are printed, so the failure message shows them whole.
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
        // Four more than a page holds makes exactly two pages on every sheet, as the smallest has
        // 10 labels. On the 5160 that is 34 records, the last four at positions 0 to 3 of page 2.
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
        // The key comes from where a word was printed, (page - 1) x per_page + position: page 2,
        // position 3 on the 5160 is record 33. This works because records fill the labels in order
        // without gaps.
        std::map<int, std::vector<Word>> by_label; // record number: its words
        for (const Word& w : text.words) {
            // Stays -1 when no label holds the word. Such a word fails the check below and is
            // filed under -1, which no record looks up.
            int found = -1;
            for (int p = 0; p < per_page && found < 0; ++p)
                if (LabelRect(sheet, p).Holds(w)) found = (w.page - 1) * per_page + p;
            EXPECT_GE(found, 0) << "'" << w.text << "' at " << w.x0 << "," << w.y0 << " - " << w.x1
                                << "," << w.y1 << " on page " << w.page << " is on no label";
            by_label[found].push_back(w);
        }
        for (int i = 0; i < count; ++i) {
            // Numbered gives the same Person for the same i, so the expected text is built again
            // here instead of being kept from the export.
            const Person p = Numbered(i);
            const std::string name = p.name.substr(0, 8); // NAMEdddd
            bool has_name = false, has_zip = false;
            // A label without words yields an empty list, so both flags stay false and the record
            // is reported.
            for (const Word& w : by_label[i]) {
                // Compared by prefix, since in full-length records the name runs on into its
                // padding and the ZIP into "-1234".
                has_name = has_name || w.text.rfind(name, 0) == 0;
                has_zip = has_zip || w.text.rfind(p.zip.substr(0, 5), 0) == 0;
            }
            EXPECT_TRUE(has_name && has_zip) << "record " << i << " (" << name << ")";
        }
    }
}

// A half-used sheet: the first label goes where --start says, the next sheet
// begins at its first position; the last label of a sheet is a start too.
TEST_F(DocumentTest, StartPlacesTheFirstLabel) {
    const PublishedSheet& sheet = kPublished[0]; // 5160, 30 labels
    std::vector<TUserRec> users;
    for (const int i : {1, 2, 4})
        users.push_back(MakeUser(Numbered(i)));
    WriteUsers(users);
    struct Placed {
        const char* name;
        int page, position;
    };
    const struct {
        const char* start;
        std::vector<Placed> expected;
    } cases[] = {
        {"29", {{"NAME0001", 1, 28}, {"NAME0002", 1, 29}, {"NAME0004", 2, 0}}},
        {"30", {{"NAME0001", 1, 29}, {"NAME0002", 2, 0}, {"NAME0004", 2, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const Ran r =
            Export({"users.dat", "--format", "labels", "--start", c.start, "-o", "s.pdf"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PdfInfo(dir(), dir() / "s.pdf", "Pages"), "2");
        const PdfText text = ReadWords(dir(), dir() / "s.pdf");
        for (const Placed& e : c.expected) {
            const auto w = std::find_if(text.words.begin(), text.words.end(),
                                        [&](const Word& w) { return w.text == e.name; });
            ASSERT_NE(w, text.words.end()) << e.name;
            EXPECT_EQ(w->page, e.page) << e.name;
            EXPECT_TRUE(LabelRect(sheet, e.position).Holds(*w)) << e.name;
        }
    }
}

// Eight lines fit a two-inch label; on a one-inch label the Company goes,
// and the name with its title, the streets and every locality line stay.
TEST_F(DocumentTest, ABlockTooTallForItsLabelLeavesOutTheCompany) {
    const struct {
        const char* sheet;
        std::vector<std::string> extra; // the font, set large to leave less room
        bool company;
    } cases[] = {
        {"5163", {}, true},
        {"5160", {}, false},
        {"5160", {"--font", "DejaVu Sans Condensed"}, false},
        {"L7160", {}, true},
    };
    // Ireland: the city, the county and the postcode on lines of their own.
    WriteUsers({MakeUser({"NAMEWORD", "COMPANYWORD", "TITLEWORD", "STREETWORD", "SUITEWORD",
                          "CITYWORD", "COUNTYWORD", "D02 X285", "Ireland"})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sheet);
        std::vector<std::string> args = {"users.dat", "--format", "labels", "--sheet",
                                         c.sheet,     "-o",       "d.pdf"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(Export(args).status, 0);
        std::set<std::string> words;
        for (const Word& w : ReadWords(dir(), dir() / "d.pdf").words)
            words.insert(w.text);
        EXPECT_EQ(words.count("COMPANYWORD"), c.company ? 1u : 0u);
        for (const char* kept : {"TITLEWORD", "NAMEWORD", "STREETWORD", "SUITEWORD", "CITYWORD",
                                 "COUNTYWORD", "D02", "X285", "IRELAND"})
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

// Labels or envelopes with no record to print make no document: no file, no
// bytes on standard output for lp to send, one line saying so, and success.
TEST_F(DocumentTest, NoRecordToPrintMakesNoDocument) {
    WriteUsers({}, "empty.dat");
    WriteUsers({MakeUser({"NONAMESTREET", "", "", "", "", "X", "IL", "60601", ""}),
                MakeUser({"NOCITY", "", "", "1 MAIN ST", "", "", "", "", ""})},
               "incomplete.dat");
    for (const char* format : {"labels", "envelopes"}) {
        for (const char* input : {"empty.dat", "incomplete.dat"}) {
            SCOPED_TRACE(std::string(format) + " of " + input);
            const Ran to_file = Export({input, "--format", format, "-o", "none.pdf"});
            EXPECT_EQ(to_file.status, 0) << to_file.err;
            EXPECT_FALSE(fs::exists(dir() / "none.pdf"));
            EXPECT_NE(to_file.err.find("no record to print"), std::string::npos) << to_file.err;
            const Ran to_pipe = Export({input, "--format", format});
            EXPECT_EQ(to_pipe.status, 0) << to_pipe.err;
            EXPECT_EQ(to_pipe.out.size(), 0u);
        }
    }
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

// --- the address block -----------------------------------------------------------

namespace {

// An address and the lines its block must show, each line's words joined by
// one space. The city of a line stands in brackets: it alone may be
// shortened, to a start of it and an ellipsis.
struct PostalCase {
    Person person;
    std::vector<std::string> lines;
};

// Domestic mail from the United States to the countries whose posts the
// block follows; the German and the American ones again from Germany.
const std::vector<PostalCase>& PostalCases() {
    static const std::vector<PostalCase> cases = {
        {{"ROBERT KING", "ACME WIDGETS INC", "DR", "1 MAIN ST", "", "Boston", "ma", "02134", ""},
         {"DR ROBERT KING", "ACME WIDGETS INC", "1 MAIN ST", "[BOSTON] MA 02134"}},
        {{"ANNA LEE", "", "", "12 ELM ST", "APT 4", "RANCHO SANTA MARGARITA HEIGHTS", "CA",
          "92688-1234", "U.S.A."},
         {"ANNA LEE", "12 ELM ST", "APT 4", "[RANCHO SANTA MARGARITA HEIGHTS] CA 92688-1234"}},
        {{"JEAN TREMBLAY", "", "", "24 SUSSEX DR", "", "OTTAWA", "ON", "K1M 1M4", "Canada"},
         {"JEAN TREMBLAY", "24 SUSSEX DR", "[OTTAWA] ON K1M 1M4", "CANADA"}},
        // Code page 437: 0x99 is Ö, 0x9A Ü. Germany has no states.
        {{"HANS MEIER", "MEIER GMBH", "", "K\x99NIGSALLEE 1", "", "D\x9ASSELDORF", "NRW", "40212",
          "Deutschland"},
         {"HANS MEIER", "MEIER GMBH", "KÖNIGSALLEE 1", "40212 [DÜSSELDORF]", "GERMANY"}},
        {{"JOHN SMITH", "", "MR", "10 DOWNING STREET", "", "London", "", "sw1a 2aa", "UK"},
         {"MR JOHN SMITH", "10 DOWNING STREET", "[LONDON]", "SW1A 2AA", "UNITED KINGDOM"}},
        {{"SEAN MURPHY", "", "", "1 MAIN ST", "", "DUBLIN 2", "", "D02 X285", "Ireland"},
         {"SEAN MURPHY", "1 MAIN ST", "[DUBLIN 2]", "D02 X285", "IRELAND"}},
        {{"MARIE DUBOIS", "", "", "8 RUE DE LA PAIX", "", "PARIS", "", "75002", "France"},
         {"MARIE DUBOIS", "8 RUE DE LA PAIX", "75002 [PARIS]", "FRANCE"}},
        {{"KARL LARSSON", "", "", "STORGATAN 1", "", "STORA SKOGSBYGDENS NORRA DELEN", "", "113 51",
          "Sverige"},
         {"KARL LARSSON", "STORGATAN 1", "113 51 [STORA SKOGSBYGDENS NORRA DELEN]", "SWEDEN"}},
        {{"JAN DE VRIES", "", "", "DAMRAK 1", "", "AMSTERDAM", "", "1012 LG", "Holland"},
         {"JAN DE VRIES", "DAMRAK 1", "1012 LG [AMSTERDAM]", "NETHERLANDS"}},
        {{"MARIO ROSSI", "", "", "VIA ROMA 1", "", "ROMA", "RM", "00144", "Italia"},
         {"MARIO ROSSI", "VIA ROMA 1", "00144 [ROMA] RM", "ITALY"}},
        {{"JACK JONES", "", "", "1 GEORGE ST", "", "SYDNEY", "NSW", "2000", "Australia"},
         {"JACK JONES", "1 GEORGE ST", "[SYDNEY] NSW 2000", "AUSTRALIA"}},
        {{"TARO YAMADA", "", "", "1-1 CHIYODA", "", "CHIYODA-KU", "TOKYO", "100-0001", "Japan"},
         {"TARO YAMADA", "1-1 CHIYODA", "[CHIYODA-KU], TOKYO", "100-0001", "JAPAN"}},
        {{"JOAO SILVA", "", "", "AV PAULISTA 1578", "", "SAO PAULO", "SP", "01310-200", "Brasil"},
         {"JOAO SILVA", "AV PAULISTA 1578", "[SAO PAULO] - SP", "01310-200", "BRAZIL"}},
        {{"JUAN PEREZ", "", "", "REFORMA 1", "", "CIUDAD DE MEXICO", "CDMX", "06600", "Mexico"},
         {"JUAN PEREZ", "REFORMA 1", "06600 [CIUDAD DE MEXICO], CDMX", "MEXICO"}},
        {{"RAVI KUMAR", "", "", "1 MG ROAD", "", "MUMBAI", "MAHARASHTRA", "400001", "India"},
         {"RAVI KUMAR", "1 MG ROAD", "[MUMBAI] 400001", "MAHARASHTRA", "INDIA"}},
        {{"OLAF", "", "", "1 ROAD", "", "ATLANTIS CITY", "", "12345", "Atlantis"},
         {"OLAF", "1 ROAD", "[ATLANTIS CITY] 12345", "ATLANTIS"}},
    };
    return cases;
}

// Whether a line of the PDF is the expected one: the same, or with the city
// (in brackets in `expected`) cut to a start of it and an ellipsis.
bool LineMatches(const std::string& actual, const std::string& expected) {
    const std::size_t open = expected.find('['), close = expected.find(']');
    if (open == std::string::npos) return actual == expected;
    const std::string before = expected.substr(0, open);
    const std::string city = expected.substr(open + 1, close - open - 1);
    const std::string after = expected.substr(close + 1);
    if (actual == before + city + after) return true;
    const std::string ellipsis = "\u2026";
    if (actual.size() < before.size() + ellipsis.size() + after.size() ||
        actual.compare(0, before.size(), before) != 0 ||
        actual.compare(actual.size() - after.size(), after.size(), after) != 0)
        return false;
    const std::string middle =
        actual.substr(before.size(), actual.size() - before.size() - after.size());
    if (middle.size() < ellipsis.size() ||
        middle.compare(middle.size() - ellipsis.size(), ellipsis.size(), ellipsis) != 0)
        return false;
    const std::string kept = middle.substr(0, middle.size() - ellipsis.size());
    return city.compare(0, kept.size(), kept) == 0;
}

// The lines of one block: its words by their top edge (a line's words share
// their size), in reading order, joined by a space.
std::vector<std::string> BlockLines(std::vector<Word> words) {
    std::sort(words.begin(), words.end(), [](const Word& a, const Word& b) {
        return std::abs(a.y0 - b.y0) > 0.5 ? a.y0 < b.y0 : a.x0 < b.x0;
    });
    std::vector<std::string> lines;
    double top = -1;
    for (const Word& w : words) {
        if (lines.empty() || std::abs(w.y0 - top) > 0.5) {
            lines.emplace_back();
            top = w.y0;
        } else {
            lines.back() += ' ';
        }
        lines.back() += w.text;
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += "\n  " + line;
    return out;
}

} // namespace

class AddressBlockTest : public DocumentTest {
  protected:
    // The height of a word box of the default font at the smallest size the
    // post reads, 8 pt: a short name on a 5160 label, set at the sheet's
    // 10 pt, scaled. Measured once.
    double EightPointHeight() {
        static double height = 0;
        if (height > 0) return height;
        WriteUsers({MakeUser({"PROBE", "", "", "1 A ST", "", "X", "IL", "62704", ""})}, "p.dat");
        EXPECT_EQ(Export({"p.dat", "--format", "labels", "-o", "p.pdf"}).status, 0);
        const PdfText text = ReadWords(dir(), dir() / "p.pdf");
        if (!text.words.empty()) height = (text.words[0].y1 - text.words[0].y0) * 8 / 10;
        return height;
    }

    // Every block of a document by where it stands: record i on label i of a
    // sheet, or alone on envelope page i + 1.
    std::vector<std::vector<Word>> Blocks(const PdfText& text, const PublishedSheet* sheet,
                                          std::size_t records) {
        std::vector<std::vector<Word>> blocks(records);
        for (const Word& w : text.words) {
            int found = -1;
            if (sheet == nullptr) {
                found = w.page - 1;
            } else {
                const int per_page = sheet->columns * sheet->rows;
                for (int p = 0; p < per_page && found < 0; ++p)
                    if (LabelRect(*sheet, p).Holds(w)) found = (w.page - 1) * per_page + p;
            }
            EXPECT_TRUE(found >= 0 && static_cast<std::size_t>(found) < records)
                << "'" << w.text << "' belongs to no block";
            if (found >= 0 && static_cast<std::size_t>(found) < records) blocks[found].push_back(w);
        }
        return blocks;
    }
};

// Each block reads as the destination's post wants it, on label sheets and
// envelopes of both sizes: the name (with its title) first, the company, the
// streets, the locality lines in the country's order, the country line alone
// and only for mail abroad; the postcode and the state whole, every word at
// 8 pt or more.
TEST_F(AddressBlockTest, BlocksReadAsTheirCountrysPostWantsThem) {
    const double eight_points = EightPointHeight();
    ASSERT_GT(eight_points, 0);
    std::vector<TUserRec> users;
    for (const PostalCase& c : PostalCases())
        users.push_back(MakeUser(c.person));
    WriteUsers(users);
    const struct {
        std::vector<std::string> args;
        const PublishedSheet* sheet;
    } documents[] = {
        {{"--format", "labels", "--sheet", "5160"}, &kPublished[0]},
        {{"--format", "labels", "--sheet", "L7160"}, &kPublished[4]},
        {{"--format", "envelopes", "--envelope", "10", "--no-return-address"}, nullptr},
        {{"--format", "envelopes", "--envelope", "C6", "--no-return-address"}, nullptr},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.args[3]);
        std::vector<std::string> args = {"users.dat", "--home-country", "US", "-o", "a.pdf"};
        args.insert(args.end(), d.args.begin(), d.args.end());
        const Ran r = Export(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, ""); // no address left out: those without a state are complete
        const PdfText text = ReadWords(dir(), dir() / "a.pdf");
        const auto blocks = Blocks(text, d.sheet, users.size());
        for (std::size_t i = 0; i < users.size(); ++i) {
            const std::vector<std::string>& expected = PostalCases()[i].lines;
            const std::vector<std::string> lines = BlockLines(blocks[i]);
            bool same = lines.size() == expected.size();
            for (std::size_t k = 0; same && k < lines.size(); ++k)
                same = LineMatches(lines[k], expected[k]);
            EXPECT_TRUE(same) << "record " << i << ":" << Joined(lines)
                              << "\nexpected:" << Joined(expected);
        }
        for (const Word& w : text.words)
            EXPECT_GE(w.y1 - w.y0, eight_points - 0.01) << "'" << w.text << "' under 8 pt";
    }
}

// From Germany the other way round: the German address without a country
// line, the American ones with theirs.
TEST_F(AddressBlockTest, HomeCountryDecidesWhichMailIsForeign) {
    // An empty Country is the home country's: these name theirs.
    const std::vector<PostalCase>& cases = PostalCases();
    Person boston = cases[0].person;
    boston.country = "USA";
    WriteUsers({MakeUser(boston), MakeUser(cases[1].person), MakeUser(cases[3].person)});
    const struct {
        std::vector<std::string> home; // how the home country is chosen
        std::vector<bool> country_line;
    } homes[] = {
        {{"--home-country", "DE"}, {true, true, false}},
        {{"--home-country", "deutschland"}, {true, true, false}},
        {{"--home-country", "USA"}, {false, false, true}},
    };
    for (const auto& h : homes) {
        SCOPED_TRACE(h.home[1]);
        std::vector<std::string> args = {"users.dat",           "--format", "envelopes",
                                         "--no-return-address", "-o",       "h.pdf"};
        args.insert(args.end(), h.home.begin(), h.home.end());
        const Ran r = Export(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto blocks = Blocks(ReadWords(dir(), dir() / "h.pdf"), nullptr, 3);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::vector<std::string> lines = BlockLines(blocks[i]);
            ASSERT_FALSE(lines.empty());
            const std::string country = i < 2 ? "UNITED STATES" : "GERMANY";
            EXPECT_EQ(lines.back() == country, h.country_line[i]) << Joined(lines);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), country), h.country_line[i] ? 1 : 0);
        }
    }
}

// Without --home-country the last line of the return address names it, else
// the locale does, else it is the United States; --help says which.
TEST_F(AddressBlockTest, HomeCountryFromTheSettingsTheLocaleOrTheDefault) {
    WriteUsers({MakeUser(PostalCases()[3].person)}); // German
    const struct {
        const char* last_line; // of the return address
        const char* locale;    // LC_ALL
        const char* help;      // what --help says
        bool country_line;
    } cases[] = {
        {"DEUTSCHLAND", "C.UTF-8", "GERMANY (the return address in KEMBRILO.DEF)", false},
        {"40212 DUESSELDORF", "de_DE.UTF-8", "GERMANY (the locale de_DE.UTF-8)", false},
        {"BOSTON MA 02134", "C.UTF-8", "UNITED STATES (the default)", true},
        {"BOSTON MA 02134", "fr_FR.UTF-8", "FRANCE (the locale fr_FR.UTF-8)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.help);
        WriteSettings([&](DEFS& d) {
            SetSlot(d.ReturnAddress[0], "THE BOARD");
            SetSlot(d.ReturnAddress[2], c.last_line);
        });
        const std::string env = std::string("LC_ALL=") + c.locale;
        const Ran help = RunTool(dir(), {"env", env, EXPORT_BINARY, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find(std::string("Home country now: ") + c.help), std::string::npos)
            << help.out.substr(help.out.rfind('\n', help.out.size() - 2));
        const Ran r = RunTool(dir(), {"env", env, EXPORT_BINARY, "users.dat", "--format",
                                      "envelopes", "--no-return-address", "-o", "l.pdf"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = BlockLines(ReadWords(dir(), dir() / "l.pdf").words);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back() == "GERMANY", c.country_line) << Joined(lines);
    }
    EXPECT_EQ(Export({"users.dat", "--home-country", "Atlantis"}).status, 2);
}

// No word on any sheet or envelope is set below 8 pt, however long its
// fields: a line that does not fit at 8 pt is shortened instead.
TEST_F(AddressBlockTest, NoWordIsSetBelowEightPoints) {
    const double eight_points = EightPointHeight();
    ASSERT_GT(eight_points, 0);
    std::vector<TUserRec> users;
    for (int i = 0; i < 6; ++i)
        users.push_back(MakeUser(Numbered(i)));
    WriteUsers(users);
    const std::vector<std::vector<std::string>> documents = {
        {"--format", "labels", "--sheet", "5160"},
        {"--format", "labels", "--sheet", "5161"},
        {"--format", "labels", "--sheet", "L7160"},
        {"--format", "envelopes", "--envelope", "10"},
        {"--format", "envelopes", "--envelope", "C6"},
        {"--format", "envelopes", "--envelope", "DL"},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d[3]);
        std::vector<std::string> args = {"users.dat", "-o", "f.pdf"};
        args.insert(args.end(), d.begin(), d.end());
        ASSERT_EQ(Export(args).status, 0);
        const PdfText text = ReadWords(dir(), dir() / "f.pdf");
        ASSERT_FALSE(text.words.empty());
        for (const Word& w : text.words)
            EXPECT_GE(w.y1 - w.y0, eight_points - 0.01) << "'" << w.text << "' under 8 pt";
    }
}

// A country line too wide for a label even at 8 pt is never cut: it goes on
// two lines, every word of it whole.
TEST_F(AddressBlockTest, ACountryLineTooWideGoesOnTwoLines) {
    WriteUsers({MakeUser(
        {"PENGUIN KEEPER", "", "", "KING EDWARD POINT", "", "GRYTVIKEN", "", "SIQQ 1ZZ", "GS"})});
    ASSERT_EQ(Export({"users.dat", "--format", "labels", "-o", "w.pdf"}).status, 0);
    const std::vector<std::string> lines = BlockLines(ReadWords(dir(), dir() / "w.pdf").words);
    ASSERT_EQ(lines.size(), 5u) << Joined(lines);
    EXPECT_EQ(lines[3] + " " + lines[4], "SOUTH GEORGIA AND THE SOUTH SANDWICH ISLANDS")
        << Joined(lines);
}

// The addressee block of a #10 envelope keeps its right margin: a city line
// of a 30-character city and a ZIP+4 ends 27 pt (3/8 in) from the edge.
TEST_F(AddressBlockTest, EnvelopeAddresseeKeepsTheRightMargin) {
    WriteUsers({MakeUser(
        {"ROBERT KING", "", "", "1 MAIN ST", "", std::string(30, 'W'), "NM", "87901-1234", ""})});
    ASSERT_EQ(
        Export({"users.dat", "--format", "envelopes", "--no-return-address", "-o", "m.pdf"}).status,
        0);
    const PdfText text = ReadWords(dir(), dir() / "m.pdf");
    ASSERT_FALSE(text.words.empty());
    bool zip = false;
    for (const Word& w : text.words) {
        EXPECT_LE(w.x1, 684 - 27 + 0.01) << "'" << w.text << "' in the right margin";
        zip = zip || w.text == "87901-1234";
    }
    EXPECT_TRUE(zip);
}

// --- choices -------------------------------------------------------------------

TEST_F(DocumentTest, WrongChoicesAreUsageErrors) {
    WriteUsers({MakeUser(Numbered(1))});
    // The start positions lie just outside the range: 0 and 31 for the 30 labels of the default
    // sheet, and 11 for the 10 labels of the 5163.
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
        // With no -o given, output would go to standard output, so an empty one shows that nothing
        // was exported before the error.
        EXPECT_EQ(r.out, "");
    }
    // Works without an input file, and has to name each sheet the tests know.
    const Ran list = Export({"--sheet", "list"});
    EXPECT_EQ(list.status, 0);
    for (const PublishedSheet& s : kPublished)
        EXPECT_NE(list.out.find(s.name), std::string::npos) << s.name;
}

// --- printing ------------------------------------------------------------------

namespace {

struct PageSize {
    double width, height; // points
    // The same size either way round, to pdfinfo's rounding.
    bool Is(const PageSize& other) const {
        constexpr double kSlack = 1.5;
        const auto near = [](double a, double b) { return std::abs(a - b) < kSlack; };
        return (near(width, other.width) && near(height, other.height)) ||
               (near(width, other.height) && near(height, other.width));
    }
};

// The size of each page of the PDF, as pdfinfo tells them.
std::vector<PageSize> PageSizes(const fs::path& dir, const fs::path& pdf) {
    const Ran r = RunTool(dir, {"pdfinfo", "-f", "1", "-l", "9999", pdf.string()});
    std::vector<PageSize> sizes;
    std::istringstream lines(r.out);
    static const std::regex size_re(R"re(^Page +[0-9]+ size: +([0-9.]+) x ([0-9.]+) pts)re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, size_re))
            sizes.push_back({std::stod(m[1]), std::stod(m[2])});
    }
    return sizes;
}

// The PDF a PDF printer gets, without the printer language lines around it.
std::string PdfOf(const std::string& job) {
    const std::size_t start = job.find("%PDF-");
    const std::size_t end = job.rfind("%%EOF");
    if (start == std::string::npos || end == std::string::npos || end < start) return {};
    return job.substr(start, end + 5 - start);
}

constexpr const char* kPdfPrinterPpd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

class PrintTest : public DocumentTest {
  protected:
    void SetUp() override {
        DocumentTest::SetUp();
        ASSERT_TRUE(fs::exists(kPdfPrinterPpd)) << "cups-filters is not installed";
        ASSERT_TRUE(cupsd_.ok()) << cupsd_.why();
    }
    // The exporter as a client of the private scheduler.
    Ran Print(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "-u", "LPDEST", "-u", "PRINTER"};
        for (const std::string& e : cupsd_.ClientEnvironment())
            argv.push_back(e);
        argv.push_back(EXPORT_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(dir(), argv);
    }
    // Job `index` of `queue` as a PDF file.
    fs::path JobPdf(const std::string& queue, std::size_t index) {
        const std::vector<std::string> jobs = cupsd_.Jobs(queue);
        const fs::path path = dir() / (queue + "-" + std::to_string(index) + ".pdf");
        if (index < jobs.size()) std::ofstream(path, std::ios::binary) << PdfOf(jobs[index]);
        return path;
    }
    static constexpr std::chrono::seconds kJobWait{60};

    PrivateCupsd cupsd_;
};

} // namespace

// Each document reaches the queue as one job on the paper it was made for:
// envelopes one a page in their own size, labels and letters on their paper
// with every word where the PDF of -o has it (a sheet fitted to the
// printable area misses its labels, a letter its window); a media the user
// chose for the queue wins.
TEST_F(PrintTest, TheDocumentGoesToTheQueueOnItsPaperAtItsSize) {
    std::vector<TUserRec> users;
    for (int i = 1; i <= 3; ++i)
        users.push_back(MakeUser(Numbered(i)));
    WriteUsers(users);
    std::ofstream(dir() / "t.txt") << "Dear {given},\n\nTEXTWORD\n";
    ASSERT_TRUE(cupsd_.AddQueue("Env", kPdfPrinterPpd));
    // As many drivers do, the queue fits pages into its printable area.
    ASSERT_EQ(cupsd_.Client("lpadmin -p Env -o print-scaling-default=fit"), 0);
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* lpoptions; // run first; null: none
        PageSize size;         // of each page, either way round
        std::size_t pages;
        bool same_places; // every word where -o puts it
    } cases[] = {
        {"#10 envelopes",
         {"--format", "envelopes"},
         nullptr,
         {9.5 * kInch, 4.125 * kInch},
         3,
         false},
        {"DL envelopes",
         {"--format", "envelopes", "--envelope", "DL"},
         nullptr,
         {220 * kMm, 110 * kMm},
         3,
         false},
        {"C5 envelopes",
         {"--format", "envelopes", "--envelope", "C5"},
         nullptr,
         {229 * kMm, 162 * kMm},
         3,
         false},
        {"C6 envelopes",
         {"--format", "envelopes", "--envelope", "C6"},
         nullptr,
         {162 * kMm, 114 * kMm},
         3,
         false},
        {"labels on Letter", {"--format", "labels"}, nullptr, {8.5 * kInch, 11 * kInch}, 1, true},
        {"labels on A4",
         {"--format", "labels", "--sheet", "L7160"},
         nullptr,
         {210 * kMm, 297 * kMm},
         1,
         true},
        {"letters on Letter",
         {"--format", "letters", "--template", "t.txt", "--paper", "letter"},
         nullptr,
         {8.5 * kInch, 11 * kInch},
         3,
         true},
        {"letters on A4",
         {"--format", "letters", "--template", "t.txt", "--paper", "a4"},
         nullptr,
         {210 * kMm, 297 * kMm},
         3,
         true},
        {"the media lpoptions chose",
         {"--format", "envelopes"},
         "lpoptions -p Env -o media=A4",
         {210 * kMm, 297 * kMm},
         3,
         false},
    };
    std::size_t jobs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lpoptions != nullptr) {
            ASSERT_EQ(cupsd_.Client(c.lpoptions), 0);
        }
        std::vector<std::string> args = {"users.dat", "--print", "Env"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran printed = Print(args);
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(printed.out, "");
        ASSERT_TRUE(cupsd_.WaitForJobs("Env", ++jobs, kJobWait));
        EXPECT_EQ(cupsd_.Jobs("Env").size(), jobs) << "one job";
        const fs::path pdf = JobPdf("Env", jobs - 1);
        const std::vector<PageSize> sizes = PageSizes(dir(), pdf);
        EXPECT_EQ(sizes.size(), c.pages);
        for (const PageSize& size : sizes)
            EXPECT_TRUE(size.Is(c.size)) << size.width << " x " << size.height;
        if (!c.same_places) continue;
        std::vector<std::string> to_file = {"users.dat", "-o", "made.pdf"};
        to_file.insert(to_file.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(Export(to_file).status, 0);
        const PdfText made = ReadWords(dir(), dir() / "made.pdf");
        const PdfText got = ReadWords(dir(), pdf);
        ASSERT_FALSE(made.words.empty());
        ASSERT_EQ(got.words.size(), made.words.size());
        for (std::size_t i = 0; i < made.words.size(); ++i) {
            EXPECT_EQ(got.words[i].text, made.words[i].text);
            EXPECT_NEAR(got.words[i].x0, made.words[i].x0, 0.5) << made.words[i].text;
            EXPECT_NEAR(got.words[i].y0, made.words[i].y0, 0.5) << made.words[i].text;
        }
    }
}

// A text format goes as UTF-8 text, the same text standard output gets.
TEST_F(PrintTest, ATextFormatGoesAsUtf8Text) {
    WriteUsers({MakeUser({"Jos\x82 Pe\xA4"
                          "a",
                          "", "", "1 MAIN ST", "", "K\x94LN", "", "50667", "DE"})});
    ASSERT_TRUE(cupsd_.AddQueue("Text", cupsd_.TextPrinterPpd()));
    const Ran piped = Export({"users.dat", "--format", "vcard"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    const Ran printed = Print({"users.dat", "--format", "vcard", "--print", "Text"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    ASSERT_TRUE(cupsd_.WaitForJobs("Text", 1, kJobWait));
    EXPECT_EQ(cupsd_.Jobs("Text"), std::vector<std::string>{piped.out});
    EXPECT_EQ(cupsd_.JobTitles("Text"), std::vector<std::string>{"KEMBRILO vcard"});
}

// Labels or envelopes with no record to print give the queue no job: no
// blank sheet goes through the printer.
TEST_F(PrintTest, NoRecordToPrintGivesTheQueueNoJob) {
    WriteUsers({}, "empty.dat");
    WriteUsers({MakeUser({"NOCITY", "", "", "1 MAIN ST", "", "", "", "", ""})}, "incomplete.dat");
    ASSERT_TRUE(cupsd_.AddQueue("Env", kPdfPrinterPpd));
    for (const char* format : {"labels", "envelopes"}) {
        for (const char* input : {"empty.dat", "incomplete.dat"}) {
            SCOPED_TRACE(std::string(format) + " of " + input);
            const Ran r = Print({input, "--format", format, "--print", "Env"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("no record to print"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(cupsd_.JobDocumentFormats("Env"), std::vector<std::string>{});
    EXPECT_EQ(cupsd_.UnfinishedJobs(), "");
}

// A queue that is not there or takes no jobs: one line naming it and what
// the print service said, status 70, nothing on standard output and no job.
// A stopped queue keeps the job, and says so.
TEST_F(PrintTest, AQueueThatCannotTakeTheJobIsNamed) {
    WriteUsers({MakeUser(Numbered(1))});
    ASSERT_TRUE(cupsd_.AddQueue("Shut", kPdfPrinterPpd));
    ASSERT_TRUE(cupsd_.AddQueue("Paused", kPdfPrinterPpd));
    ASSERT_EQ(cupsd_.Client("cupsreject Shut"), 0);
    ASSERT_EQ(cupsd_.Client("cupsdisable Paused"), 0);
    const struct {
        const char* queue;
        int status;
        const char* said;
    } cases[] = {
        {"Nowhere", 70, "kembrilo-export: print queue Nowhere: "},
        {"Shut", 70, "kembrilo-export: print queue Shut: "},
        {"Paused", 0, "kembrilo-export: print queue Paused is stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        const Ran r = Print({"users.dat", "--format", "labels", "--print", c.queue});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    const std::string held = cupsd_.UnfinishedJobs();
    EXPECT_NE(held.find("Paused-"), std::string::npos) << held;
    EXPECT_EQ(held.find("Shut-"), std::string::npos) << held;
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

// --- letters -------------------------------------------------------------------

namespace {

// Each paper's window as the envelopes' makers publish it, kept apart from
// the exporter's table: where the addressee block must lie on the folded
// letter, the line the letter's text starts below, the fold and punch marks.
struct PublishedPaper {
    const char* name;
    double unit; // points per unit
    Rect window;
    std::vector<double> marks; // from the top
    double text_left, text_right;
    const char* page_size;
    double address_zone_top; // where the return line of a field ends; 0: none
};
const PublishedPaper kPapers[] = {
    {"letter",
     kInch,
     {0.875, 2.0, 5.375, 3.625},
     {3.667, 7.333},
     1.0,
     7.5,
     "612 x 792 pts (letter)",
     0},
    {"a4", kMm, {20, 45, 105, 90}, {105, 148.5, 210}, 25, 190, "595.276 x 841.89 pts (A4)", 62.7},
};

Rect InPoints(const Rect& r, double unit) {
    return {r.x0 * unit, r.y0 * unit, r.x1 * unit, r.y1 * unit};
}

// Addressees with every line an envelope prints, one with each field at its
// full length in wide letters.
std::vector<TUserRec> LetterAddressees() {
    Person full = Numbered(3);
    full.name = "WIDEST" + std::string(19, 'W');
    return {MakeUser({"ANN LEE", "", "", "12 MAIN ST", "", "SPRINGFIELD", "IL", "62704", ""}),
            MakeUser({"BOB ROE", "ACME SUPPLY", "BUYER", "4 ELM AVE", "SUITE 5", "ALBANY", "NY",
                      "12207-1234", ""}),
            MakeUser(full)};
}

} // namespace

class LetterTest : public DocumentTest {
  protected:
    void SetUp() override {
        DocumentTest::SetUp();
        // Long enough that on A4, on one line, it has to take two.
        WriteSettings([](DEFS& d) {
            SetSlot(d.ReturnAddress[0], "SENDERNAME SENDERSYSOP SENDERX");
            SetSlot(d.ReturnAddress[1], "SENDERSTREET SENDERROAD");
            SetSlot(d.ReturnAddress[3], "SENDERCITY SENDERSTATE SENDERZ");
        });
    }
    void WriteTemplate(const std::string& text) { std::ofstream(dir() / "t.txt") << text; }
    // A letter run in the C locale (the date in American English).
    Ran Letters(std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "LC_ALL=C", EXPORT_BINARY, "--format", "letters",
                                   "--template", "t.txt"});
        return RunTool(dir(), args);
    }
};

// One page a record for a short template: every word of the addressee inside
// the window, the whole return address above it (or, on A4, in the field
// above the address zone), the template's text below the address field, all
// inside the margins.
TEST_F(LetterTest, TheAddresseeStandsInTheWindowAndTheTextBelowTheField) {
    WriteUsers(LetterAddressees());
    WriteTemplate("Dear {given},\n\nBODYONE BODYTWO\nBODYTHREE\n");
    for (const PublishedPaper& paper : kPapers) {
        SCOPED_TRACE(paper.name);
        const Ran r = Letters({"users.dat", "--paper", paper.name, "-o", "l.pdf"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PdfInfo(dir(), dir() / "l.pdf", "Pages"), "3");
        EXPECT_EQ(PdfInfo(dir(), dir() / "l.pdf", "Page size"), paper.page_size);
        const Rect window = InPoints(paper.window, paper.unit);
        const PdfText text = ReadWords(dir(), dir() / "l.pdf");
        std::map<int, std::set<std::string>> addressee_words; // by page
        int senders = 0;
        for (const Word& w : text.words) {
            EXPECT_GE(w.x0, paper.text_left * paper.unit - 0.5) << w.text;
            EXPECT_LE(w.x1, paper.text_right * paper.unit + 0.5) << w.text;
            if (w.text.rfind("SENDER", 0) == 0) {
                ++senders;
                if (paper.address_zone_top > 0) {
                    EXPECT_TRUE(window.Holds(w)) << w.text;
                    EXPECT_LT(w.y1, paper.address_zone_top * paper.unit) << w.text;
                } else {
                    EXPECT_LT(w.y1, window.y0) << w.text;
                }
            } else if (w.text.rfind("BODY", 0) == 0 || w.text == "Dear") {
                EXPECT_GT(w.y0, window.y1) << w.text;
            } else if (w.y1 < window.y1 + 1) {
                EXPECT_TRUE(window.Holds(w)) << "'" << w.text << "' at " << w.x0 << "," << w.y0
                                             << " - " << w.x1 << "," << w.y1;
                addressee_words[w.page].insert(w.text);
            }
        }
        EXPECT_EQ(senders, 24);
        const std::vector<std::set<std::string>> expected = {
            {"ANN", "LEE", "12", "MAIN", "ST", "SPRINGFIELD", "IL", "62704"},
            {"BOB", "ROE", "ACME", "SUPPLY", "BUYER", "4", "ELM", "AVE", "SUITE", "5", "ALBANY",
             "NY", "12207-1234"},
            {"WIDEST", "IL", "00003-1234"}}; // the name may be cut: its start
        for (int page = 1; page <= 3; ++page)
            for (const std::string& word : expected[page - 1]) {
                const auto& words = addressee_words[page];
                EXPECT_TRUE(
                    std::any_of(words.begin(), words.end(),
                                [&](const std::string& w) { return w.rfind(word, 0) == 0; }))
                    << word << " on page " << page;
            }
    }
}

// A template three pages long: three pages a letter, the address on the
// first only, the later pages numbered in their foot, every paragraph once
// and in order.
TEST_F(LetterTest, ALongLetterRunsOnToNumberedPages) {
    WriteUsers({LetterAddressees()[0], LetterAddressees()[1]});
    std::string source;
    for (int i = 0; i < 50; ++i)
        source += "PARA" + std::to_string(100 + i) + " stands on a line of its own.\n\n";
    WriteTemplate(source);
    for (const PublishedPaper& paper : kPapers) {
        SCOPED_TRACE(paper.name);
        const Ran r = Letters({"users.dat", "--paper", paper.name, "-o", "l.pdf"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PdfInfo(dir(), dir() / "l.pdf", "Pages"), "6");
        const PdfText text = ReadWords(dir(), dir() / "l.pdf");
        std::map<int, std::vector<std::string>> paragraphs; // by letter
        std::map<int, std::string> numbers;                 // by page
        for (const Word& w : text.words) {
            const int letter = (w.page - 1) / 3;
            if (w.text.rfind("PARA", 0) == 0) paragraphs[letter].push_back(w.text);
            const bool first_page_only =
                w.text == "ANN" || w.text == "BOB" || w.text.rfind("SENDER", 0) == 0;
            if (first_page_only) {
                EXPECT_EQ((w.page - 1) % 3, 0) << w.text << " on page " << w.page;
            }
            const bool in_foot = w.y0 > text.height * 0.9;
            if (in_foot && w.text.find_first_not_of("0123456789") == std::string::npos)
                numbers[w.page] += w.text;
        }
        for (int letter = 0; letter < 2; ++letter) {
            ASSERT_EQ(paragraphs[letter].size(), 50u) << letter;
            for (int i = 0; i < 50; ++i)
                EXPECT_EQ(paragraphs[letter][i], "PARA" + std::to_string(100 + i));
        }
        EXPECT_EQ(numbers, (std::map<int, std::string>{{2, "2"}, {3, "3"}, {5, "2"}, {6, "3"}}));
    }
}

// Each record's values in its letter, as text: a name with what looks like
// markup or a placeholder prints as it stands; {{ }} are braces; the run's
// order (--sort) and --unique apply, incomplete addresses are left out.
TEST_F(LetterTest, PlaceholdersTakeEachRecordsValuesAsText) {
    WriteUsers(
        {MakeUser({"<B>{ZIP}</B> BOLD", "", "", "9 OAK RD", "", "BOSTON", "MA", "02134", ""}),
         MakeUser({"NOSTREET", "", "", "", "", "X", "IL", "60601", ""}),
         MakeUser({"ANN LEE", "", "", "12 MAIN ST", "", "SPRINGFIELD", "IL", "62704", ""}),
         MakeUser({"ann lee", "", "", "12 Main St", "", "SPRINGFIELD", "IL", "62704", ""})});
    WriteTemplate("{date}\n\nDear {given} ({family}) of {city}, {zip}:\n{{braces}} {{zip}}\n");
    const auto today = [&] {
        return RunTool(dir(), {"env", "LC_ALL=C", "date", "+%B %-d, %Y"}).out;
    };
    const std::string before = today();
    const Ran r = Letters({"users.dat", "--sort", "zip", "--unique", "person", "-o", "l.pdf"});
    const std::string after = today();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1 records without a complete address left out"), std::string::npos);
    ASSERT_EQ(PdfInfo(dir(), dir() / "l.pdf", "Pages"), "2");
    const std::string expected[] = {
        "Dear <B>{ZIP}</B> (BOLD) of BOSTON, 02134:\n{braces} {zip}",
        "Dear ANN (LEE) of SPRINGFIELD, 62704:\n{braces} {zip}",
    };
    for (int page = 1; page <= 2; ++page) {
        const Ran t = RunTool(dir(), {"pdftotext", "-f", std::to_string(page), "-l",
                                      std::to_string(page), "l.pdf", "-"});
        EXPECT_NE(t.out.find(expected[page - 1]), std::string::npos) << t.out;
        EXPECT_TRUE(t.out.find(before) != std::string::npos ||
                    t.out.find(after) != std::string::npos)
            << before << " in " << t.out;
    }
}

// The template's faults, a missing template and the options that belong to
// letters alone stop the run before any record is read (the input named here
// does not exist) and leave no output.
TEST_F(LetterTest, FaultsStopTheRunBeforeAnyRecordIsRead) {
    const struct {
        const char* source; // the template, or null for none
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {"Dear {nickname},\n",
         {"--format", "letters", "--template", "t.txt"},
         2,
         "unknown placeholder {nickname}"},
        {"Dear {name,\n", {"--format", "letters", "--template", "t.txt"}, 2, "line 1: a '{'"},
        {nullptr, {"--format", "letters", "--template", "t.txt"}, 50, "cannot open the template"},
        {nullptr, {"--format", "letters"}, 2, "needs --template"},
        {"x", {"--format", "labels", "--template", "t.txt"}, 2, "--template does not apply"},
        {"x", {"--format", "envelopes", "--paper", "a4"}, 2, "--paper does not apply"},
        {"x",
         {"--format", "letters", "--template", "t.txt", "--paper", "b5"},
         2,
         "unknown paper 'b5'"},
        {"x", {"--format", "letters", "--template", "t.txt", "--encoding", "cp437"}, 2, "cp437"},
        {"x",
         {"--format", "letters", "--template", "t.txt", "--fields", "name"},
         2,
         "--fields does not apply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove(dir() / "t.txt");
        if (c.source != nullptr) WriteTemplate(c.source);
        std::vector<std::string> args = {"missing.dat", "-o", "out.pdf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = Export(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir() / "out.pdf"));
    }
}

// The first page as pdftoppm draws it at 100 dpi: in the strip at the left
// edge, ink only at the fold marks (and the punch mark), each where its fold
// is; nothing else left of the text's margin or right of it.
TEST_F(LetterTest, TheFoldMarksStandWhereThePaperFolds) {
    WriteUsers({LetterAddressees()[2]});
    WriteTemplate(std::string(600, 'W') + "\n");
    constexpr double kDpi = 100;
    for (const PublishedPaper& paper : kPapers) {
        SCOPED_TRACE(paper.name);
        ASSERT_EQ(Letters({"users.dat", "--paper", paper.name, "-o", "l.pdf"}).status, 0);
        ASSERT_EQ(RunTool(dir(), {"pdftoppm", "-r", "100", "-gray", "-f", "1", "-l", "1",
                                  "-singlefile", "l.pdf", "page"})
                      .status,
                  0);
        // A binary PGM: "P5 width height 255" and a byte a pixel.
        std::istringstream pgm(Slurp(dir() / "page.pgm"));
        std::string magic;
        int width = 0, height = 0, max = 0;
        pgm >> magic >> width >> height >> max;
        pgm.get();
        ASSERT_EQ(magic, "P5");
        std::string pixels(static_cast<std::size_t>(width * height), '\0');
        pgm.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
        const auto ink = [&](int x, int y) {
            return static_cast<unsigned char>(pixels[static_cast<std::size_t>(y * width + x)]) <
                   128;
        };
        const double per_unit = kDpi * paper.unit / kInch; // pixels
        // The marks' centres, down the column a quarter of the margin in.
        const int column = static_cast<int>(paper.text_left * per_unit / 4);
        std::vector<double> marks;
        for (int y = 0; y < height; ++y) {
            if (!ink(column, y)) continue;
            int end = y;
            while (end + 1 < height && ink(column, end + 1))
                ++end;
            marks.push_back((y + end + 1) / 2.0 / per_unit);
            y = end;
        }
        ASSERT_EQ(marks.size(), paper.marks.size());
        for (std::size_t i = 0; i < marks.size(); ++i)
            EXPECT_NEAR(marks[i], paper.marks[i], 1.5 / per_unit) << i;
        // Between the marks and the text, and right of the text: no ink.
        const int blank_from = static_cast<int>(paper.text_left * per_unit / 2) + 2;
        const int blank_to = static_cast<int>(paper.text_left * per_unit) - 2;
        const int right = static_cast<int>(paper.text_right * per_unit) + 2;
        int stray = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = blank_from; x < blank_to; ++x)
                stray += ink(x, y);
            for (int x = right; x < width; ++x)
                stray += ink(x, y);
        }
        EXPECT_EQ(stray, 0);
    }
}

// Without --paper, the home country's paper: Letter in the United States
// (the default), Canada and Mexico, A4 elsewhere; the home country from the
// return address's last line, else the locale.
TEST_F(LetterTest, ThePaperIsTheHomeCountrysUnlessChosen) {
    WriteUsers({LetterAddressees()[0]});
    WriteTemplate("Dear {given},\n");
    const std::string letter = "612 x 792 pts (letter)", a4 = "595.276 x 841.89 pts (A4)";
    const struct {
        const char* country_line; // the return address's last line
        const char* locale;       // LC_ADDRESS
        const char* paper;        // --paper, or null
        const std::string& size;
    } cases[] = {
        {"", "", nullptr, letter},
        {"", "de_DE.UTF-8", nullptr, a4},
        {"", "es_MX.UTF-8", nullptr, letter},
        {"CANADA", "de_DE.UTF-8", nullptr, letter},
        {"GERMANY", "en_US.UTF-8", nullptr, a4},
        {"GERMANY", "", "letter", letter},
        {"", "", "a4", a4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.country_line) + " " + c.locale);
        WriteSettings([&](DEFS& d) {
            SetSlot(d.ReturnAddress[0], "SENDERNAME");
            SetSlot(d.ReturnAddress[4], c.country_line);
        });
        std::vector<std::string> args = {
            "env",         "LC_ALL=",   "LANG=",    std::string("LC_ADDRESS=") + c.locale,
            EXPORT_BINARY, "users.dat", "--format", "letters",
            "--template",  "t.txt",     "-o",       "l.pdf"};
        if (c.paper != nullptr) args.insert(args.end(), {"--paper", c.paper});
        const Ran r = RunTool(dir(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PdfInfo(dir(), dir() / "l.pdf", "Page size"), c.size);
    }
}

// A paragraph that breaks between pages leaves at least two of its lines on
// each side, wherever the break falls: a paragraph of N lines after one that
// fills the first page to a little more or less, for every N.
TEST_F(LetterTest, ABrokenParagraphLeavesNoLineAlone) {
    WriteUsers({LetterAddressees()[0]});
    for (int filler = 28; filler <= 35; ++filler) {
        for (const int tail : {2, 3, 5}) {
            SCOPED_TRACE(std::to_string(filler) + " filler lines, " + std::to_string(tail));
            std::string source;
            for (int i = 0; i < filler; ++i)
                source += "FILLER" + std::to_string(i) + "\n";
            source += "\n";
            for (int i = 0; i < tail; ++i)
                source += "TAIL" + std::to_string(i) + "\n";
            WriteTemplate(source);
            ASSERT_EQ(Letters({"users.dat", "-o", "l.pdf"}).status, 0);
            // Lines of each paragraph on each page.
            std::map<std::string, std::map<int, int>> lines;
            for (const Word& w : ReadWords(dir(), dir() / "l.pdf").words)
                for (const char* paragraph : {"FILLER", "TAIL"})
                    if (w.text.rfind(paragraph, 0) == 0) ++lines[paragraph][w.page];
            for (const auto& [paragraph, pages] : lines) {
                int total = 0;
                for (const auto& [page, count] : pages) {
                    total += count;
                    if (pages.size() > 1) {
                        EXPECT_GE(count, 2) << paragraph << " on page " << page;
                    }
                }
                EXPECT_EQ(total, paragraph == "TAIL" ? tail : filler) << paragraph;
            }
        }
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
// 4 to 8), each document is whole or the run fails with 70 (40 for memory, 50
// when the input cannot even be opened):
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
#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizers' runtime needs descriptors of its own to check a run.)
    for (int n = 4; n <= 8; ++n)
        limits.push_back({"-n " + std::to_string(n), false});
#endif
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
                // 50: too few descriptors to open the input at all.
                EXPECT_TRUE(r.status == 70 || r.status == 40 || r.status == 50)
                    << r.status << ": " << r.err;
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
        // Below some 300 MB, the threads Pango starts for its fonts may still
        // find no room, at any time of the run.
        for (const Limit limit : {Limit{100000, true}, Limit{200000, true}, Limit{400000, false},
                                  Limit{1000000, false}}) {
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
