// A sysop's whole run of the real program in a terminal: the first start in an
// empty directory, the configuration, name, ZIP and field screens, two
// searches of a generated user file, listings and envelopes printed to file,
// and the exit. After every step the files it changes (KEMBRILO.DEF,
// CAPTURED.DAT, CAPTURED.TXT) are compared byte for byte with what this file
// computes on its own from the documented record layouts (record_model.h),
// filter rules and output formats; none of the program's code is used for
// that.
//
// With KEMBRILO_E2E_WRAPPER set (for example to a valgrind command line) the
// program is started through that command and every wait is longer.
#include "record_model.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- The settings record KEMBRILO.DEF (offsets in record_model.h) ----
void PutWord(std::string& rec, std::size_t offset, uint16_t value) {
    rec[offset] = static_cast<char>(value & 0xFF);
    rec[offset + 1] = static_cast<char>(value >> 8);
}

// A NUL-terminated string in a slot of `size` bytes, the rest NUL.
void PutSlot(std::string& rec, std::size_t offset, std::size_t size, std::string_view text) {
    rec.replace(offset, size, std::string(text) + std::string(size - text.size(), '\0'));
}

// The record a first start creates.
std::string DefaultDefs() {
    std::string d(kDefsBytes, '\0');
    PutSlot(d, kMainDirectory, kDirectorySlot, "C:\\WILDCAT\\");
    PutSlot(d, kAllusersDatPath, kDirectorySlot, "C:\\WILDCAT\\DATA\\");
    for (int i = 0; i < 4; ++i) {
        PutSlot(d, kZipInclude + kZipLine * i, kZipLine, std::string(54, ' '));
        PutSlot(d, kZipExclude + kZipLine * i, kZipLine, std::string(54, ' '));
    }
    for (int i = 0; i < 30; ++i)
        PutWord(d, kPrintFlags + 2 * i, i <= 11 || i == 19 ? 'Y' : 'N');
    for (int i = 0; i < 16; ++i)
        PutWord(d, kPrintFunctions + 2 * i, i <= 1 ? 'Y' : 'N');
    PutSlot(d, kPrintFileName, 13, "CAPTURED.TXT");
    PutWord(d, kPrinterAddressOffset, 1);
    return d;
}

// ---- The user record ----
int32_t Status(std::string_view rec) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(rec[static_cast<std::size_t>(i)]);
    return static_cast<int32_t>(v);
}

std::vector<std::string_view> Records(const std::string& file) {
    std::vector<std::string_view> recs;
    for (std::size_t at = 0; at + kUserBytes <= file.size(); at += kUserBytes)
        recs.push_back(std::string_view(file).substr(at, kUserBytes));
    return recs;
}

// ---- The search: the records that pass the name and ZIP rules ----
struct Filter {
    std::vector<std::string> names; // the non-empty disqualify strings
    int zip_flag = 0;               // 0 disabled, 1 include only, 2 exclude only
    std::vector<std::string> lines; // the four lines of the active category
};

bool Passes(std::string_view rec, const Filter& f) {
    const std::string name = FieldText(rec, kUserName);
    for (const std::string& n : f.names)
        if (name.find(n) != std::string::npos) return false;
    const std::string zip = FieldText(rec, kZip);
    std::string joined;
    for (const std::string& line : f.lines)
        joined += line + " ";
    if (f.zip_flag == 1) return !zip.empty() && joined.find(zip) != std::string::npos;
    if (f.zip_flag == 2) return zip.empty() || joined.find(zip) == std::string::npos;
    return true;
}

std::string ExpectedCapture(const std::string& users, const Filter& f, int* removed) {
    std::string out;
    *removed = 0;
    for (std::string_view rec : Records(users)) {
        if (Passes(rec, f))
            out += rec;
        else
            ++*removed;
    }
    return out;
}

// ---- The output: listing and envelopes as CAPTURED.TXT holds them ----

std::string ExpectedListing(const std::string& captured, const std::vector<bool>& selected,
                            bool field_names) {
    std::string text;
    for (std::string_view rec : Records(captured)) {
        for (std::size_t i = 0; i < 20; ++i) {
            if (!selected[i]) continue;
            const PrintField& f = kPrintFields[i];
            const std::string label = field_names ? f.label : "";
            if (f.width == 0) {
                text += label + " " + std::to_string(Status(rec)) + "\n";
                continue;
            }
            for (std::size_t k = 0; k < f.copies; ++k)
                text += label + FieldText(rec, {f.offset + k * f.width, f.width}) + "\n";
        }
        text += "\n\n";
    }
    return CrLf(text);
}

bool CompleteAddress(std::string_view rec) {
    for (TextField f : {kUserName, kAddress1, kCity, kState, kZip})
        if (FieldText(rec, f).empty()) return false;
    return true;
}

std::string ExpectedEnvelopes(const std::string& captured, const std::vector<std::string>& sender,
                              bool include_incomplete) {
    const std::string tabs = "\t\t\t\t";
    std::string text;
    for (std::string_view rec : Records(captured)) {
        if (!include_incomplete && !CompleteAddress(rec)) continue;
        for (const std::string& line : sender)
            text += line + "\n";
        text += "\n\n\n\n\n";
        for (TextField f : {kCompany, kTitle, kUserName, kAddress1, kAddress2}) {
            const std::string value = FieldText(rec, f);
            if (!value.empty() || f.offset == kUserName.offset) text += tabs + value + "\n";
        }
        const std::string city = FieldText(rec, kCity), state = FieldText(rec, kState),
                          zip = FieldText(rec, kZip);
        text += tabs + city + (city.empty() ? "" : ", ") + state + (state.empty() ? "" : " ") +
                zip + (zip.empty() ? "" : " ") + FieldText(rec, kCountry) + "\n\n\n\f";
    }
    return CrLf(text);
}

// Equal bytes, or where they first differ.
testing::AssertionResult SameBytes(const std::string& what, const std::string& actual,
                                   const std::string& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto around = [at](const std::string& s) {
        std::ostringstream out;
        const std::size_t from = at < 16 ? 0 : at - 16;
        for (std::size_t i = from; i < s.size() && i < at + 16; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c < 0x7F)
                out << c;
            else
                out << "\\x" << std::hex << static_cast<int>(c) << std::dec;
        }
        return out.str();
    };
    return testing::AssertionFailure()
           << what << ": " << actual.size() << " bytes, expected " << expected.size()
           << "; first difference at byte " << at << "\n  actual:   ..." << around(actual)
           << "\n  expected: ..." << around(expected);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// True when a capture with attributes shows a character on a background
// colour other than black anywhere.
bool ShowsBackgroundColours(const std::string& capture) {
    bool coloured = false;
    ForEachCell(capture, [&](const Cell& cell) {
        coloured = (cell.sgr.bg >= 41 && cell.sgr.bg <= 47) || cell.sgr.bg >= 100;
        return !coloured;
    });
    return coloured;
}

struct Terminal {
    const char* term;
    bool colour;
};
void PrintTo(const Terminal& t, std::ostream* os) {
    *os << t.term;
}

class Journey : public testing::TestWithParam<Terminal> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        home_ = scratch_.path();
        fs::create_symlink(KEMBRILO_BINARY, home_ / "kembrilo");
        // Mixed case, so that both the lower-case path typed below and the
        // upper-case one stored from it name it only by folding case.
        data_ = home_ / "Wildcat" / "Data";
        fs::create_directories(data_);
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                             ShellQuote((data_ / "ALLUSERS.DAT").string()) + " 390 1994"),
                  0);
        users_ = ReadWholeFile(data_ / "ALLUSERS.DAT");
        ASSERT_EQ(users_.size(), 390 * kUserBytes);
    }
    void TearDown() override { session_.reset(); }

    void Start() {
        TmuxSession::Options o;
        o.term = GetParam().term;
        o.cwd = home_;
        o.program = (home_ / "kembrilo").string();
        session_ = std::make_unique<TmuxSession>(o);
    }

    void Keys(const std::vector<std::string>& keys) { session_->Send(keys); }
    void Type(const std::string& text) { session_->Send({"-l", text}); }

    testing::AssertionResult Shows(const std::string& text) const {
        if (session_->WaitFor(text)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "\"" << text << "\" not on the screen:\n"
                                           << session_->Capture() << session_->Stderr();
    }
    testing::AssertionResult Leaves(const std::string& text) const {
        if (session_->WaitGone(text)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "\"" << text << "\" stays on the screen:\n"
                                           << session_->Capture();
    }
    std::string Row(std::size_t row) const {
        const std::vector<std::string> lines = session_->Lines();
        return row < lines.size() ? lines[row] : std::string();
    }
    // Waits until row `row` holds `text`: a screen's title can be on the
    // terminal before its last rows are.
    testing::AssertionResult RowHolds(std::size_t row, const std::string& text) const {
        if (session_->WaitUntil([&] { return Row(row).find(text) != std::string::npos; }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "row " << row << " is \"" << Row(row) << "\", without \"" << text << "\"";
    }

    // Moves the menu highlight to `cell` (1 to 9, row by row) with the arrow
    // keys and presses Enter; the highlight stays on the cell afterwards.
    void Open(int cell) {
        std::vector<std::string> keys;
        for (int i = 0; i < ((cell - 1) / 3 - (cell_ - 1) / 3 + 3) % 3; ++i)
            keys.push_back("Down");
        for (int i = 0; i < ((cell - 1) % 3 - (cell_ - 1) % 3 + 3) % 3; ++i)
            keys.push_back("Right");
        keys.push_back("Enter");
        Keys(keys);
        cell_ = cell;
    }

    std::string Defs() const { return ReadWholeFile(home_ / "KEMBRILO.DEF"); }
    std::string Captured() const { return ReadWholeFile(home_ / "CAPTURED.DAT"); }
    std::string Listing() const { return ReadWholeFile(home_ / "CAPTURED.TXT"); }
    // Nothing but the exit banner may reach standard output, and only at the
    // end: the screen goes to the terminal itself.
    void ExpectQuietStdout() const { EXPECT_EQ(session_->Stdout(), ""); }

    // Searches and checks the counters and CAPTURED.DAT against `filter`.
    void Search(const Filter& filter) {
        int removed = 0;
        const std::string expected = ExpectedCapture(users_, filter, &removed);
        const std::size_t listed = expected.size() / kUserBytes;
        ASSERT_GT(listed, 0u);
        ASSERT_GT(removed, 0);
        Open(1);
        ASSERT_TRUE(Shows("Press a key to continue..."));
        const std::string counters = Row(11);
        EXPECT_NE(counters.find("Names Compared: 390 "), std::string::npos) << counters;
        EXPECT_NE(counters.find("Names Listed: " + std::to_string(listed) + " "), std::string::npos)
            << counters;
        EXPECT_NE(counters.find("Names Removed: " + std::to_string(removed) + " "),
                  std::string::npos)
            << counters;
        EXPECT_TRUE(SameBytes("CAPTURED.DAT", Captured(), expected));
        Keys({"Space"});
        ASSERT_TRUE(Leaves("Press a key to continue..."));
        ExpectQuietStdout();
    }

    ScratchDir scratch_{"journey"};
    fs::path home_;
    fs::path data_;
    std::string users_;
    std::unique_ptr<TmuxSession> session_;
    int cell_ = 1;
};

// ZIP codes that occur in the user file: the first `count` distinct codes of
// the given length after skipping the first `skip` of them.
std::vector<std::string> ZipsOfLength(const std::string& users, std::size_t length,
                                      std::size_t skip, std::size_t count) {
    std::vector<std::string> seen;
    for (std::string_view rec : Records(users)) {
        const std::string zip = FieldText(rec, kZip);
        if (zip.size() != length) continue;
        bool known = false;
        for (const std::string& s : seen)
            known = known || s == zip;
        if (!known) seen.push_back(zip);
    }
    if (seen.size() < skip + count) return {};
    return std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(skip),
                                    seen.begin() + static_cast<std::ptrdiff_t>(skip + count));
}

std::string Joined(const std::vector<std::string>& zips) {
    std::string line;
    for (const std::string& z : zips)
        line += (line.empty() ? "" : " ") + z;
    return line;
}

TEST_P(Journey, FirstStartToEnvelopes) {
    const bool colour = GetParam().colour;
    std::string defs = DefaultDefs();

    // 1. First start: no settings file yet; it is created with the defaults.
    ASSERT_FALSE(fs::exists(home_ / "KEMBRILO.DEF"));
    Start();
    ASSERT_TRUE(Shows("Perform  Search"));
    EXPECT_TRUE(SameBytes("new KEMBRILO.DEF", Defs(), defs));
    EXPECT_EQ(ShowsBackgroundColours(session_->CaptureWithAttributes()), colour)
        << session_->CaptureWithAttributes();
    ExpectQuietStdout();

    // 2. Configuration: the ALLUSERS.DAT directory typed in lower case; Tab
    // stores it in upper case with a backslash, which the DOS-style file
    // layer still finds. Space steps the printer port to Prn2.
    Open(8);
    ASSERT_TRUE(Shows("Define Wildcat's directories"));
    EXPECT_TRUE(RowHolds(15, "C:\\WILDCAT\\ "));
    EXPECT_TRUE(RowHolds(18, "C:\\WILDCAT\\DATA\\ "));
    EXPECT_TRUE(RowHolds(21, "Prn1 0x0378"));
    const std::string typed_dir = Lower(data_.string());
    const std::string stored_dir = Upper(data_.string()) + "\\";
    ASSERT_LT(stored_dir.size(), kDirectorySlot);
    Keys({"Tab", "M-d"});
    Type(typed_dir);
    Keys({"Tab"});
    ASSERT_TRUE(Shows(stored_dir));
    Keys({"Space"});
    ASSERT_TRUE(Shows("Prn2 0x0278"));
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Define Wildcat's directories"));
    PutSlot(defs, kAllusersDatPath, kDirectorySlot, stored_dir);
    PutWord(defs, kPrinterAddressOffset, 2);
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF after Configuration", Defs(), defs));
    ExpectQuietStdout();

    // 3. Name Disqualify: two names typed in lower case become upper case.
    Open(4);
    ASSERT_TRUE(Shows("Disqualify Name  1:"));
    Type("smith");
    Keys({"Tab"});
    ASSERT_TRUE(Shows("Disqualify Name  1: SMITH "));
    Type("jones");
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Disqualify Name  1:"));
    PutSlot(defs, kDisqualifyName, kNameSlot, "SMITH");
    PutSlot(defs, kDisqualifyName + kNameSlot, kNameSlot, "JONES");
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF after Name Disqualify", Defs(), defs));
    ExpectQuietStdout();

    // 4. Zip Codes Qualify: two include lines (a 5-digit ZIP also matches
    // inside a ZIP+4 of the list), an exclude line, then back to Include Only
    // with Shift-Tab and saved.
    const std::vector<std::string> fives = ZipsOfLength(users_, 5, 0, 9);
    const std::vector<std::string> plus4 = ZipsOfLength(users_, 10, 0, 2);
    const std::vector<std::string> excluded = ZipsOfLength(users_, 5, 9, 9);
    ASSERT_FALSE(fives.empty() || plus4.empty() || excluded.empty());
    const std::string include0 = Joined(fives), include1 = Joined(plus4),
                      exclude0 = Joined(excluded);
    Open(7);
    ASSERT_TRUE(Shows("Activate only one catagory"));
    EXPECT_TRUE(RowHolds(11, "X Disabled"));
    Keys({"Tab"});
    ASSERT_TRUE(Shows("X Include Only"));
    Type(include0);
    Keys({"Enter"});
    Type(include1);
    Keys({"Tab"});
    ASSERT_TRUE(Shows("X Exclude Only"));
    EXPECT_TRUE(RowHolds(13, include0));
    EXPECT_TRUE(RowHolds(14, include1));
    Type(exclude0);
    Keys({"BTab"});
    ASSERT_TRUE(Shows("X Include Only"));
    EXPECT_TRUE(RowHolds(19, exclude0));
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Activate only one catagory"));
    PutWord(defs, kZipFlag, 1);
    PutSlot(defs, kZipInclude, kZipLine, include0);
    PutSlot(defs, kZipInclude + kZipLine, kZipLine, include1);
    PutSlot(defs, kZipExclude, kZipLine, exclude0);
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF after Zip Codes Qualify", Defs(), defs));
    ExpectQuietStdout();

    // 5. Print Field Select: Voice and Data Phone off; Alias, Status and
    // Secondaries on.
    Open(2);
    ASSERT_TRUE(Shows("Select which Field(s) to Print"));
    EXPECT_TRUE(RowHolds(22, "Y Voice Phone"));
    Keys({"Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Space"});
    Keys({"Right", "Up", "Space", "Up", "Up", "Up", "Space", "Up", "Up", "Up", "Space"});
    Keys({"Up", "Up", "Space"});
    ASSERT_TRUE(Shows("N Data Phone"));
    for (const char* cell : {"N Voice Phone", "Y Alias", "Y Status", "Y Secondaries"})
        EXPECT_NE(session_->Capture().find(cell), std::string::npos) << cell;
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Select which Field(s) to Print"));
    std::vector<bool> selected(20);
    for (int i = 0; i < 20; ++i) {
        selected[static_cast<std::size_t>(i)] =
            (i <= 8 || i == 11 || i == 12 || i == 15 || i == 18 || i == 19);
        PutWord(defs, kPrintFlags + 2 * static_cast<std::size_t>(i),
                selected[static_cast<std::size_t>(i)] ? 'Y' : 'N');
    }
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF after Print Field Select", Defs(), defs));
    ExpectQuietStdout();

    // 6. Perform Search with Include Only, then again with Exclude Only, which
    // keeps users without a ZIP (and so gives incomplete envelopes below).
    const std::vector<std::string> names = {"SMITH", "JONES"};
    const std::string spaces(54, ' ');
    ASSERT_NO_FATAL_FAILURE(Search({names, 1, {include0, include1, spaces, spaces}}));
    Open(7);
    ASSERT_TRUE(Shows("X Include Only"));
    Keys({"Tab"});
    ASSERT_TRUE(Shows("X Exclude Only"));
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Activate only one catagory"));
    PutWord(defs, kZipFlag, 2);
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF after Exclude Only", Defs(), defs));
    ASSERT_NO_FATAL_FAILURE(Search({names, 2, {exclude0, spaces, spaces, spaces}}));
    const std::string captured = Captured();
    bool some_incomplete = false;
    for (std::string_view rec : Records(captured))
        some_incomplete = some_incomplete || !CompleteAddress(rec);
    ASSERT_TRUE(some_incomplete);

    // 7a. Print with the stored options (field names, file only): Enter asks
    // only whether to print.
    Open(5);
    ASSERT_TRUE(Shows("Return Address for Envelopes"));
    EXPECT_TRUE(RowHolds(15, "Y Print Field Names"));
    EXPECT_TRUE(RowHolds(16, "Y Print to File Only"));
    Keys({"Enter"});
    ASSERT_TRUE(Shows("Data is Ready!"));
    Keys({"y"});
    ASSERT_TRUE(Leaves("Return Address for Envelopes"));
    EXPECT_TRUE(SameBytes("listing with field names", Listing(),
                          ExpectedListing(captured, selected, true)));
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF after printing", Defs(), defs));
    ExpectQuietStdout();

    // 7b. Field names off, Alt-S: saved, and printed at once.
    Open(5);
    ASSERT_TRUE(Shows("Return Address for Envelopes"));
    Keys({"Space"});
    ASSERT_TRUE(Shows("N Print Field Names"));
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Return Address for Envelopes"));
    PutWord(defs, kPrintFunctions + 2 * kFieldNames, 'N');
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF with field names off", Defs(), defs));
    EXPECT_TRUE(SameBytes("listing without field names", Listing(),
                          ExpectedListing(captured, selected, false)));
    ExpectQuietStdout();

    // 7c. Envelopes with a five-line return address (one line of the full 31
    // characters); incomplete addresses are left out.
    const std::vector<std::string> sender = {"Jane Sysop", "The Norve Board", "P.O. Box 1141",
                                             "Springfield, IL 62701 USA 12345", // 31 characters
                                             "Voice 217-555-0142"};
    ASSERT_EQ(sender[3].size(), kReturnLine - 1);
    Open(5);
    ASSERT_TRUE(Shows("Return Address for Envelopes"));
    Keys({"Down", "Down", "Down", "Space"});
    ASSERT_TRUE(Shows("Y Print Envelopes"));
    Keys({"Down", "Down", "Space"});
    ASSERT_TRUE(Shows("F10 Accept"));
    for (std::size_t i = 0; i < sender.size(); ++i) {
        Type(sender[i]);
        Keys({i + 1 < sender.size() ? "Enter" : "F10"});
    }
    ASSERT_TRUE(Leaves("F10 Accept"));
    for (std::size_t i = 0; i < sender.size(); ++i)
        EXPECT_TRUE(RowHolds(16 + i, sender[i]));
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Return Address for Envelopes"));
    PutWord(defs, kPrintFunctions + 2 * kEnvelopes, 'Y');
    for (std::size_t i = 0; i < sender.size(); ++i)
        PutSlot(defs, kReturnAddress + kReturnLine * i, kReturnLine, sender[i]);
    for (std::size_t i = 0; i < 30; ++i) // saving with envelopes stores their field set
        PutWord(defs, kPrintFlags + 2 * i, i <= 7 ? 'Y' : 'N');
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF with envelopes", Defs(), defs));
    EXPECT_TRUE(SameBytes("envelopes", Listing(), ExpectedEnvelopes(captured, sender, false)));
    ExpectQuietStdout();

    // 7d. Include Incomplete Envelopes: every record gives an envelope.
    Open(5);
    ASSERT_TRUE(Shows("Y Print Envelopes"));
    Keys({"Down", "Down", "Down", "Down", "Space"});
    ASSERT_TRUE(Shows("Y Include Incomplete Envelopes"));
    Keys({"M-s"});
    ASSERT_TRUE(Leaves("Return Address for Envelopes"));
    PutWord(defs, kPrintFunctions + 2 * kIncomplete, 'Y');
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF with incomplete envelopes", Defs(), defs));
    EXPECT_TRUE(SameBytes("envelopes with incomplete ones", Listing(),
                          ExpectedEnvelopes(captured, sender, true)));
    ExpectQuietStdout();

    // 8. Esc ends the program: exit code 0, the five banner lines, nothing on
    // standard error, and the files as the last steps left them.
    session_->Escape();
    EXPECT_EQ(session_->WaitExit(), 0) << session_->Capture() << session_->Stderr();
    const std::string out = session_->Stdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
    EXPECT_EQ(out.rfind("KEMBRILO.EXE", 0), 0u) << out;
    EXPECT_EQ(session_->Stderr(), "");
    EXPECT_TRUE(SameBytes("KEMBRILO.DEF at the end", Defs(), defs));
    EXPECT_TRUE(SameBytes("CAPTURED.DAT at the end", Captured(), captured));
}

INSTANTIATE_TEST_SUITE_P(Terminals, Journey,
                         testing::Values(Terminal{"xterm-256color", true},
                                         Terminal{"tmux-256color", true}, Terminal{"vt100", false}),
                         [](const testing::TestParamInfo<Terminal>& info) {
                             std::string name = info.param.term;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

} // namespace
