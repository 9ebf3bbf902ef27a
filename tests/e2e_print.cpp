// The real program in an 80 x 25 terminal: a search, then a listing and
// envelopes printed to file, and to the queues of a private CUPS scheduler.
#include "cupsd.h"
#include "kembrilo.h"
#include "record_model.h"
#include "records.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A user of the printing tests: the fields a listing or an envelope shows.
struct Person {
    const char *name, *company, *address1, *city, *state, *zip;
};

// The records of `people`, as a user file holds them.
std::string UserFileBytes(std::initializer_list<Person> people) {
    std::string bytes;
    for (const Person& p : people) {
        TUserRec u;
        std::memset(&u, 0, sizeof u);
        SetText(u.UserName, p.name);
        SetText(u.Company, p.company);
        SetText(u.Address1, p.address1);
        SetText(u.City, p.city);
        SetText(u.State, p.state);
        SetText(u.Zip, p.zip);
        bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
    }
    return bytes;
}

// A few users by hand, for a tree whose user file generator writes nothing.
std::string HandWrittenUsers() {
    return UserFileBytes({
        {"JOHN SMITH", "Acme Widgets", "12 Oak Lane", "Springfield", "IL", "62701"},
        {"MARY JONES", "", "7 Pine Rd", "Dayton", "OH", "45402"},
        {"NO ADDRESS", "", "", "", "", ""},
    });
}

// Users whose names and towns have the letters of code page 437 above 0x7F,
// one without an address (no envelope).
std::string AccentedUsers() {
    return UserFileBytes({
        {"JOS\x90 MU\xA5OZ", "",
         "Calle Ma\xA4"
         "ana 5",
         "Logro\xA4o", "LR", "26001"},
        {"J\x81rgen M\x81ller", "",
         "Stra\xE1"
         "e 1",
         "K\x94ln", "NW", "50667"},
        {"Ren\x82"
         "e B\x84r",
         "", "3 Rue Cl\x82ment",
         "Gen\x8A"
         "ve",
         "GE", "1201"},
        {"NO ADDRESS", "", "", "", "", ""},
    });
}

std::vector<TUserRec> Records(const std::string& bytes) {
    std::vector<TUserRec> users(bytes.size() / sizeof(TUserRec));
    std::memcpy(users.data(), bytes.data(), users.size() * sizeof(TUserRec));
    return users;
}

// What the printer gets for the listing of Name, Address 1, City, State and
// Zip with labels (CAPTURED.TXT has CR LF for each line feed).
std::string ListingStream(const std::vector<TUserRec>& users) {
    std::string text;
    for (const TUserRec& u : users) {
        text += "          Name: " + std::string(field_text(u.UserName)) + "\n";
        text += "     Address 1: " + std::string(field_text(u.Address1)) + "\n";
        text += "          City: " + std::string(field_text(u.City)) + "\n";
        text += "         State: " + std::string(field_text(u.State)) + "\n";
        text += "           Zip: " + std::string(field_text(u.Zip)) + "\n\n\n";
    }
    return text;
}

std::string ExpectedListing(const std::vector<TUserRec>& users) {
    return CrLf(ListingStream(users));
}

// What the printer gets for the envelopes of the users with a complete
// address.
std::string EnvelopeStream(const std::vector<TUserRec>& users, const std::string& sender) {
    std::string text;
    const std::string tabs = "\t\t\t\t";
    for (const TUserRec& u : users) {
        if (std::string(field_text(u.UserName)).empty() ||
            std::string(field_text(u.Address1)).empty() ||
            std::string(field_text(u.City)).empty() || std::string(field_text(u.State)).empty() ||
            std::string(field_text(u.Zip)).empty())
            continue;
        text += sender + "\n\n\n\n\n" + "\n\n\n\n\n";
        if (!std::string(field_text(u.Company)).empty())
            text += tabs + std::string(field_text(u.Company)) + "\n";
        if (!std::string(field_text(u.Title)).empty())
            text += tabs + std::string(field_text(u.Title)) + "\n";
        text += tabs + std::string(field_text(u.UserName)) + "\n";
        text += tabs + std::string(field_text(u.Address1)) + "\n";
        if (!std::string(field_text(u.Address2)).empty())
            text += tabs + std::string(field_text(u.Address2)) + "\n";
        text += tabs + std::string(field_text(u.City)) + ", " + std::string(field_text(u.State)) +
                " " + std::string(field_text(u.Zip)) + " " + std::string(field_text(u.Country)) +
                "\n\n\n\f";
    }
    return text;
}

std::string ExpectedEnvelopes(const std::vector<TUserRec>& users, const std::string& sender) {
    return CrLf(EnvelopeStream(users, sender));
}

// `printer`: Print to File & Printer on the port of PrinterAddress `port`.
DEFS Settings(const std::string& data_dir, bool printer = false, int port = 1) {
    DEFS d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.WildcatMainDirectory, "C:\\WILDCAT\\", 11);
    std::memcpy(d.AllusersDatPath, data_dir.data(), data_dir.size());
    for (auto& line : d.ZIPInclude)
        std::memset(line, ' ', 54);
    for (auto& line : d.ZIPExclude)
        std::memset(line, ' ', 54);
    for (int i = 0; i < 30; ++i) // Name, Address 1, City, State, Zip
        d.PrintFlags[i].set(i == 2 || i == 3 || (i >= 5 && i <= 7) ? 'Y' : 'N');
    for (int i = 0; i < 16; ++i)
        d.PrintFunctions[i].set(i <= 1 ? 'Y' : 'N');
    if (printer) {
        d.PrintFunctions[kFnFileOnly].set('N');
        d.PrintFunctions[kFnFileAndPrinter].set('Y');
    }
    std::memcpy(d.PrintFileName, "CAPTURED.TXT", 12);
    d.PrinterAddress.set(static_cast<uint16_t>(port));
    return d;
}

// A board's directory with generated users and a settings file: `users`
// and the user file's bytes.
struct Board {
    std::vector<TUserRec> users;
    std::string user_bytes;
};
// `generated`: how many users the generator writes; 0: `users` are the
// user file.
Board MakeBoard(const std::filesystem::path& home, bool printer = false, int port = 1,
                int generated = 60, const std::string& users = {}) {
    const std::filesystem::path data = home / "data";
    std::filesystem::create_directory(data);
    const std::filesystem::path allusers = data / "ALLUSERS.DAT";
    if (generated > 0)
        RunCommand(ShellQuote(GENUSERS_BINARY) + " " + ShellQuote(allusers.string()) + " " +
                   std::to_string(generated) + " 11");
    else
        std::ofstream(allusers, std::ios::binary) << users;
    if (!std::filesystem::exists(allusers) || std::filesystem::file_size(allusers) == 0)
        std::ofstream(allusers, std::ios::binary) << HandWrittenUsers();
    Board board;
    board.user_bytes = ReadWholeFile(allusers);
    board.users = Records(board.user_bytes);
    const DEFS settings = Settings(data.string() + "/", printer, port);
    std::ofstream(home / "KEMBRILO.DEF", std::ios::binary)
        .write(reinterpret_cast<const char*>(&settings), sizeof settings);
    return board;
}

// Search with nothing filtered: every user is captured.
void SearchAll(TmuxSession& s) {
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Press a key to continue...")) << s.Capture();
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitGone("Press a key to continue...")) << s.Capture();
}

// Print (the cell below and right of Perform Search), Alt-S: saved, and the
// run starts at once.
void OpenPrintOptions(TmuxSession& s) {
    s.Send({"Down"});
    s.Send({"Right"});
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << s.Capture();
}

// The program in `home` as a client of `cupsd`.
TmuxSession::Options ProgramPrintingTo(const std::filesystem::path& home,
                                       const PrivateCupsd& cupsd) {
    TmuxSession::Options options = ProgramIn(home);
    options.extra_env = cupsd.ClientEnvironment();
    return options;
}

// From the menu at start-up: a search, then the listing with the stored
// print options.
void SearchAndPrintListing(TmuxSession& s) {
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;
    SearchAll(s);
    OpenPrintOptions(s);
    s.Send({"M-s"});
}

// From the print options: envelopes on (Print Field Names goes off), the
// return address `sender`, Alt-S.
void PrintEnvelopes(TmuxSession& s, const std::string& sender) {
    s.Send({"Down"});
    s.Send({"Down"});
    s.Send({"Down"});
    s.Send({"Space"});
    s.Send({"Down"});
    s.Send({"Down"});
    s.Send({"Space"});
    s.Send({"-l", sender});
    s.Send({"F10"});
    ASSERT_TRUE(s.WaitFor(sender)) << s.Capture();
    s.Send({"M-s"});
}

// The first child of process `pid`; empty when it has none.
std::string FirstChild(const std::string& pid) {
    std::istringstream children(ReadWholeFile("/proc/" + pid + "/task/" + pid + "/children"));
    std::string child;
    children >> child;
    return child;
}

// The memory map of the program running in `s`: the last of the line of
// processes below the pane's shell (a wrapper such as time(1) may stand in
// between); empty when it cannot be read.
std::string ProgramMaps(const TmuxSession& s) {
    std::istringstream pane(CommandOutput("tmux -S " + ShellQuote(s.name()) +
                                          " display-message -p -t main '#{pane_pid}'"));
    std::string pid;
    pane >> pid;
    if (pid.empty()) return {};
    for (std::string child = FirstChild(pid); !child.empty(); child = FirstChild(pid))
        pid = child;
    return ReadWholeFile("/proc/" + pid + "/maps");
}

// The PDF a PDF printer gets, without the printer language lines around it.
std::string PdfOf(const std::string& job) {
    const std::size_t start = job.find("%PDF-");
    const std::size_t end = job.rfind("%%EOF");
    if (start == std::string::npos || end == std::string::npos || end < start) return {};
    return job.substr(start, end + 5 - start);
}

// "684 x 297" for each page of the PDF, as pdfinfo tells them.
std::vector<std::string> PageSizes(const std::filesystem::path& pdf) {
    std::istringstream info(
        CommandOutput("pdfinfo -f 1 -l 9999 " + ShellQuote(pdf.string()) + " 2>&1"));
    std::vector<std::string> sizes;
    std::string line;
    while (std::getline(info, line)) {
        const std::size_t at = line.find(" size: ");
        if (line.rfind("Page ", 0) != 0 || at == std::string::npos) continue;
        std::string size = line.substr(line.find_first_not_of(' ', at + 6));
        size = size.substr(0, size.find(" pts"));
        sizes.push_back(size);
    }
    return sizes;
}

// The pages of the PDF as grey images (pdftoppm), one PGM file's bytes each.
std::vector<std::string> RenderedPages(const std::filesystem::path& pdf) {
    const std::filesystem::path prefix = pdf.string() + ".page";
    RunCommand("pdftoppm -r 36 -gray " + ShellQuote(pdf.string()) + " " +
               ShellQuote(prefix.string()));
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(pdf.parent_path())) {
        if (e.path().string().rfind(prefix.string(), 0) == 0) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> pages;
    for (const auto& f : files)
        pages.push_back(ReadWholeFile(f));
    return pages;
}

// Job `index` of `queue` as a PDF file in `dir`.
std::filesystem::path SavePdf(const PrivateCupsd& cupsd, const std::string& queue,
                              std::size_t index, const std::filesystem::path& dir) {
    const std::vector<std::string> jobs = cupsd.Jobs(queue);
    const std::filesystem::path path = dir / ("job-" + std::to_string(index) + ".pdf");
    if (index < jobs.size()) std::ofstream(path, std::ios::binary) << PdfOf(jobs[index]);
    return path;
}

// Prints `utf8` with lp(1) and `options` to `queue`: what the queue's driver
// makes of that text, for comparison.
void PrintWithLp(const PrivateCupsd& cupsd, const std::string& queue, const std::string& utf8,
                 const std::string& options, const std::filesystem::path& dir) {
    const std::filesystem::path text = dir / "reference.txt";
    std::ofstream(text, std::ios::binary) << utf8;
    ASSERT_EQ(cupsd.Client("lp -d " + queue + " " + options + " " + ShellQuote(text.string()) +
                           " >/dev/null"),
              0);
}

} // namespace

TEST(PrintEndToEnd, ListingAndEnvelopesToFile) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Board board = MakeBoard(dir.path());
    ASSERT_FALSE(board.users.empty());

    TmuxSession s(ProgramIn(dir.path()));
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;
    SearchAll(s);
    ASSERT_EQ(ReadWholeFile(dir.path() / "CAPTURED.DAT"), board.user_bytes);

    OpenPrintOptions(s);
    s.Send({"M-s"});
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    const std::string listing = ReadWholeFile(dir.path() / "CAPTURED.TXT");
    EXPECT_EQ(listing, ExpectedListing(board.users));

    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << s.Capture();
    PrintEnvelopes(s, "Norve BBS");
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"),
              ExpectedEnvelopes(board.users, "Norve BBS"));

    // The saved options: envelopes, the return address, the envelope fields.
    const std::string def = ReadWholeFile(dir.path() / "KEMBRILO.DEF");
    ASSERT_EQ(def.size(), sizeof(DEFS));
    DEFS stored;
    std::memcpy(&stored, def.data(), sizeof stored);
    EXPECT_EQ(stored.PrintFunctions[kFnFieldNames].get(), 'N');
    EXPECT_EQ(stored.PrintFunctions[kFnEnvelopes].get(), 'Y');
    EXPECT_STREQ(stored.ReturnAddress[0], "Norve BBS");
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(stored.PrintFlags[i].get(), i <= 7 ? 'Y' : 'N') << i;

    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}

// The program's printer, Prn1, has a queue of its name: each run is one job
// of exactly the printer's bytes, and the default queue gets nothing.
TEST(PrintEndToEnd, ListingAndEnvelopesToAQueueNamedPrn1) {
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok()) << cupsd.why();
    ASSERT_TRUE(cupsd.AddQueue("Prn1"));
    ASSERT_TRUE(cupsd.AddQueue("desk"));
    ASSERT_EQ(cupsd.Client("lpadmin -d desk"), 0);
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Board board = MakeBoard(dir.path(), true, 1);

    TmuxSession s(ProgramPrintingTo(dir.path(), cupsd));
    SearchAndPrintListing(s);
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 1)) << s.Capture();
    EXPECT_EQ(cupsd.Jobs("Prn1"), std::vector<std::string>{ListingStream(board.users)});
    EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"), ExpectedListing(board.users));

    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << s.Capture();
    PrintEnvelopes(s, "Norve BBS");
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 2)) << s.Capture();
    EXPECT_EQ(cupsd.Jobs("Prn1"),
              (std::vector<std::string>{ListingStream(board.users),
                                        EnvelopeStream(board.users, "Norve BBS")}));
    EXPECT_EQ(cupsd.JobTitles("Prn1"),
              (std::vector<std::string>{"KEMBRILO listing", "KEMBRILO envelopes"}));
    EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"),
              ExpectedEnvelopes(board.users, "Norve BBS"));
    EXPECT_TRUE(cupsd.Jobs("desk").empty());
    EXPECT_EQ(cupsd.UnfinishedJobs(), "");

    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}

// The print service's library (and the thirty it brings) is loaded when a
// print run first looks for a queue, not at the start or for a search.
TEST(PrintEndToEnd, ThePrintServiceIsLoadedByTheFirstRunToThePrinter) {
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok()) << cupsd.why();
    ASSERT_TRUE(cupsd.AddQueue("Prn1"));
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Board board = MakeBoard(dir.path(), true, 1);

    TmuxSession s(ProgramPrintingTo(dir.path(), cupsd));
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;
    std::string maps = ProgramMaps(s);
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << "not the program's map: " << maps;
    EXPECT_EQ(maps.find("libcups"), std::string::npos) << "at the menu";
    SearchAll(s);
    EXPECT_EQ(ProgramMaps(s).find("libcups"), std::string::npos) << "after a search";

    OpenPrintOptions(s);
    s.Send({"M-s"});
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 1)) << s.Capture();
    EXPECT_EQ(cupsd.Jobs("Prn1"), std::vector<std::string>{ListingStream(board.users)});
    EXPECT_NE(ProgramMaps(s).find("/libcups.so.2"), std::string::npos) << "after the run";

    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}

TEST(PrintEndToEnd, EachPortToItsQueueOrTheDefault) {
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok()) << cupsd.why();
    struct Case {
        const char* what;
        int port;
        std::vector<std::string> queues; // the first is the server's default
        const char* served_by;
    } cases[] = {
        {"Prn2 to a queue named prn2", 2, {"desk", "prn2"}, "prn2"},
        {"Prn3 without a queue of its name to the default", 3, {"desk", "Prn1", "Prn2"}, "desk"},
    };
    for (const Case& c : cases) {
        cupsd.Reset();
        for (const std::string& q : c.queues)
            ASSERT_TRUE(cupsd.AddQueue(q)) << q;
        ASSERT_EQ(cupsd.Client("lpadmin -d " + c.queues[0]), 0);
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        const Board board = MakeBoard(dir.path(), true, c.port);

        TmuxSession s(ProgramPrintingTo(dir.path(), cupsd));
        SearchAndPrintListing(s);
        ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << c.what << s.Capture();
        ASSERT_TRUE(cupsd.WaitForJobs(c.served_by, 1)) << c.what << s.Capture();
        for (const std::string& q : c.queues) {
            EXPECT_EQ(cupsd.Jobs(q), q == c.served_by
                                         ? std::vector<std::string>{ListingStream(board.users)}
                                         : std::vector<std::string>{})
                << c.what << ": " << q;
        }
        s.Escape();
        EXPECT_EQ(s.WaitExit(), 0) << c.what << s.Capture() << s.Stderr();
    }
}

// A queue that cannot print now and a print service that cannot be had give
// the retry box; "n" lets the file output go on, "y" once the queue is back
// prints the whole run as one job.
TEST(PrintEndToEnd, RetryBoxWhenThePrinterQueueCannotPrint) {
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok()) << cupsd.why();
    const std::string silent_path = (cupsd.dir() / "silent.sock").string();
    SilentServer silent(silent_path);
    struct Case {
        const char* what;
        std::string server;  // CUPS_SERVER; empty: the private scheduler
        const char* until_y; // run before "y"; null: answer "n"
    } cases[] = {
        {"a stopped queue, started again", "", "cupsenable Prn1"},
        {"a stopped queue, given up", "", nullptr},
        {"no print service", (cupsd.dir() / "none.sock").string(), nullptr},
        {"a print service that does not answer", silent_path, nullptr},
    };
    for (const Case& c : cases) {
        cupsd.Reset();
        ASSERT_TRUE(cupsd.AddQueue("Prn1"));
        ASSERT_EQ(cupsd.Client("cupsdisable Prn1"), 0);
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        const Board board = MakeBoard(dir.path(), true, 1);

        TmuxSession::Options options = ProgramPrintingTo(dir.path(), cupsd);
        if (!c.server.empty()) options.extra_env.push_back("CUPS_SERVER=" + c.server);
        TmuxSession s(options);
        SearchAndPrintListing(s);
        ASSERT_TRUE(s.WaitFor("Printer Not Ready!", std::chrono::seconds(15)))
            << c.what << s.Capture();
        if (c.until_y != nullptr) {
            ASSERT_EQ(cupsd.Client(c.until_y), 0) << c.what;
            s.Send({"y"});
        } else {
            s.Send({"n"});
        }
        ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << c.what << s.Capture();
        EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"), ExpectedListing(board.users))
            << c.what;
        if (c.until_y != nullptr) {
            ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 1)) << c.what << s.Capture();
            EXPECT_EQ(cupsd.Jobs("Prn1"), std::vector<std::string>{ListingStream(board.users)})
                << c.what;
        } else {
            EXPECT_EQ(cupsd.UnfinishedJobs(), "") << c.what << ": no job was opened";
            EXPECT_TRUE(cupsd.Jobs("Prn1").empty()) << c.what;
        }
        s.Escape();
        EXPECT_EQ(s.WaitExit(), 0) << c.what << s.Capture() << s.Stderr();
    }
}

// What comes out of a printer with a driver (the generic PDF printer of
// cups-filters): the letters of code page 437 as those letters, the
// envelopes one #10 envelope each in landscape, or the paper the user chose
// with lpoptions. The pages are compared with those the same driver makes of
// the right text in UTF-8 printed with lp: the text filter embeds its font
// without a table back to the characters, so pdftotext cannot read them.
TEST(PrintEndToEnd, AccentedNamesAndEnvelopesComeOutRightOnADriverQueue) {
    const std::string ppd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";
    ASSERT_TRUE(std::filesystem::exists(ppd)) << "cups-filters is not installed";
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok()) << cupsd.why();
    ASSERT_TRUE(cupsd.AddQueue("Prn1", ppd));
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Board board = MakeBoard(dir.path(), true, 1, 0, AccentedUsers());
    const std::chrono::seconds job_wait(60);

    TmuxSession s(ProgramPrintingTo(dir.path(), cupsd));
    SearchAndPrintListing(s);
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 1, job_wait)) << s.Capture();
    EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"), ExpectedListing(board.users));
    PrintWithLp(cupsd, "Prn1", Cp437AsUtf8(ListingStream(board.users)), "", dir.path());
    ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 2, job_wait));
    const auto listing = SavePdf(cupsd, "Prn1", 0, dir.path());
    const auto listing_reference = SavePdf(cupsd, "Prn1", 1, dir.path());
    EXPECT_EQ(PageSizes(listing), std::vector<std::string>{"612 x 792"}) << "the queue's Letter";
    const std::vector<std::string> listing_pages = RenderedPages(listing);
    ASSERT_EQ(listing_pages.size(), 1u);
    EXPECT_TRUE(listing_pages == RenderedPages(listing_reference)) << "the letters differ";

    const std::string sender = "Norve BBS";
    const std::string envelopes_utf8 = Cp437AsUtf8(EnvelopeStream(board.users, sender));
    struct Run {
        const char* what;
        const char* lpoptions; // run first; null: none
        const char* lp_options;
        std::string page_size;
    } runs[] = {
        {"#10 envelopes", nullptr, "-o media=na_number-10_4.125x9.5in -o orientation-requested=4",
         "684 x 297"},
        {"the paper lpoptions chose", "lpoptions -p Prn1 -o media=A4", "-o media=A4", "595 x 842"},
    };
    std::size_t jobs = 2;
    for (const Run& r : runs) {
        if (r.lpoptions != nullptr) {
            ASSERT_EQ(cupsd.Client(r.lpoptions), 0) << r.what;
        }
        s.Send({"Enter"});
        ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << r.what << s.Capture();
        if (jobs == 2)
            PrintEnvelopes(s, sender);
        else
            s.Send({"M-s"}); // envelopes are on and saved
        ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << r.what << s.Capture();
        ASSERT_TRUE(cupsd.WaitForJobs("Prn1", jobs + 1, job_wait)) << r.what << s.Capture();
        PrintWithLp(cupsd, "Prn1", envelopes_utf8, r.lp_options, dir.path());
        ASSERT_TRUE(cupsd.WaitForJobs("Prn1", jobs + 2, job_wait)) << r.what;
        const auto printed = SavePdf(cupsd, "Prn1", jobs, dir.path());
        const auto reference = SavePdf(cupsd, "Prn1", jobs + 1, dir.path());
        jobs += 2;
        // One page for each of the three users with an address.
        EXPECT_EQ(PageSizes(printed), std::vector<std::string>(3, r.page_size)) << r.what;
        const std::vector<std::string> pages = RenderedPages(printed);
        EXPECT_EQ(pages.size(), 3u) << r.what;
        EXPECT_TRUE(pages == RenderedPages(reference)) << r.what << ": the envelopes differ";
    }
    EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"), ExpectedEnvelopes(board.users, sender));
    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}

// A raw queue gets the printer stream of code page 437 byte for byte.
TEST(PrintEndToEnd, ARawQueueGetsThePcCharacters) {
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok()) << cupsd.why();
    ASSERT_TRUE(cupsd.AddQueue("Prn1"));
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Board board = MakeBoard(dir.path(), true, 1, 0, AccentedUsers());

    TmuxSession s(ProgramPrintingTo(dir.path(), cupsd));
    SearchAndPrintListing(s);
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << s.Capture();
    PrintEnvelopes(s, "Norve BBS");
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 2, std::chrono::seconds(60))) << s.Capture();
    EXPECT_EQ(cupsd.Jobs("Prn1"),
              (std::vector<std::string>{ListingStream(board.users),
                                        EnvelopeStream(board.users, "Norve BBS")}));
    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}

// A print server that answers late (each answer held back 1.5 s) is a busy
// printer, not one that is not ready: no retry box, and the whole run is
// one job.
TEST(PrintEndToEnd, ASlowPrintServerIsWaitedFor) {
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok()) << cupsd.why();
    ASSERT_TRUE(cupsd.AddQueue("Prn1"));
    const std::string proxy_path = (cupsd.dir() / "slow.sock").string();
    AnswerHoldingProxy proxy(proxy_path, cupsd.socket(), std::chrono::milliseconds(1500));
    ASSERT_TRUE(proxy.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Board board = MakeBoard(dir.path(), true, 1);

    TmuxSession::Options options = ProgramPrintingTo(dir.path(), cupsd);
    options.extra_env.push_back("CUPS_SERVER=" + proxy_path);
    TmuxSession s(options);
    SearchAndPrintListing(s);
    bool retry_box = false;
    ASSERT_TRUE(s.WaitUntil(
        [&] {
            const std::string screen = s.Capture();
            retry_box = retry_box || screen.find("Printer Not Ready!") != std::string::npos;
            return retry_box || screen.find("Return Address for Envelopes") == std::string::npos;
        },
        std::chrono::seconds(30)))
        << s.Capture();
    EXPECT_FALSE(retry_box) << s.Capture();
    ASSERT_TRUE(cupsd.WaitForJobs("Prn1", 1, std::chrono::seconds(60))) << s.Capture();
    EXPECT_EQ(cupsd.Jobs("Prn1"), std::vector<std::string>{ListingStream(board.users)});
    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}

// The print server stops or dies while the run's job is on its way: the
// retry box or the message that the printer did not take the job; the
// program never hangs and CAPTURED.TXT is whole.
TEST(PrintEndToEnd, APrintServerStoppedOrKilledDuringTheJob) {
    struct Case {
        const char* what;
        int signal;
    } cases[] = {{"stopped", SIGSTOP}, {"killed", SIGKILL}};
    for (const Case& c : cases) {
        PrivateCupsd cupsd;
        ASSERT_TRUE(cupsd.ok()) << cupsd.why();
        ASSERT_TRUE(cupsd.AddQueue("Prn1"));
        const std::string proxy_path = (cupsd.dir() / "watch.sock").string();
        AnswerHoldingProxy proxy(proxy_path, cupsd.socket(), std::chrono::milliseconds(0));
        ASSERT_TRUE(proxy.ok());
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        const Board board = MakeBoard(dir.path(), true, 1, 2000);

        TmuxSession::Options options = ProgramPrintingTo(dir.path(), cupsd);
        options.extra_env.push_back("CUPS_SERVER=" + proxy_path);
        TmuxSession s(options);
        std::string why;
        ASSERT_TRUE(s.WaitForMenu(&why)) << why;
        SearchAll(s);
        OpenPrintOptions(s);
        // The job stops on its way once 32 KiB are through; the server is
        // stopped or killed there, and the rest flows on.
        const std::size_t before = proxy.BytesToServer();
        proxy.PauseAt(before + 32 * 1024);
        s.Send({"M-s"});
        ASSERT_TRUE(s.WaitUntil([&] { return proxy.BytesToServer() >= before + 32 * 1024; },
                                std::chrono::seconds(30)))
            << c.what << s.Capture();
        cupsd.Signal(c.signal);
        proxy.Resume();
        // The retry box comes when the rest of the job cannot be sent; when
        // the connection's buffers took it all, only its end fails.
        const std::string refused = "The printer did not take the job";
        bool retry_box = false;
        ASSERT_TRUE(s.WaitUntil(
            [&] {
                const std::string screen = s.Capture();
                retry_box = screen.find("Printer Not Ready!") != std::string::npos;
                return retry_box || screen.find(refused) != std::string::npos;
            },
            std::chrono::seconds(30)))
            << c.what << s.Capture();
        if (retry_box) s.Send({"n"});
        ASSERT_TRUE(s.WaitGone("Return Address for Envelopes", std::chrono::seconds(30)))
            << c.what << s.Capture();
        EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"), ExpectedListing(board.users))
            << c.what;
        s.Escape();
        EXPECT_EQ(s.WaitExit(), 0) << c.what << s.Capture() << s.Stderr();
    }
}
