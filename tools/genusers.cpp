// Writes a synthetic but realistic Wildcat user file, and the settings file of
// a demo directory.
//
//   genusers OUT N [SEED]          N users of 733 bytes into OUT (same seed,
//                                  same bytes)
//   genusers --defs HOME DATADIR   HOME/KEMBRILO.DEF with the program's own
//                                  defaults and AllusersDatPath = DATADIR
#include "backend.h"
#include "kembrilo.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every host, unlike the standard
// library's distributions.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // Each call adds an odd constant to the state, which wraps at 64 bits, and then scrambles a
    // copy of it, so the output is fixed by the seed and the number of draws made before.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n - 1
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    // true with the given chance in percent
    bool percent(unsigned p) { return below(100) < p; }
    // An entry that stands twice in a list is drawn twice as often, which is how the tables below
    // set their weights. The array size comes from the type, so a table can grow without a change
    // here, though the users made from a given seed will differ.
    template <std::size_t N> const char* pick(const std::array<const char*, N>& list) {
        return list[below(N)];
    }

  private:
    // One generator serves a whole run, so one draw more or less anywhere shifts the values that
    // come after it, in the current user and in the later ones.
    uint64_t state_;
};

constexpr std::array<const char*, 48> kFirstNames = {
    "JAMES",  "JOHN",   "ROBERT",   "MICHAEL",  "WILLIAM", "DAVID",   "RICHARD",     "CHARLES",
    "JOSEPH", "THOMAS", "MARY",     "PATRICIA", "LINDA",   "BARBARA", "ELIZABETH",   "JENNIFER",
    "MARIA",  "SUSAN",  "MARGARET", "DOROTHY",  "LISA",    "NANCY",   "KAREN",       "BETTY",
    "HELEN",  "SANDRA", "DONNA",    "CAROL",    "RUTH",    "SHARON",  "MICHELLE",    "LAURA",
    "KEVIN",  "BRIAN",  "GEORGE",   "EDWARD",   "RONALD",  "TIMOTHY", "JASON",       "JEFFREY",
    "FRANK",  "GARY",   "STEPHEN",  "ERIC",     "LARRY",   "SCOTT",   "CHRISTOPHER", "BARTHOLOMEW",
};

// The first few are common on purpose, so that many users share a surname;
// SMITHSON and SMITHERS contain SMITH.
constexpr std::array<const char*, 8> kCommonSurnames = {
    "SMITH", "JOHNSON", "WILLIAMS", "JONES", "BROWN", "DAVIS", "MILLER", "WILSON",
};
// UserNameFor takes a common surname 35 times in 100 and one of these otherwise. A common one such
// as SMITH thus turns up in about 4.4% of names (35 / 8), one of these in about 1.6% (65 / 40).
constexpr std::array<const char*, 40> kSurnames = {
    "MOORE",    "TAYLOR",     "ANDERSON",       "THOMAS",     "JACKSON",    "WHITE",
    "HARRIS",   "MARTIN",     "THOMPSON",       "GARCIA",     "MARTINEZ",   "ROBINSON",
    "CLARK",    "RODRIGUEZ",  "LEWIS",          "LEE",        "WALKER",     "HALL",
    "ALLEN",    "YOUNG",      "HERNANDEZ",      "KING",       "WRIGHT",     "LOPEZ",
    "HILL",     "SCOTT",      "GREEN",          "ADAMS",      "BAKER",      "NELSON",
    "SMITHSON", "SMITHERS",   "O'BRIEN",        "MCALLISTER", "VANDERBILT", "KOWALSKI",
    "NGUYEN",   "FITZGERALD", "SCHWARZENEGGER", "WASHINGTON",
};

struct Place {
    const char* city;
    const char* state;
    unsigned zip_base; // first ZIP of the town; users get one of the next 40
    unsigned area;     // telephone area code
};
// ZIP codes that begin with 0 are written here without it, because a leading 0 would make the
// number octal. MakeUser prints them with five digits, so 2101 comes out as 02101.
constexpr std::array<Place, 32> kPlaces = {{
    {"COLUMBUS", "OH", 43201, 614},
    {"CLEVELAND", "OH", 44101, 216},
    {"NEW YORK", "NY", 10001, 212},
    {"BROOKLYN", "NY", 11201, 718},
    {"CHICAGO", "IL", 60601, 312},
    {"HOUSTON", "TX", 77001, 713},
    {"DALLAS", "TX", 75201, 214},
    {"AUSTIN", "TX", 78701, 512},
    {"PHOENIX", "AZ", 85001, 602},
    {"PHILADELPHIA", "PA", 19101, 215},
    {"PITTSBURGH", "PA", 15201, 412},
    {"SAN DIEGO", "CA", 92101, 619},
    {"LOS ANGELES", "CA", 90001, 213},
    {"SAN FRANCISCO", "CA", 94101, 415},
    {"SACRAMENTO", "CA", 95801, 916},
    {"SEATTLE", "WA", 98101, 206},
    {"PORTLAND", "OR", 97201, 503},
    {"DENVER", "CO", 80201, 303},
    {"BOSTON", "MA", 2101, 617},
    {"PROVIDENCE", "RI", 2901, 401},
    {"HARTFORD", "CT", 6101, 203},
    {"NEWARK", "NJ", 7101, 201},
    {"ATLANTA", "GA", 30301, 404},
    {"MIAMI", "FL", 33101, 305},
    {"ORLANDO", "FL", 32801, 407},
    {"NASHVILLE", "TN", 37201, 615},
    {"MINNEAPOLIS", "MN", 55401, 612},
    {"SAINT LOUIS", "MO", 63101, 314},
    {"DETROIT", "MI", 48201, 313},
    {"SALT LAKE CITY", "UT", 84101, 801},
    {"COLORADO SPRINGS", "CO", 80901, 719},
    {"TRUTH OR CONSEQUENCES", "NM", 87901, 505},
}};

// MakeUser compares the entry PO BOX by its exact text and puts the number behind it; the other
// entries get a house number in front.
constexpr std::array<const char*, 24> kStreets = {
    "MAIN ST",         "OAK AVE",         "MAPLE DR",      "ELM ST",
    "PARK AVE",        "WASHINGTON BLVD", "LAKEVIEW RD",   "2ND ST",
    "CEDAR LN",        "HIGHLAND AVE",    "PINE ST",       "SUNSET BLVD",
    "RIVER RD",        "CHURCH ST",       "MILL RD",       "COUNTY ROAD 12",
    "BROADWAY",        "MARKET ST",       "JEFFERSON AVE", "WILLOW CT",
    "INDUSTRIAL PKWY", "PO BOX",          "RURAL ROUTE 3", "MARTIN LUTHER KING JR BLVD",
};

constexpr std::array<const char*, 20> kCompanies = {
    "ACME WIDGETS INC",
    "BYTEWORKS",
    "MIDWEST DATA SYSTEMS",
    "SUNRISE REALTY",
    "FIRST NATIONAL BANK",
    "COUNTY SCHOOL DISTRICT",
    "JOHNSON & SONS PLUMBING",
    "ORBITAL SOFTWARE",
    "GREAT LAKES SHIPPING CO",
    "DR. PATEL DENTAL",
    "CITY OF SPRINGFIELD",
    "TRI-STATE ELECTRIC COOPERATIVE",
    "Mom & Pop Computers",
    "SELF EMPLOYED",
    "US AIR FORCE",
    "RETIRED",
    "QUANTUM LEAP BBS",
    "NORTHERN LIGHTS ASSOCIATES LLC",
    "Blue Ridge Consulting",
    "STATE UNIVERSITY",
};

constexpr std::array<const char*, 10> kTitles = {
    "MR", "MS", "MRS", "DR", "PRESIDENT", "SYSOP", "OWNER", "MANAGER", "ENGINEER", "REV",
};

constexpr std::array<const char*, 14> kComputers = {
    "IBM PC/XT", "IBM PC/AT", "386SX-16", "386DX-33",   "486DX2-66",    "486SX-25", "Pentium 60",
    "AMIGA 500", "MACINTOSH", "ATARI ST", "TANDY 1000", "COMMODORE 64", "CLONE",    "Gateway 2000",
};

// Repeats are weights: out of 20 entries REGULAR has 8 (40%), VALIDATED and SUBSCRIBER have 3 each
// (15%), NEW has 2 (10%), and the last four levels have 1 each (5%).
constexpr std::array<const char*, 20> kSecLevels = {
    "NEW",        "NEW",        "REGULAR", "REGULAR",   "REGULAR",   "REGULAR",   "REGULAR",
    "REGULAR",    "REGULAR",    "REGULAR", "VALIDATED", "VALIDATED", "VALIDATED", "SUBSCRIBER",
    "SUBSCRIBER", "SUBSCRIBER", "TWIT",    "VIP",       "COSYSOP",   "SYSOP",
};

constexpr std::array<const char*, 10> kSecondaries = {
    "FILES", "MSGS", "ADULT", "DOORS", "QWK", "FIDONET", "GAMES", "UPLOADER", "BETA", "VIP",
};

constexpr std::array<const char*, 14> kComments = {
    "Referred by John on the CB BBS", "Pays by check every January",
    "Wants the newsletter",           "NO MAIL PLEASE",
    "Moved, new address pending",     "Ham radio KB8XYZ",
    "Runs the Tuesday chess door",    "Upload ratio waived by sysop",
    "Called voice 3/12/94",           "Teacher, uses board for class",
    "Lifetime member since 1989",     "Check phone number",
    "Duplicate account deleted",      "Speaks Spanish",
};

constexpr std::array<const char*, 10> kAliases = {
    "ZEROCOOL",    "Dark Knight", "THE WIZARD", "Modem Mike", "SPARKY",
    "CAPT CRUNCH", "Bitsy",       "NIGHTOWL",   "Phreak",     "Lurker",
};

std::string Upper(std::string s) {
    // Only ASCII letters change, whatever the locale, so the output does not depend on the host's
    // settings.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// "JOHN SMITH" -> "John Smith"
std::string Mixed(std::string s) {
    // True while the next character begins a word and so keeps its capital. Space, hyphen and
    // apostrophe begin a new word: O'BRIEN becomes O'Brien, but MCALLISTER becomes Mcallister and
    // the state OH becomes Oh. The length never changes.
    bool start = true;
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z' && !start) c = static_cast<char>(c - 'A' + 'a');
        start = c == ' ' || c == '-' || c == '\'';
    }
    return s;
}

// Stores a text field as a Pascal program leaves it: the length byte, the
// characters, and sometimes the tail of an earlier, longer value behind them.
template <std::size_t N>
void Put(PStr<N>& field, const std::string& text, Random& rng, const std::string& earlier = {}) {
    // N counts the length byte, so a field holds at most N - 1 characters and longer text is cut
    // without notice. Clearing first means that bytes behind the text are either zero or the
    // remains of the earlier value.
    std::memset(&field, 0, N);
    // The draw is made only when an earlier value is given, so adding one to a call also changes
    // the random sequence that follows.
    if (!earlier.empty() && rng.percent(30)) {
        const std::size_t n = earlier.size() < N - 1 ? earlier.size() : N - 1;
        std::memcpy(field.text, earlier.data(), n);
    }
    // The new text overwrites just its own length. NEW over UNVALIDATED leaves the characters
    // NEWALIDATED with a length of 3, so a reader that ignores the length byte shows the wrong
    // text.
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field.text, text.data(), n);
    field.len = static_cast<uint8_t>(n);
}

// Draws digit by digit, so leading zeros survive, as the last four places of a ZIP+4 need.
std::string Digits(Random& rng, int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s.push_back(static_cast<char>('0' + rng.below(10)));
    return s;
}

// Gives 12 characters, which fit the buffer with their end mark. The middle group runs from 200 to
// 999 and the last is padded: area 614 with 555 and 42 gives 614-555-0042. The remainder on the
// area code holds it to three digits.
std::string Phone(Random& rng, unsigned area) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03u-%03u-%04u", area % 1000, 200 + rng.below(800),
                  rng.below(10000));
    return buf;
}

// Builds a name in one of three shapes: 5% fill all 25 characters, 7% have a middle initial and
// 88% are first name and surname. Nothing checks for duplicates, so two users can have the same
// name and differ by UserID.
std::string UserNameFor(Random& rng) {
    const std::string first = rng.pick(kFirstNames);
    const std::string last = rng.percent(35) ? rng.pick(kCommonSurnames) : rng.pick(kSurnames);
    std::string name;
    const unsigned shape = rng.below(100);
    if (shape < 5) {
        // Names that fill the whole field: first, middle initials, a long
        // surname, cut at 25 characters as the BBS cuts them.
        name = first + " " + rng.pick(kFirstNames) + " " + last;
        std::string next = rng.pick(kSurnames);
        // Runs until the name is longer than 25, not just equal to it, so there is something to
        // cut. On leaving, next holds a surname that has not been added to the name.
        while (name.size() <= 25) {
            name += " " + next;
            next = rng.pick(kSurnames);
        }
        name.resize(25);
        // A cut right after a word would leave a space at the end and a name that looks shorter
        // than the field. JAMES MARY SMITH JACKSON has 24 characters, so the 25th is a space; with
        // KING as next it becomes K.
        if (name.back() == ' ') name.back() = next[0];
    } else if (shape < 12) {
        name = first + " " + static_cast<char>('A' + rng.below(26)) + ". " + last;
    } else {
        name = first + " " + last;
    }
    // The other shapes can run over too: CHRISTOPHER SCHWARZENEGGER has 26 characters and loses
    // its last R.
    if (name.size() > 25) name.resize(25);
    // Wildcat stores names in capitals; older imports kept the caller's case.
    if (rng.percent(8)) name = Mixed(name);
    return name;
}

void MakeUser(TUserRec& u, uint32_t index, Random& rng) {
    // Fields that the chances below skip stay zero, which for a text field means length 0. The
    // record is reused between blocks, so without this a skipped field would keep the value of an
    // earlier user.
    std::memset(&u, 0, sizeof u);
    const unsigned status_roll = rng.below(100);
    // The single roll splits into 85% for 0, 8% for 1, 5% for 2 and 2% for -1.
    u.Status.set(status_roll < 85 ? 0 : status_roll < 93 ? 1 : status_roll < 98 ? 2 : -1);

    const std::string name = UserNameFor(rng);
    Put(u.UserName, name, rng);

    // One place supplies the city, state, ZIP and area code, so these agree within a user.
    const Place& place = kPlaces[rng.below(kPlaces.size())];
    const unsigned area = place.area;
    std::string city = place.city;
    std::string state = place.state;
    if (rng.percent(6)) {
        city = Mixed(city);
        state = Mixed(state);
    }
    // From is filled for every user, while City and State further down are each left empty for 3%,
    // so From can name a town that City lacks.
    Put(u.From, city + ", " + state, rng);
    std::string password;
    // Between 4 and 14 characters, each a digit with a chance of 20% and a capital letter
    // otherwise.
    const unsigned pw_len = 4 + rng.below(11);
    for (unsigned i = 0; i < pw_len; ++i)
        password.push_back(rng.percent(20) ? static_cast<char>('0' + rng.below(10))
                                           : static_cast<char>('A' + rng.below(26)));
    Put(u.Password, password, rng, "OLDPASSWORD12");
    // Numbers start at 1 and follow the order of the records in the output file.
    u.UserID.set(static_cast<int32_t>(index + 1));

    if (!rng.percent(4)) Put(u.PhoneNumber, Phone(rng, area), rng);
    if (rng.percent(70)) Put(u.DataNumber, Phone(rng, area), rng);
    if (rng.percent(15)) Put(u.FaxNumber, Phone(rng, area), rng);
    if (!rng.percent(10)) Put(u.ComputerType, rng.pick(kComputers), rng);
    Put(u.SecLevel, rng.pick(kSecLevels), rng, "UNVALIDATED");
    // Each slot is decided on its own, so empty slots can lie between filled ones and the same
    // name can appear twice.
    for (auto& s : u.Secondary)
        if (rng.percent(20)) Put(s, rng.pick(kSecondaries), rng);

    if (rng.percent(40)) Put(u.Company, rng.pick(kCompanies), rng);
    if (!rng.percent(3)) {
        std::string street = rng.pick(kStreets);
        // Gives for example PO BOX 412 or 1250 OAK AVE.
        std::string line = street == "PO BOX" ? "PO BOX " + std::to_string(1 + rng.below(9999))
                                              : std::to_string(1 + rng.below(19999)) + " " + street;
        Put(u.Address1, rng.percent(6) ? Mixed(line) : line, rng);
    }
    if (rng.percent(18)) {
        const char* kinds[] = {"APT ", "SUITE ", "UNIT ", "BLDG "};
        Put(u.Address2, kinds[rng.below(4)] + std::to_string(1 + rng.below(400)), rng);
    }
    if (!rng.percent(3)) Put(u.City, city, rng, "OLD CITY NAME HERE");
    if (!rng.percent(3)) Put(u.State, state, rng);

    // ZIP: mostly 5 digits, a share of ZIP+4 (all 10 characters), a few empty.
    const unsigned zip_roll = rng.below(100);
    if (zip_roll >= 4) {
        char zip[16];
        // Boston with a draw of 7 gives 2108, and the padding to five digits makes it 02108.
        std::snprintf(zip, sizeof zip, "%05u", place.zip_base + rng.below(40));
        std::string z = zip;
        if (zip_roll >= 80) z += "-" + Digits(rng, 4);
        // A five-digit ZIP over the earlier value can leave 02108-9999 in the field with a length
        // of 5, which looks like a valid ZIP+4 to code that reads past the length.
        Put(u.Zip, z, rng, "99999-9999");
    }
    if (rng.percent(70)) Put(u.Country, rng.percent(90) ? "USA" : "U.S.A.", rng);
    if (rng.percent(35)) Put(u.Title, rng.pick(kTitles), rng);
    if (rng.percent(25)) Put(u.Alias, rng.pick(kAliases), rng);
    if (rng.percent(2)) Put(u.NovellName, Upper(password.substr(0, 8)), rng);
    if (rng.percent(50)) Put(u.Language, "ENGLISH", rng);
    for (auto& c : u.Comment)
        if (rng.percent(12)) Put(c, rng.pick(kComments), rng);

    u.Sex = static_cast<uint8_t>(rng.below(3));
    u.Editor = static_cast<uint8_t>(rng.below(2));
    u.MorePrompt = static_cast<uint8_t>(rng.percent(90));
    u.Xpert = static_cast<uint8_t>(rng.percent(30));
    // Indexes the string literal for one of its four letters; the draw stops at 3, so the end mark
    // is never taken.
    u.TranserMethod = static_cast<uint8_t>("ZYXK"[rng.below(4)]);
    u.ScreenDisplay = static_cast<uint8_t>(rng.below(3));
    u.FileDisplay = static_cast<uint8_t>(rng.below(2));
    u.MsgDisplay = static_cast<uint8_t>(rng.below(2));
    u.LinesPerPage = static_cast<uint8_t>(rng.percent(80) ? 24 : 43);

    // Dates as day numbers, times as hundredths of a second since midnight.
    const uint16_t since = static_cast<uint16_t>(31000 + rng.below(3000));
    const uint16_t last = static_cast<uint16_t>(since + rng.below(400));
    u.LastCall.D.set(last);
    // A day has 24 * 60 * 60 * 100 = 8640000 hundredths, so the largest value is 8639999, just
    // before midnight.
    u.LastCall.T.set(static_cast<int32_t>(rng.below(8640000)));
    // Up to 29 days before the last call, which for a new user can fall before the joining date.
    u.LastNewFiles.D.set(static_cast<uint16_t>(last - rng.below(30)));
    u.LastNewFiles.T.set(static_cast<int32_t>(rng.below(8640000)));
    u.ExpireDate.set(rng.percent(70) ? 0 : static_cast<uint16_t>(last + 365));
    u.MemoDate.set(static_cast<uint16_t>(rng.percent(80) ? 0 : last));
    u.UserSince.set(since);
    // The latest value is 26999, below the earliest joining date of 31000, so nobody joins before
    // being born.
    u.BirthDate.set(static_cast<uint16_t>(7000 + rng.below(20000)));
    u.ActiveConf.set(static_cast<uint16_t>(rng.below(40)));
    // At least 1, because it is the bound of the next draw and a bound of 0 would divide by zero.
    // Messages written therefore stay below the number of calls.
    const uint16_t times_on = static_cast<uint16_t>(1 + rng.below(3000));
    u.MsgsWritten.set(static_cast<uint16_t>(rng.below(times_on)));
    u.Uploads.set(static_cast<uint16_t>(rng.below(200)));
    u.Downloads.set(static_cast<uint16_t>(rng.below(2000)));
    u.TimesOn.set(times_on);
    u.TimeLeft.set(static_cast<uint16_t>(rng.below(121)));
    u.UFlags.set(static_cast<int32_t>(rng.next() & 0x0000FFFF));
    u.DailyDL.set(static_cast<int32_t>(rng.below(20)));
    u.DailyDK.set(static_cast<int32_t>(rng.below(4000)));
    u.TotalUK.set(static_cast<int32_t>(rng.below(200000)));
    u.TotalDK.set(static_cast<int32_t>(rng.below(2000000)));
    // Averages 5 to 44 minutes a call, at most 3000 * 44 = 132000, which needs more than 16 bits.
    u.MinutesLogged.set(static_cast<int32_t>(times_on * (5 + rng.below(40))));
    // The subtraction comes after the cast to a signed type, so balances run from -500 to 4499 and
    // some are negative.
    u.SubScriptionBalance.set(static_cast<int32_t>(rng.below(5000)) - 500);
    u.NetMailBalance.set(static_cast<int32_t>(rng.below(1000)));
    u.ReservedByte = 0;
    u.TCPacket = static_cast<uint8_t>(rng.below(2));
    u.TCPacker = static_cast<uint8_t>(rng.below(4));
    // Values with both bytes set, so that a shifted field would show.
    u.TCMaxPerConf.set(static_cast<uint16_t>(0x0100 + rng.below(0x0F00)));
    u.TCMaxPerPacket.set(static_cast<uint16_t>(0x0200 + rng.below(0x1E00)));
    // Runs from 0x4000 to 0x7FFF, so it stays positive even when read as a signed 16-bit value.
    u.TCMaxAttachSize.set(static_cast<uint16_t>(0x4000 + rng.below(0x4000)));
    // The top byte is 01 in every record and the sum stays positive as a signed 32-bit number.
    u.UserConfData.set(static_cast<int32_t>(0x01000000u + rng.below(0x00FFFFFF)));
}

int Usage() {
    std::fputs("usage: genusers OUT N [SEED]\n"
               "       genusers --defs HOME DATADIR\n",
               stderr);
    // The exit code 2 marks a wrong command line, apart from 1 for a failure while working;
    // callers return it straight on.
    return 2;
}

int WriteUsers(const char* out_path, const char* count_text, const char* seed_text) {
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old value would look like a bad
    // count.
    errno = 0;
    const unsigned long long count = std::strtoull(count_text, &end, 10);
    // The whole text must be a number, so 10x is refused. The upper limit keeps the record index
    // within the 32 bits that MakeUser takes.
    if (errno != 0 || *end != '\0' || count > 0xFFFFFFFFull) return Usage();
    // A fixed default, so runs without a seed repeat each other as well.
    uint64_t seed = 1993;
    if (seed_text != nullptr) {
        seed = std::strtoull(seed_text, &end, 10);
        if (*end != '\0') return Usage();
    }

    // Opening empties an existing file, so it comes after the arguments are checked.
    FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) {
        std::perror(out_path);
        return 1;
    }
    Random rng(seed);
    // One block of 256 records is filled again and again, so memory use does not grow with N.
    std::vector<TUserRec> block(256);
    for (unsigned long long done = 0; done < count;) {
        // The last block may be short: 600 users are written as 256, 256 and 88.
        const std::size_t n =
            count - done < block.size() ? static_cast<std::size_t>(count - done) : block.size();
        // The index counts on across blocks, so UserID does not start over with each block.
        for (std::size_t i = 0; i < n; ++i)
            MakeUser(block[i], static_cast<uint32_t>(done + i), rng);
        // Records go out as they lie in memory, so the layout of TUserRec is the file format.
        if (std::fwrite(block.data(), sizeof(TUserRec), n, out) != n) {
            std::perror(out_path);
            std::fclose(out);
            return 1;
        }
        done += n;
    }
    // Buffered data may reach the disk only here, so a full disk can show up as a failed close
    // after every write succeeded.
    if (std::fclose(out) != 0) {
        std::perror(out_path);
        return 1;
    }
    return 0;
}

// The settings record comes from the program itself, so that the demo starts
// from exactly the defaults of a new settings file.
int WriteDefs(const char* home, const char* data_dir) {
    std::string home_dir = home;
    // The file name is appended directly to this path later, so it must end in a slash. The test
    // for empty comes first because back() on an empty string is undefined.
    if (home_dir.empty() || home_dir.back() != '/') home_dir += '/';
    std::string data = data_dir;
    if (data.empty() || data.back() != '/') data += '/';
    // Measured after the slash is added, and an exact fit is refused too, since one byte must
    // remain for the terminating zero.
    if (data.size() >= sizeof(DEFS::AllusersDatPath)) {
        std::fprintf(stderr, "genusers: %s is longer than %zu characters\n", data.c_str(),
                     sizeof(DEFS::AllusersDatPath) - 1);
        return 1;
    }
    // HomeDirectory is shared with the program's own code and must be filled before dos_open_home
    // is given it below.
    if (!BuildPath(HomeDirectory, home_dir, "")) {
        std::fprintf(stderr, "genusers: %s is too long\n", home_dir.c_str());
        return 1;
    }

    // The host's files, clock and memory are put in place before the home directory is opened and
    // the defaults are created.
    Platform p;
    p.files = host_files();
    p.clock = host_clock();
    p.memory = host_memory();
    platform_use(p);
    if (dos_open_home(HomeDirectory) != 0) {
        std::perror(home_dir.c_str());
        return 1;
    }
    // The new record is reached through the global pointer definitions, so both the result and the
    // pointer are checked before it is changed.
    if (CreateDefaultDefsFile() != 0 || definitions == nullptr) {
        std::perror("genusers: defaults");
        return 1;
    }
    // Clearing the whole array leaves nothing of the default path behind a shorter new one, and
    // supplies the terminating zero that the copy does not write.
    std::memset(definitions->AllusersDatPath, 0, sizeof(DEFS::AllusersDatPath));
    std::memcpy(definitions->AllusersDatPath, data.data(), data.size());

    const std::string path = home_dir + "KEMBRILO.DEF";
    FILE* out = std::fopen(path.c_str(), "wb");
    // The tests run from left to right, so nothing is written to a file that did not open, and the
    // close counts as part of a successful write.
    if (out == nullptr || std::fwrite(definitions, sizeof(DEFS), 1, out) != 1 ||
        std::fclose(out) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    // The record is needed only until it is on disk. Resetting the global pointer keeps it from
    // pointing at released memory.
    mem_release(definitions);
    definitions = nullptr;
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    // Checked first because OUT N SEED has the same number of arguments and would otherwise take
    // --defs as the output file.
    if (argc == 4 && std::strcmp(argv[1], "--defs") == 0) return WriteDefs(argv[2], argv[3]);
    if (argc == 3 || argc == 4) return WriteUsers(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
    return Usage();
}
