// The listing and envelope output: CAPTURED.DAT into CAPTURED.TXT and onto
// the printer.
#include "harness.h"
#include "record_model.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// HomeDirectory and the name are joined with nothing between them, so HomeDirectory has to end in
// its own separator.
std::string Home(const char* name) {
    return std::string(HomeDirectory) + name;
}

// Every field holds text, so that a listing shows which member each line
// comes from.
TUserRec EveryField() {
    // The order of the values is name, company, title, two address lines, city, state, ZIP,
    // country. That differs from the order of the listing, which puts Company and Title in front
    // of the name.
    TUserRec u = MakeUser({"JOHN SMITH", "Acme Widgets", "Sysop", "12 Oak Lane", "Suite 4",
                           "Springfield", "IL", "62701", "USA"});
    // A negative number shows the sign column of the Status line: the listings below expect a
    // space, then -42.
    u.Status.set(-42);
    SetText(u.From, "Springfield, IL");
    SetText(u.Password, "SECRET");
    SetText(u.PhoneNumber, "217-555-0100");
    SetText(u.DataNumber, "217-555-0101");
    SetText(u.FaxNumber, "217-555-0102");
    SetText(u.ComputerType, "486DX2");
    SetText(u.SecLevel, "50");
    // Entries 0 and 3 are set and the rest stay empty, so the expected listing can tell that each
    // entry keeps its own line, empty or not. The comments below do the same with their first and
    // last entries.
    SetText(u.Secondary[0], "SEC1");
    SetText(u.Secondary[3], "SEC4");
    SetText(u.Alias, "JS");
    SetText(u.Comment[0], "first comment");
    SetText(u.Comment[4], "last comment");
    return u;
}

// Clears the whole selection first, because the defaults already select fields. The numbers follow
// the order of the full listing: 0 is Company, 2 the name, 9 the voice phone, 15 Status, 18 the
// five Secondary lines and 19 the five comments.
void SelectOnly(DEFS& d, std::initializer_list<int> fields) {
    for (auto& f : d.PrintFlags)
        f.set('N');
    for (int i : fields)
        d.PrintFlags[i].set('Y');
}

// Switches the kind of output and leaves its destination alone. A test that wants the printer sets
// kFnFileOnly and kFnFileAndPrinter itself.
void Envelopes(DEFS& d, bool incomplete) {
    d.PrintFunctions[kFnFieldNames].set('N');
    d.PrintFunctions[kFnEnvelopes].set('Y');
    d.PrintFunctions[kFnIncompleteEnvelopes].set(incomplete ? 'Y' : 'N');
}

// Fills the slots from the first on and leaves those past the end of the list as they were. A line
// has to be shorter than the 32 bytes of a slot for its text to end in a NUL.
void ReturnAddress(DEFS& d, std::initializer_list<const char*> lines) {
    int i = 0;
    for (const char* line : lines) {
        // The copy below brings no NUL along, so this zeroing is what ends the text and removes
        // the rest of a longer line that stood here before.
        std::memset(d.ReturnAddress[i], 0, 32);
        std::memcpy(d.ReturnAddress[i], line, std::strlen(line));
        ++i;
    }
}

// A clock whose waits let the test look at the screen while the program
// waits, as the user does.
class WatchedClock final : public Clock {
  public:
    // The inner clock is borrowed, not owned, and has to outlive this object.
    explicit WatchedClock(FakeClock* inner) : inner_(inner) {}
    long time_of_day() override { return inner_->time_of_day(); }
    // The hook runs before the wait is passed on, so it sees the screen as the user would during
    // the wait. The inner clock still records the delay, which lets tests check its length in
    // clock.delays.
    void delay_ms(unsigned ms) override {
        // Without a hook the wait just passes through; calling an empty std::function would throw.
        if (on_delay) on_delay();
        inner_->delay_ms(ms);
    }
    uint64_t monotonic_ms() override { return inner_->monotonic_ms(); }
    std::function<void()> on_delay;

  private:
    FakeClock* inner_;
};

// Fixture for runs that call PrintCapturedRecords directly. Tests put records into CAPTURED.DAT,
// set options in *definitions, and then compare the listing file, the log of port accesses and the
// messages seen in row 24.
class OutputTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // Takes the platform that the base fixture installed and exchanges its clock alone, so the
        // other fakes stay in use. That is why ProgramTest::SetUp has to come first.
        Platform p = platform_current();
        p.clock = &watched_;
        platform_use(p);
        StartScreens();
        // Set after StartScreens, so that shown_ holds nothing from the start of the screens.
        watched_.on_delay = [this] { shown_.push_back(RowText(24)); };
        // In the program the read buffer already exists when the Print action starts, as
        // PrintCellTest checks. These tests go round the menu, so the fixture has to provide it.
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    }

    // Writes the records as their bare bytes, one after another with no header or separator, which
    // is the layout the program reads. The file then holds exactly users.size() * sizeof(TUserRec)
    // bytes.
    void Captured(const std::vector<TUserRec>& users) {
        std::vector<uint8_t> bytes;
        for (const TUserRec& u : users) {
            const auto* p = reinterpret_cast<const uint8_t*>(&u);
            bytes.insert(bytes.end(), p, p + sizeof u);
        }
        WriteFile("CAPTURED.DAT", bytes);
    }

    // Taken as raw bytes, so CR, LF, tab and form feed all count in a comparison.
    std::string Txt() const {
        const std::vector<uint8_t> bytes = ReadFile("CAPTURED.TXT");
        return std::string(bytes.begin(), bytes.end());
    }

    // The bytes the printer took: each data write that a strobe followed.
    std::string Printed() const {
        std::string out;
        const auto& log = ports.log;
        // Decides for each byte put on the data port 0x378 whether the next write was 0x0D to
        // 0x37A. For the log "write A, read, write 0x0D" the A counts. For "write A, read, read,
        // write A, read, write 0x0D" the first A is passed over and the second counts once.
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (!log[i].write || log[i].port != 0x378) continue;
            // Status reads between the data and the strobe are skipped. A byte at the very end of
            // the log, offered and then given up, has no write after it and so does not count.
            std::size_t j = i + 1;
            while (j < log.size() && !log[j].write)
                ++j;
            if (j < log.size() && log[j].port == 0x37A && log[j].value == 0x0D)
                out.push_back(static_cast<char>(log[i].value));
        }
        return out;
    }

    // Counts each offer of a byte, whether the printer took it or not. The excess over
    // Printed().size() is the number of offers that were repeated or given up.
    int DataWrites() const {
        int n = 0;
        for (const auto& a : ports.log)
            n += a.write && a.port == 0x378;
        return n;
    }

    // Wraps the base fixture's clock, which is constructed before this member, so its address is
    // already good here.
    WatchedClock watched_{&clock};
    std::vector<std::string> shown_; // row 24 during each timed wait
};

// One run: options change a fresh set of defaults, users become CAPTURED.DAT, and txt is the
// entire listing expected, not a part of it. As txt is a C string, it cannot hold a NUL byte.
struct TextCase {
    const char* what;
    std::function<void(DEFS&)> options;
    std::vector<TUserRec> users;
    const char* txt;
};

TEST_F(OutputTest, CapturedTextByOptions) {
    TUserRec full_capacity = BlankUser();
    // A text as long as the field leaves no spare byte behind it, so only the capacity can stop
    // the reading before the next member.
    SetText(full_capacity.Company, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"); // 30: the whole field
    SetText(full_capacity.Address1, "1 Main St");
    SetText(full_capacity.Title, "Chief");
    // The length byte claims 255 where the field has 10 bytes. It is set after SetText, which
    // would otherwise replace it, and the text is then copied in directly. The listing must show
    // "Chief Exec" and nothing more.
    full_capacity.Title.len = 0xFF; // beyond capacity: all 10 bytes count
    std::memcpy(full_capacity.Title.text, "Chief Exec", 10);

    TUserRec nul_inside = BlankUser();
    // The explicit size of 5 keeps the NUL and the "CD" behind it in the string; without it the
    // text would end at "AB". The stored length is then 5, yet the listing must show 2 characters.
    SetText(nul_inside.UserName, std::string("AB\0CD", 5));

    const TextCase cases[] = {
        {"default selection with labels",
         [](DEFS&) {},
         {[] {
             // Address 2 and two of the phones are empty on purpose: a listing keeps the label and
             // line of an empty field, while an envelope drops such a line.
             TUserRec u = MakeUser({"JOHN SMITH", "Acme Widgets", "Sysop", "12 Oak Lane", "",
                                    "Springfield", "IL", "62701", "USA"});
             SetText(u.PhoneNumber, "217-555-0100");
             SetText(u.Comment[0], "Likes envelopes");
             SetText(u.Comment[4], "last");
             return u;
         }()},
         "       Company: Acme Widgets\r\n"
         "         Title: Sysop\r\n"
         "          Name: JOHN SMITH\r\n"
         "     Address 1: 12 Oak Lane\r\n"
         "     Address 2: \r\n"
         "          City: Springfield\r\n"
         "         State: IL\r\n"
         "           Zip: 62701\r\n"
         "       Country: USA\r\n"
         "   Voice Phone: 217-555-0100\r\n"
         "    Data Phone: \r\n"
         "     Fax Phone: \r\n"
         "       Comment: Likes envelopes\r\n"
         "       Comment: \r\n"
         "       Comment: \r\n"
         "       Comment: \r\n"
         "       Comment: last\r\n"
         "\r\n\r\n"},
        {"every field, labels on",
         [](DEFS& d) {
             for (int i = 0; i < 30; ++i)
                 d.PrintFlags[i].set('Y'); // 20 to 29 print nothing
         },
         {EveryField()},
         "       Company: Acme Widgets\r\n"
         "         Title: Sysop\r\n"
         "          Name: JOHN SMITH\r\n"
         "     Address 1: 12 Oak Lane\r\n"
         "     Address 2: Suite 4\r\n"
         "          City: Springfield\r\n"
         "         State: IL\r\n"
         "           Zip: 62701\r\n"
         "       Country: USA\r\n"
         "   Voice Phone: 217-555-0100\r\n"
         "    Data Phone: 217-555-0101\r\n"
         "     Fax Phone: 217-555-0102\r\n"
         "         Alias: JS\r\n"
         "          From: Springfield, IL\r\n"
         "Security Level: 50\r\n"
         "        Status:  -42\r\n"
         "      Password: SECRET\r\n"
         " Computer Type: 486DX2\r\n"
         "     Secondary: SEC1\r\n"
         "     Secondary: \r\n"
         "     Secondary: \r\n"
         "     Secondary: SEC4\r\n"
         "     Secondary: \r\n"
         "       Comment: first comment\r\n"
         "       Comment: \r\n"
         "       Comment: \r\n"
         "       Comment: \r\n"
         "       Comment: last comment\r\n"
         "\r\n\r\n"},
        {"labels off: text alone, the Status line starts with a space",
         [](DEFS& d) {
             // Three flags give seven lines, since flag 18 stands for all five Secondary entries.
             // An entry without text still takes a line of its own when labels are off.
             d.PrintFunctions[kFnFieldNames].set('N');
             SelectOnly(d, {2, 15, 18});
         },
         {EveryField()},
         "JOHN SMITH\r\n"
         " -42\r\n"
         "SEC1\r\n"
         "\r\n"
         "\r\n"
         "SEC4\r\n"
         "\r\n"
         "\r\n\r\n"},
        {"no field selected: two empty lines per record",
         [](DEFS& d) { SelectOnly(d, {}); },
         {EveryField(), BlankUser()},
         "\r\n\r\n\r\n\r\n"},
        {"a full field does not run into the next member",
         [](DEFS& d) {
             SelectOnly(d, {0, 1, 3});
         },
         {full_capacity},
         "       Company: ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n"
         "         Title: Chief Exec\r\n"
         "     Address 1: 1 Main St\r\n"
         "\r\n\r\n"},
        {"a NUL inside a field ends its text",
         [](DEFS& d) { SelectOnly(d, {2}); },
         {nul_inside},
         "          Name: AB\r\n"
         "\r\n\r\n"},
        {"envelopes: incomplete ones are left out, empty optional lines dropped",
         [](DEFS& d) {
             // Four records go in and two envelopes come out. "NO ZIP" lacks its ZIP and the third
             // record lacks a name, so both are left out without a blank envelope in their place.
             // MARY JONES has no company, title or second address line, and those lines close up.
             Envelopes(d, false);
             // The empty second line is printed as an empty line: the return address keeps its
             // five lines, unlike the empty lines of the addressee. Five more empty lines separate
             // the two.
             ReturnAddress(d, {"Norve BBS", "", "P.O. Box 1141", "Springfield, IL 62701", "USA"});
         },
         {MakeUser({"JOHN SMITH", "Acme Widgets", "Sysop", "12 Oak Lane", "Suite 4", "Springfield",
                    "IL", "62701", "USA"}),
          MakeUser({"NO ZIP", "", "", "1 Elm St", "", "Springfield", "IL", "", ""}),
          MakeUser({"", "", "", "1 Elm St", "", "Springfield", "IL", "62701", ""}),
          MakeUser({"MARY JONES", "", "", "7 Pine Rd", "", "Dayton", "OH", "45402", ""})},
         "Norve BBS\r\n"
         "\r\n"
         "P.O. Box 1141\r\n"
         "Springfield, IL 62701\r\n"
         "USA\r\n"
         "\r\n\r\n\r\n\r\n\r\n"
         "\t\t\t\tAcme Widgets\r\n"
         "\t\t\t\tSysop\r\n"
         "\t\t\t\tJOHN SMITH\r\n"
         "\t\t\t\t12 Oak Lane\r\n"
         "\t\t\t\tSuite 4\r\n"
         "\t\t\t\tSpringfield, IL 62701 USA\r\n\r\n\r\n\f"
         "Norve BBS\r\n"
         "\r\n"
         "P.O. Box 1141\r\n"
         "Springfield, IL 62701\r\n"
         "USA\r\n"
         "\r\n\r\n\r\n\r\n\r\n"
         "\t\t\t\tMARY JONES\r\n"
         "\t\t\t\t7 Pine Rd\r\n"
         "\t\t\t\tDayton, OH 45402 \r\n\r\n\r\n\f"},
        {"envelopes with incomplete ones: the Name and city lines always stand",
         [](DEFS& d) { Envelopes(d, true); },
         {BlankUser()},
         "\r\n\r\n\r\n\r\n\r\n"
         "\r\n\r\n\r\n\r\n\r\n"
         "\t\t\t\t\r\n"
         "\t\t\t\t\r\n\r\n\r\n\f"},
        {"envelopes ignore the stored selection; a return address line without NUL",
         [](DEFS& d) {
             Envelopes(d, true);
             // Fields 9 and 19, the voice phone and the comments, have text in this record but
             // must not appear on the envelope, while the unselected address fields must.
             SelectOnly(d, {9, 19});
             // With all 32 bytes in use, 31 characters are printed, so the last byte of a slot
             // does not count as text. The four other slots print as empty lines.
             std::memset(d.ReturnAddress[0], 'R', 32); // no NUL in the slot
         },
         {EveryField()},
         "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR\r\n" // 31 characters
         "\r\n\r\n\r\n\r\n"
         "\r\n\r\n\r\n\r\n\r\n"
         "\t\t\t\tAcme Widgets\r\n"
         "\t\t\t\tSysop\r\n"
         "\t\t\t\tJOHN SMITH\r\n"
         "\t\t\t\t12 Oak Lane\r\n"
         "\t\t\t\tSuite 4\r\n"
         "\t\t\t\tSpringfield, IL 62701 USA\r\n\r\n\r\n\f"},
    };
    // Each case starts again from the defaults, as the options of the one before would otherwise
    // carry over. CAPTURED.TXT is left in place between cases, so a run that appended to it
    // instead of replacing it would show here.
    for (const TextCase& c : cases) {
        *definitions = DefaultDefs();
        c.options(*definitions);
        Captured(c.users);
        EXPECT_EQ(PrintCapturedRecords(), 0) << c.what;
        EXPECT_EQ(Txt(), c.txt) << c.what;
        // The log is not cleared between the cases, so one port access in any run makes the check
        // fail from there on.
        EXPECT_TRUE(ports.log.empty()) << c.what << ": file only touches no port";
        EXPECT_TRUE(shown_.empty()) << c.what;
    }
}

// The separators belong to the part in front of them: ", " follows a city and a space follows a
// state or a ZIP, whatever comes next. So "Paris" and "France" give "Paris, France", and a ZIP
// alone gives "75001 " with its space at the end.
TEST_F(OutputTest, CombinedCityLine) {
    // The last case is the long one: 29 + 2 + 15 + 1 + 10 + 1 + 25 = 83 characters after the tabs,
    // which must come out whole on one line.
    struct Case {
        const char *city, *state, *zip, *country, *line;
    } cases[] = {
        {"Springfield", "IL", "62701", "", "\t\t\t\tSpringfield, IL 62701 \r\n"},
        {"", "IL", "62701", "USA", "\t\t\t\tIL 62701 USA\r\n"},
        {"Paris", "", "", "France", "\t\t\t\tParis, France\r\n"},
        {"", "", "75001", "", "\t\t\t\t75001 \r\n"},
        {"", "", "", "", "\t\t\t\t\r\n"},
        {"A city of thirty characters..", "A State of 15ch", "1234567890",
         "A Country of 25 character",
         "\t\t\t\tA city of thirty characters.., A State of 15ch 1234567890 A Country of 25 "
         "character\r\n"},
    };
    for (const Case& c : cases) {
        *definitions = DefaultDefs();
        // Incomplete envelopes are let through, because most of these records lack a part and
        // would otherwise print nothing.
        Envelopes(*definitions, true);
        // With a name and no company, title or address, the city line comes directly after the
        // name line.
        Captured({MakeUser({"J", "", "", "", "", c.city, c.state, c.zip, c.country})});
        EXPECT_EQ(PrintCapturedRecords(), 0);
        // The ten line ends in front are the five empty lines of the return address and the five
        // below it. The tail after the city line is two empty lines and the form feed that ends
        // each envelope.
        EXPECT_EQ(Txt(), std::string("\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"
                                     "\t\t\t\tJ\r\n") +
                             c.line + "\r\n\r\n\f")
            << c.city << "/" << c.state << "/" << c.zip << "/" << c.country;
    }
}

// The envelope lines by a model of their own: each value taken by its length
// byte (at most the field's capacity), cut at its first NUL, each LF stored
// as CR LF; the values placed where a NUL or an LF falls at either end of a
// 16-byte piece of the field, or beyond 32 bytes of the city line.
TEST_F(OutputTest, EnvelopeLinesEndAtTheirNulAndStoreLineFeedsAsCrLf) {
    struct Case {
        const char* what;
        std::string company, name, city, state, zip, country;
        int company_length = -1; // the length byte, when not the text's size
    };
    // Each of these fills the 30-byte company with text on both sides of the NUL, so anything read
    // past it would show as B. 15 A's put the NUL at offset 15, the last byte of a 16-byte piece;
    // 16 A's put it at offset 16, the first byte of the next; 29 A's put it in the field's last
    // byte.
    const std::string a15(15, 'A'), a16(16, 'A'), a29(29, 'A'), b14(14, 'B'), b13(13, 'B');
    // A full city and its ", " take exactly 32 bytes, so with no state or ZIP the country starts
    // at offset 32 of the line and the LF in "X\nY" stands at offset 33.
    const std::string city30(30, 'C');
    // The ZIP "1\0" "345678" is written as two literals because \0 directly before 34 would be
    // read as the single octal escape \034. In the last case the country begins with a NUL, so the
    // line ends after the ZIP and its space: "Rome, 1 ".
    const Case cases[] = {
        {"a NUL ending the first piece", a15 + '\0' + b14, "J", "Rome", "", "1", ""},
        {"a NUL starting the second piece", a16 + '\0' + b13, "J", "Rome", "", "1", ""},
        {"a NUL in the last byte", a29 + '\0', "J", "Rome", "", "1", ""},
        {"a length beyond the capacity", std::string(40, 'L'), "J", "Rome", "", "1", ""},
        {"a length short of the text", "ABCDEFGHIJKLMNOPQRST", "J", "Rome", "", "1", "", 18},
        {"a length of 0 over text", "ABC", "J", "Rome", "", "1", "", 0},
        {"a NUL ending the ZIP's first piece", "", "J", "Rome", "", std::string("1234567\0X", 9),
         ""},
        {"a NUL in the ZIP's second byte", "", "J", "Rome", "",
         std::string("1\0"
                     "345678",
                     8),
         ""},
        {"an LF in a name's last byte", "", std::string(24, 'N') + '\n', "Rome", "", "1", ""},
        {"an LF beyond 32 bytes of the city line", "", "J", city30, "", "", "X\nY"},
        {"LFs beyond 64 bytes of the city line", "", "J", city30 + "\n", std::string(15, 'S'),
         std::string(10, 'Z'), std::string(24, 'K') + '\n'},
        {"a country cut to nothing", "", "J", "Rome", "", "1", std::string("\0USA", 4)},
    };
    // Works out what the listing should hold for one field. The order matters: length and capacity
    // first, then the NUL, and the CRs last, as they are added in the output and take no room in
    // the field. For 40 L's and a capacity of 30 it gives 30 L's; for 20 letters with a length of
    // 18 it gives the first 18.
    const auto shown = [](const std::string& raw, std::size_t capacity, int length = -1) {
        const std::size_t taken = length < 0 ? raw.size() : static_cast<std::size_t>(length);
        std::string value = raw.substr(0, std::min(taken, capacity));
        // When there is no NUL, find returns npos and substr keeps the whole value.
        value = value.substr(0, value.find('\0'));
        std::string stored;
        for (const char ch : value) {
            if (ch == '\n') stored += '\r';
            stored += ch;
        }
        return stored;
    };
    for (const Case& c : cases) {
        *definitions = DefaultDefs();
        Envelopes(*definitions, true);
        TUserRec u = MakeUser({"", "", "", "", "", "", "", "", ""});
        SetText(u.Company, c.company);
        // Has to follow SetText, which stores the text's own length. A length of 0 over "ABC" must
        // make the company count as empty.
        if (c.company_length >= 0) u.Company.len = static_cast<uint8_t>(c.company_length);
        SetText(u.UserName, c.name);
        SetText(u.City, c.city);
        SetText(u.State, c.state);
        SetText(u.Zip, c.zip);
        SetText(u.Country, c.country);
        Captured({u});
        EXPECT_EQ(PrintCapturedRecords(), 0) << c.what;

        const std::string company = shown(c.company, 30, c.company_length);
        const std::string city = shown(c.city, 30), state = shown(c.state, 15),
                          zip = shown(c.zip, 10);
        std::string expected = "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";
        // Whether a line or separator appears depends on the value after cutting, not on the
        // stored bytes. The name line stands in any case, as does the city line.
        if (!company.empty()) expected += "\t\t\t\t" + company + "\r\n";
        expected += "\t\t\t\t" + shown(c.name, 25) + "\r\n";
        expected += "\t\t\t\t" + city + (city.empty() ? "" : ", ") + state +
                    (state.empty() ? "" : " ") + zip + (zip.empty() ? "" : " ") +
                    shown(c.country, 25) + "\r\n\r\n\r\n\f";
        EXPECT_EQ(Txt(), expected) << c.what;
    }
}

TEST_F(OutputTest, PrinterGetsBareLineFeedsAndTheFileCrLf) {
    // The printer comes into play with this pair of settings: file only off, file and printer on.
    definitions->PrintFunctions[kFnFileOnly].set('N');
    definitions->PrintFunctions[kFnFileAndPrinter].set('Y');
    Envelopes(*definitions, false);
    ReturnAddress(*definitions, {"Norve", "", "", "", ""});
    // The incomplete envelope in front reaches neither the printer nor the file.
    Captured({MakeUser({"NO ZIP", "", "", "1 Elm St", "", "Springfield", "IL", "", ""}),
              MakeUser({"MARY JONES", "", "", "7 Pine Rd", "", "Dayton", "OH", "45402", ""})});
    // One entry is enough for the whole run, because the last status in the list goes on answering
    // the later reads. 0xDF is the ready status in these tests and 0x7F the busy one.
    ports.status_values = {0xDF};

    EXPECT_EQ(PrintCapturedRecords(), 0);
    // The same envelope as in the file below, but each line ends in a bare LF here. The CR is
    // added for the file alone.
    EXPECT_EQ(Printed(), "Norve\n\n\n\n\n"
                         "\n\n\n\n\n"
                         "\t\t\t\tMARY JONES\n"
                         "\t\t\t\t7 Pine Rd\n"
                         "\t\t\t\tDayton, OH 45402 \n\n\n\f");
    EXPECT_EQ(Txt(), "Norve\r\n\r\n\r\n\r\n\r\n"
                     "\r\n\r\n\r\n\r\n\r\n"
                     "\t\t\t\tMARY JONES\r\n"
                     "\t\t\t\t7 Pine Rd\r\n"
                     "\t\t\t\tDayton, OH 45402 \r\n\r\n\r\n\f");
    // A printer that is ready throughout must not bring up the retry box, so no key is asked for.
    EXPECT_EQ(console.keys_read, 0);
}

// When the printer stays busy, a box asks the user whether to go on. The cases tell the answers
// apart by two counts: the bytes the printer took and the bytes offered to it.
TEST_F(OutputTest, RetryBoxAnswers) {
    struct Case {
        const char* what;
        std::vector<uint8_t> status;
        std::vector<uint16_t> keys;
        const char* printed;
        int data_writes;
    } cases[] = {
        // Busy: the first byte is offered once, then the user gives up.
        {"give up at the first box", {0x7F}, {KB_N}, "", 1},
        {"retry once more, then give up", {0x7F}, {KB_ENTER, KB_ESC}, "", 2},
        // Five busy reads (first, three polls, final), then ready: the same
        // byte goes again and everything after it follows.
        {"retry until ready", {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xDF}, {KB_Y}, "A\n\n\nB\n\n\n", 9},
    };
    for (const Case& c : cases) {
        *definitions = DefaultDefs();
        definitions->PrintFunctions[kFnFileOnly].set('N');
        definitions->PrintFunctions[kFnFieldNames].set('N');
        SelectOnly(*definitions, {2});
        TUserRec a = BlankUser(), b = BlankUser();
        SetText(a.UserName, "A");
        SetText(b.UserName, "B");
        Captured({a, b});
        // Printed and DataWrites go through the whole log, so the bytes of the previous case have
        // to be removed first.
        ports.log.clear();
        ports.status_values.assign(c.status.begin(), c.status.end());
        // The fake clock does not move by itself. Letting each status read take a second brings
        // the wait for a busy printer to its time limit after a few reads.
        ports.on_in = [this](uint16_t) { clock.monotonic += 1000; }; // a second per read
        console.keys.assign(c.keys.begin(), c.keys.end());
        console.beeps = 0;

        // Giving up on the printer is the user's choice and not a failure: the run still returns 0
        // and goes on writing the file.
        EXPECT_EQ(PrintCapturedRecords(), 0) << c.what;
        EXPECT_EQ(Printed(), c.printed) << c.what;
        EXPECT_EQ(DataWrites(), c.data_writes) << c.what;
        // One beep and one key for each box. With the check below that no key is left over, this
        // fixes the number of boxes shown.
        EXPECT_EQ(console.beeps, static_cast<int>(c.keys.size())) << c.what;
        EXPECT_TRUE(console.keys.empty()) << c.what;
        EXPECT_EQ(Txt(), "A\r\n\r\n\r\nB\r\n\r\n\r\n") << c.what << ": the file gets every record";
    }
}

TEST_F(OutputTest, ReadsTheCapturedFileInChunksAndIgnoresAPartialRecord) {
    definitions->PrintFunctions[kFnFieldNames].set('N');
    SelectOnly(*definitions, {2});
    std::vector<TUserRec> users;
    std::string expected;
    // With 33 records at 16 to a chunk, the third read brings a chunk that is mostly empty. The
    // numbers in the names show a record that is lost, repeated or out of order.
    for (int i = 0; i < 33; ++i) { // two full chunks and one record
        TUserRec u = BlankUser();
        const std::string name = "USER " + std::to_string(i);
        SetText(u.UserName, name);
        users.push_back(u);
        expected += name + "\r\n\r\n\r\n";
    }
    Captured(users);
    std::vector<uint8_t> bytes = ReadFile("CAPTURED.DAT");
    // The 500 extra bytes are fewer than one record, so they must neither be printed as a record
    // nor make the run fail.
    bytes.resize(bytes.size() + 500, 'x'); // a record cut short at the end
    WriteFile("CAPTURED.DAT", bytes);

    EXPECT_EQ(PrintCapturedRecords(), 0);
    EXPECT_EQ(Txt(), expected);
    EXPECT_EQ(files.open_count(), 0);
}

// Records another writer appends to CAPTURED.DAT once the run has begun are
// printed too, whether or not the file ended on a block's edge at the start.
TEST_F(OutputTest, RecordsAppendedDuringTheRunArePrinted) {
    definitions->PrintFunctions[kFnFieldNames].set('N');
    SelectOnly(*definitions, {2});
    auto user = [](int i) {
        TUserRec u = BlankUser();
        SetText(u.UserName, "USER " + std::to_string(i));
        return u;
    };
    // The first size is meant to end inside a block, the other two exactly on the edge of one. On
    // an edge the last block read is full, and the run has to read again to find the added
    // records.
    for (const int at_start :
         {100, static_cast<int>(kPrintBlockRecords), 2 * static_cast<int>(kPrintBlockRecords)}) {
        SCOPED_TRACE(std::to_string(at_start) + " records at the start");
        constexpr int kAppended = 10;
        std::vector<TUserRec> users;
        std::string expected;
        for (int i = 0; i < at_start + kAppended; ++i) {
            users.push_back(user(i));
            expected += "USER " + std::to_string(i) + "\r\n\r\n\r\n";
        }
        Captured({users.begin(), users.begin() + at_start});
        // The hook is called before every read, while the records may be added once. A once_flag
        // cannot be reset, so each round of the loop has its own.
        std::once_flag appended;
        files.before_read_at = [&](const std::string& path) {
            // The append waits for the first read of CAPTURED.DAT itself, which puts it after the
            // start of the run; reads of other files pass by.
            if (path.find("CAPTURED.DAT") == std::string::npos) return;
            std::call_once(appended, [&] {
                // The stream is a temporary and closes at the end of this statement, so the added
                // records are in the file before the read goes ahead.
                std::ofstream(HomePath("CAPTURED.DAT"), std::ios::binary | std::ios::app)
                    .write(reinterpret_cast<const char*>(users.data() + at_start),
                           kAppended * static_cast<std::streamsize>(sizeof(TUserRec)));
            });
        };
        EXPECT_EQ(PrintCapturedRecords(), 0);
        // The hook refers to locals of this round, such as users and appended, so it must be gone
        // before they are.
        files.before_read_at = nullptr;
        EXPECT_EQ(Txt(), expected);
    }
}

// An empty CAPTURED.DAT is a search that found nobody, not a missing search. The run succeeds
// without a message and replaces the old listing with an empty one.
TEST_F(OutputTest, EmptyCaptureGivesAnEmptyListing) {
    WriteFile("CAPTURED.TXT", {'o', 'l', 'd'});
    WriteFile("CAPTURED.DAT", {});
    EXPECT_EQ(PrintCapturedRecords(), 0);
    EXPECT_TRUE(FileExists("CAPTURED.TXT"));
    EXPECT_EQ(Txt(), "");
    EXPECT_TRUE(shown_.empty());
}

TEST_F(OutputTest, NewListingIsReadableByItsOwnerOnly) {
    Captured({EveryField()});
    EXPECT_EQ(PrintCapturedRecords(), 0);
    struct stat st {};
    ASSERT_EQ(stat(HomePath("CAPTURED.TXT").c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be exactly read and write for the
    // owner, so a file made with the usual 0644 would fail.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OutputTest, FailuresEndTheRunWithAMessage) {
    struct Case {
        const char* what;
        std::function<void(FaultyFiles&)> arrange;
        int status;
        // The whole row is compared, blanks included. The text is centred in 80 columns with an
        // odd blank on the right: the 69 characters of the first message have 5 blanks before them
        // and 6 after.
        const char* message; // row 24 for five seconds
        std::string txt;     // CAPTURED.TXT afterwards
        unsigned records = 2;
    } cases[] = {
        {"no search yet", [](FaultyFiles& f) { f.unlink(Home("CAPTURED.DAT").c_str()); }, 50,
         "     Nothing to print: there is no CAPTURED.DAT. Run Perform Search first.      ", "old"},
        {"CAPTURED.DAT cannot be opened",
         [](FaultyFiles& f) {
             // Ends with the same status as a missing file but with another message, since running
             // a search would not help here.
             f.open_faults.push_back({"CAPTURED.DAT", EACCES});
         },
         50, "           ERROR:  Unable to open CAPTURED.DAT.  Nothing was printed.           ",
         "old"},
        {"the new listing cannot be created",
         [](FaultyFiles& f) {
             // The new listing is written under the name CAPTURED.$$$ and takes the place of
             // CAPTURED.TXT at the end. The message still names the file the user knows.
             f.open_faults.push_back({"CAPTURED.$$$", EACCES});
         },
         50, "          ERROR:  Unable to create CAPTURED.TXT.  Nothing was printed.          ",
         "old"},
        // A run that fails leaves the previous listing as it was.
        {"the second read fails",
         [](FaultyFiles& f) {
             // The third value lets that many calls through before the fault: with 1 the first
             // read succeeds and the second fails. Two records are enough, because the run reads
             // again after them.
             f.read_faults.push_back({"CAPTURED.DAT", EIO, 1});
         },
         60, "       ERROR:  Unable to read CAPTURED.DAT.  The listing was not written.       ",
         "old"},
        // To the file only, each block of records goes in one write.
        {"a write after the first fails",
         [](FaultyFiles& f) {
             // Two blocks are needed to get a second write, hence one record more than
             // kPrintBlockRecords. With two records everything would go out in the first write and
             // the fault would not be met.
             f.write_faults.push_back({"CAPTURED.$$$", ENOSPC, 1});
         },
         70, "      ERROR:  Unable to write CAPTURED.TXT.  The listing was not written.       ",
         "old", kPrintBlockRecords + 1},
        {"a short write",
         [](FaultyFiles& f) {
             // The fourth value makes the write take 3 bytes and report no error code. The run
             // must treat the missing bytes as a failure just the same.
             f.write_faults.push_back({"CAPTURED.$$$", 0, 0, 3});
         },
         70, "      ERROR:  Unable to write CAPTURED.TXT.  The listing was not written.       ",
         "old"},
        {"the new listing cannot take the old one's place",
         [](FaultyFiles& f) {
             // This comes after the listing is written in full. The temporary file must still be
             // removed and the old listing kept.
             f.rename_faults.push_back({"CAPTURED.TXT", EIO});
         },
         70, "      ERROR:  Unable to write CAPTURED.TXT.  The listing was not written.       ",
         "old"},
    };
    for (const Case& c : cases) {
        *definitions = DefaultDefs();
        definitions->PrintFunctions[kFnFieldNames].set('N');
        SelectOnly(*definitions, {2});
        Captured(std::vector<TUserRec>(c.records, EveryField()));
        WriteFile("CAPTURED.TXT", {'o', 'l', 'd'});
        // Clears the faults and counts left by the previous case, so it has to come before arrange
        // sets the new ones.
        files = FaultyFiles();
        shown_.clear();
        clock.delays.clear();
        c.arrange(files);

        EXPECT_EQ(PrintCapturedRecords(), c.status) << c.what;
        // An assertion rather than an expectation, since the next line reads the first element.
        ASSERT_EQ(shown_.size(), 1u) << c.what;
        EXPECT_EQ(shown_[0], c.message) << c.what;
        // Exactly one wait of five seconds: the message is shown once and nothing else holds the
        // program up.
        EXPECT_EQ(clock.delays, std::vector<unsigned>{5000}) << c.what;
        EXPECT_EQ(AttrAt(24, 0), 0x70) << c.what << ": row 24 is a blank bar again";
        EXPECT_EQ(Txt(), c.txt) << c.what;
        EXPECT_FALSE(FileExists("CAPTURED.$$$")) << c.what;
        EXPECT_EQ(files.open_count(), 0) << c.what << ": every file closed";
    }
}

// A job the print queue did not take is said on the message line, as a
// failed save is; the listing file is written all the same.
TEST_F(OutputTest, AJobThePrinterDidNotTakeIsSaidOnTheMessageLine) {
    // The message in the second case is exactly 80 characters long, so row 24 has no blanks around
    // it, unlike the other messages.
    struct Case {
        const char* what;
        bool taken;
        std::vector<std::string> shown;
    } cases[] = {
        {"taken", true, {}},
        {"not taken",
         false,
         {"ERROR:  The printer did not take the job (see lpstat).  CAPTURED.TXT is written."}},
    };
    for (const Case& c : cases) {
        *definitions = DefaultDefs();
        definitions->PrintFunctions[kFnFileOnly].set('N');
        definitions->PrintFunctions[kFnFileAndPrinter].set('Y');
        Captured({EveryField()});
        WriteFile("CAPTURED.TXT", {'o', 'l', 'd'});
        ports.status_values.assign(1, 0xDF);
        ports.job_taken = c.taken;
        shown_.clear();
        PrintCapturedRecords();
        EXPECT_EQ(shown_, c.shown) << c.what;
        // The old content must be gone in both cases. A job that was refused does not hold back
        // the new listing, unlike a failure of a read or a write.
        EXPECT_NE(Txt(), "old") << c.what;
        EXPECT_FALSE(ports.log.empty()) << c.what << ": the record went to the printer";
    }
    ports.job_taken = true;
}

// The faults meet the system calls under the file layer's buffers: a failure
// the write-behind hid reaches the error line at the latest with the close.
class OutputUnderBuffersTest : public OutputTest {
  protected:
    // Google Test runs the constructor before SetUp, so the flag is already in place when the
    // fixture is set up.
    OutputUnderBuffersTest() { faults_below_buffers = true; }
};

TEST_F(OutputUnderBuffersTest, FailuresTheBufferHidEndTheRunWithTheSameMessage) {
    const std::string unwritten =
        "      ERROR:  Unable to write CAPTURED.TXT.  The listing was not written.       ";
    struct Case {
        const char* what;
        std::vector<FaultyFiles::Fault> reads, writes;
        int status;
        std::string message;
    } cases[] = {
        // Only the listing is written (to a file of its own first).
        {"write error", {}, {{"CAPTURED", ENOSPC}}, 70, unwritten},
        {"short write", {}, {{"CAPTURED", 0, 0, 3}}, 70, unwritten},
        {"read error",
         {{"CAPTURED.DAT", EIO}},
         {},
         60,
         "       ERROR:  Unable to read CAPTURED.DAT.  The listing was not written.       "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *definitions = DefaultDefs();
        Captured({EveryField(), EveryField(), EveryField()});
        WriteFile("CAPTURED.TXT", {'o', 'l', 'd'});
        files.read_faults = c.reads;
        files.write_faults = c.writes;
        shown_.clear();
        EXPECT_EQ(PrintCapturedRecords(), c.status);
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(shown_[0], c.message);
        EXPECT_EQ(Txt(), "old");
        EXPECT_FALSE(FileExists("CAPTURED.$$$"));
        EXPECT_EQ(files.open_count(), 0);
    }
}

// A printer run that ends or changes in a later block, while the blocks
// after it are already being read and formatted: the printer gets the
// records in order up to that point and nothing of the blocks after it.
TEST_F(OutputTest, PrinterRunEndingInALaterBlock) {
    // Three full blocks and a fourth with 37 records, so the run has blocks left to drop when it
    // ends in the second or third.
    constexpr unsigned kRecords = 3 * kPrintBlockRecords + 37;
    std::vector<TUserRec> users;
    std::vector<std::string> texts; // each record's text as the printer gets it
    for (unsigned i = 0; i < kRecords; ++i) {
        TUserRec u = BlankUser();
        SetText(u.UserName, "USER " + std::to_string(i));
        users.push_back(u);
        texts.push_back("USER " + std::to_string(i) + "\n\n\n");
    }
    // The text of the first n records, which is what the printer should have received when the run
    // ends after record n.
    auto first = [&](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += texts[i];
        return text;
    };
    const std::string all = first(kRecords);
    // Stops inside a record: after one block and 40 records, 3 more bytes take the printer to the
    // "USE" of the next name.
    const std::size_t busy_after = first(kPrintBlockRecords + 40).size() + 3;
    // With the printer in use the file gets one write per record, not one per block as in a run to
    // the file only. Counting from 0, this write belongs to the eleventh record of the third
    // block.
    const unsigned failed_write = 2 * kPrintBlockRecords + 10; // one write per record

    // The users' names alone to the file and the printer, over an old
    // listing, with no file fault yet.
    auto start_run = [&] {
        *definitions = DefaultDefs();
        definitions->PrintFunctions[kFnFileOnly].set('N');
        definitions->PrintFunctions[kFnFileAndPrinter].set('Y');
        definitions->PrintFunctions[kFnFieldNames].set('N');
        SelectOnly(*definitions, {2});
        Captured(users);
        WriteFile("CAPTURED.TXT", {'o', 'l', 'd'});
        files = FaultyFiles();
    };

    struct Case {
        const char* what;
        std::function<void(FaultyFiles&)> arrange;
        std::size_t ready_bytes; // the printer turns busy after this many
        int status;
        std::string printed;
        std::string txt;
    } cases[] = {
        {"a write fails in the third block",
         [&](FaultyFiles& f) {
             // The printer is expected to hold failed_write + 1 records: a record goes to the
             // printer before it goes to the file, so the one whose write fails has already been
             // printed.
             f.write_faults.push_back({"CAPTURED.$$$", ENOSPC, failed_write});
         },
         SIZE_MAX, 70, first(failed_write + 1), "old"},
        {"the user gives up at the retry box in the second block", [](FaultyFiles&) {}, busy_after,
         0, all.substr(0, busy_after), CrLf(all)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_run();
        c.arrange(files);
        ports.log.clear();
        ports.status_values.clear();
        if (c.ready_bytes != SIZE_MAX) { // two status reads per byte while ready
            // Two ready answers for each byte let exactly ready_bytes bytes through. The busy
            // status behind them then stays for all later reads, so the next byte brings up the
            // retry box.
            ports.status_values.assign(2 * c.ready_bytes, 0xDF);
            ports.status_values.push_back(0x7F);
        } else {
            ports.status_values = {0xDF};
        }
        clock.advance_ms_per_read = 1000;
        console.keys = {KB_N};

        EXPECT_EQ(PrintCapturedRecords(), c.status);
        EXPECT_EQ(Printed(), c.printed);
        // When the user gives up on the printer, the file still gets all the records. After the
        // failed write the old listing stays.
        EXPECT_EQ(Txt(), c.txt);
        EXPECT_FALSE(FileExists("CAPTURED.$$$"));
        EXPECT_EQ(files.open_count(), 0);
    }

    // A read that fails: the records of the blocks before it were printed
    // and the run ends as every failed read does.
    for (int failed_read = 0; failed_read < 5; ++failed_read) {
        SCOPED_TRACE("read " + std::to_string(failed_read) + " fails");
        start_run();
        files.read_faults.push_back({"CAPTURED.DAT", EIO, failed_read});
        ports.log.clear();
        ports.status_values = {0xDF};

        EXPECT_EQ(PrintCapturedRecords(), kStatusRead);
        const std::string printed = Printed();
        // Reading runs ahead of printing, so the failed read does not fix how much was printed.
        // Any number of whole blocks from 0 to 3 is accepted; a part of a block, or the 37 records
        // at the end, is not.
        bool whole_blocks = false;
        for (std::size_t blocks = 0; blocks <= kRecords / kPrintBlockRecords; ++blocks)
            whole_blocks = whole_blocks || printed == first(blocks * kPrintBlockRecords);
        EXPECT_TRUE(whole_blocks) << printed.size() << " bytes printed";
        EXPECT_EQ(Txt(), "old");
        EXPECT_FALSE(FileExists("CAPTURED.$$$"));
        EXPECT_EQ(files.open_count(), 0);
    }
}

// A printer served by a print queue makes one job of each run: the run is
// announced before its first byte and closed after its last, on every way
// the run ends, and a run to the file only announces nothing.
TEST_F(OutputTest, EachPrinterRunIsBracketedOnce) {
    using Event = ScriptedPorts::RunEvent;
    // The title is the text expected at the opening of the run, or null when the run must not be
    // announced at all.
    struct Case {
        const char* what;
        bool printer;
        bool envelopes;
        std::vector<uint8_t> status;
        std::vector<uint16_t> keys;
        bool write_fails;
        const char* title; // null: no bracket
    } cases[] = {
        {"file only", false, false, {0xDF}, {}, false, nullptr},
        {"listing", true, false, {0xDF}, {}, false, "begin KEMBRILO listing"},
        {"envelopes", true, true, {0xDF}, {}, false, "begin KEMBRILO envelopes (envelopes)"},
        {"the user gives up on the printer",
         true,
         false,
         {0x7F},
         {KB_N},
         false,
         "begin KEMBRILO listing"},
        {"CAPTURED.TXT cannot be written", true, false, {0xDF}, {}, true, "begin KEMBRILO listing"},
    };
    for (const Case& c : cases) {
        *definitions = DefaultDefs();
        definitions->PrintFunctions[kFnFileOnly].set(c.printer ? 'N' : 'Y');
        definitions->PrintFunctions[kFnFileAndPrinter].set(c.printer ? 'Y' : 'N');
        if (c.envelopes) Envelopes(*definitions, true);
        Captured({EveryField(), EveryField()});
        files = FaultyFiles();
        if (c.write_fails) files.write_faults.push_back({"CAPTURED.TXT", ENOSPC});
        // The closing event holds a position in the log, so log and events both have to start
        // empty in each case.
        ports.log.clear();
        ports.runs.clear();
        ports.status_values.assign(c.status.begin(), c.status.end());
        clock.advance_ms_per_read = 1000;
        console.keys.assign(c.keys.begin(), c.keys.end());

        PrintCapturedRecords();
        if (c.title == nullptr) {
            EXPECT_TRUE(ports.runs.empty()) << c.what;
            continue;
        }
        EXPECT_FALSE(ports.log.empty()) << c.what;
        // Each event is a text with the length of the log at that moment. The opening must stand
        // at 0, before any port access, and the closing at the full length, with nothing sent
        // after it. Comparing the whole list also rules out a second pair.
        EXPECT_EQ(ports.runs, (std::vector<Event>{{c.title, 0}, {"end", ports.log.size()}}))
            << c.what;
    }
}

// An envelope run works with a field selection of its own in place of the stored one. Whatever way
// the run ends, *definitions must hold the stored selection again, or the next save would keep the
// wrong one.
TEST_F(OutputTest, EnvelopeRunPutsTheStoredSelectionBack) {
    DEFS stored = DefaultDefs();
    Envelopes(stored, false);
    SelectOnly(stored, {2, 9, 12, 25});
    // The file holds the same settings as the memory. The last case makes it impossible to open,
    // and the selection must come back even then.
    WriteFile("KEMBRILO.DEF", RecordBytes(stored));

    struct Case {
        const char* what;
        std::function<void(FaultyFiles&)> arrange;
    } cases[] = {
        {"normal end", [](FaultyFiles&) {}},
        {"CAPTURED.DAT missing", [](FaultyFiles& f) { f.unlink(Home("CAPTURED.DAT").c_str()); }},
        {"CAPTURED.TXT cannot be opened",
         [](FaultyFiles& f) {
             f.open_faults.push_back({"CAPTURED.TXT", EACCES});
         }},
        {"a read fails", [](FaultyFiles& f) { f.read_faults.push_back({"CAPTURED.DAT"}); }},
        {"a write fails", [](FaultyFiles& f) { f.write_faults.push_back({"CAPTURED.TXT"}); }},
        {"and the settings file cannot be read back either",
         [](FaultyFiles& f) { f.open_faults.push_back({"KEMBRILO.DEF"}); }},
    };
    for (const Case& c : cases) {
        *definitions = stored;
        Captured({EveryField()});
        files = FaultyFiles();
        c.arrange(files);
        PrintCapturedRecords();
        // Compares the whole record byte by byte, so a change to any other setting would show as
        // well. Flag 25, which prints nothing, has to survive too.
        EXPECT_EQ(std::memcmp(definitions, &stored, sizeof(DEFS)), 0) << c.what;
    }
}

TEST_F(OutputTest, PrintWithoutSearchSaysSoFromTheMenuCell) {
    // Alt-S on the options screen saves and starts the output at once.
    Keys({KB_ALT_S});
    // Goes through the options screen rather than calling the print run directly, so this covers
    // the way from the key to the message.
    PrintResults();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_NE(shown_[0].find("Run Perform Search first."), std::string::npos);
    // With nothing to print, the run must not leave an empty listing behind.
    EXPECT_FALSE(FileExists("CAPTURED.TXT"));
}

// The menu's Print cell: only the read buffer exists while the Print action
// runs, and it is released when the menu comes back.
class PrintCellTest : public ProgramTest {};

// Built on ProgramTest because OutputTest allocates data_chunk itself, which would hide whether
// the menu does so. Here KembriloMain runs from start to end and does its own allocation and
// release.
TEST_F(PrintCellTest, OnlyTheReadBufferLivesDuringThePrintAction) {
    WriteFile("KEMBRILO.DEF", RecordBytes(DefaultDefs()));
    TUserRec u = BlankUser();
    SetText(u.UserName, "J");
    WriteFile("CAPTURED.DAT", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&u),
                                                   reinterpret_cast<uint8_t*>(&u) + sizeof u));
    // Both flags start with the opposite of the expected value, so the test also fails if the hook
    // never sees Alt-S.
    bool read_buffer = false, search_buffer = true;
    int live = 0;
    // Alt-S is pressed while the Print action is open, which makes it the moment to look at the
    // buffers. The results are checked after the program has ended.
    console.on_key = [&](uint16_t key) {
        if (key != KB_ALT_S) return; // on the options screen
        read_buffer = data_chunk != nullptr;
        search_buffer = output_chunk != nullptr;
        live = memory.live;
    };
    // The first three keys go to the Print cell and open it, Alt-S starts the output, and Esc
    // leaves the program when the menu is back. Without the last key the run would not end.
    Keys({KB_DOWN, KB_RIGHT, KB_ENTER, KB_ALT_S, KB_ESC});
    std::string program = (home_ / "kembrilo").string();
    char* argv[] = {program.data(), nullptr};
    // Holds back what the program writes to standard output, so it does not mix with the test
    // report. The capture has to be ended before the checks below.
    testing::internal::CaptureStdout();
    const int code = KembriloMain(1, argv);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(read_buffer);
    EXPECT_FALSE(search_buffer);
    EXPECT_EQ(live, 2);                      // the settings record and data_chunk
    EXPECT_TRUE(FileExists("CAPTURED.TXT")); // the output ran
    EXPECT_EQ(data_chunk, nullptr);
    // After the return nothing may be left allocated, neither the read buffer nor the settings
    // record.
    EXPECT_EQ(memory.live, 0);
}

} // namespace
