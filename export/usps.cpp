// The USPS codes and the three-digit ZIP prefixes, from the Postal Service's
// own lists (Publication 28 for the codes, the L002 list of three-digit ZIP
// prefixes for the areas).
#include "usps.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

namespace {

enum class UsArea { State, Territory, Military };

struct UsCode {
    std::string_view code;
    std::string_view names; // the name, then other written forms, '|' between
    UsArea area = UsArea::State;
};

constexpr std::array<UsCode, 62> kUsCodes = {{
    {"AL", "ALABAMA|ALA"},
    {"AK", "ALASKA|ALAS"},
    {"AZ", "ARIZONA|ARIZ"},
    {"AR", "ARKANSAS|ARK"},
    {"CA", "CALIFORNIA|CALIF|CAL"},
    {"CO", "COLORADO|COLO|COL"},
    {"CT", "CONNECTICUT|CONN"},
    {"DE", "DELAWARE|DEL"},
    {"DC", "DISTRICT OF COLUMBIA|WASHINGTON DC"},
    {"FL", "FLORIDA|FLA"},
    {"GA", "GEORGIA"},
    {"HI", "HAWAII"},
    {"ID", "IDAHO|IDA"},
    {"IL", "ILLINOIS|ILL"},
    {"IN", "INDIANA|IND"},
    {"IA", "IOWA"},
    {"KS", "KANSAS|KANS|KAN"},
    {"KY", "KENTUCKY"},
    {"LA", "LOUISIANA"},
    {"ME", "MAINE"},
    {"MD", "MARYLAND"},
    {"MA", "MASSACHUSETTS|MASS"},
    {"MI", "MICHIGAN|MICH"},
    {"MN", "MINNESOTA|MINN"},
    {"MS", "MISSISSIPPI|MISS"},
    {"MO", "MISSOURI"},
    {"MT", "MONTANA|MONT"},
    {"NE", "NEBRASKA|NEBR|NEB"},
    {"NV", "NEVADA|NEV"},
    {"NH", "NEW HAMPSHIRE"},
    {"NJ", "NEW JERSEY"},
    {"NM", "NEW MEXICO|N MEX"},
    {"NY", "NEW YORK"},
    {"NC", "NORTH CAROLINA"},
    {"ND", "NORTH DAKOTA|N DAK"},
    {"OH", "OHIO"},
    {"OK", "OKLAHOMA|OKLA"},
    {"OR", "OREGON|OREG|ORE"},
    {"PA", "PENNSYLVANIA|PENN|PENNA"},
    {"RI", "RHODE ISLAND"},
    {"SC", "SOUTH CAROLINA"},
    {"SD", "SOUTH DAKOTA|S DAK"},
    {"TN", "TENNESSEE|TENN"},
    {"TX", "TEXAS|TEX"},
    {"UT", "UTAH"},
    {"VT", "VERMONT"},
    {"VA", "VIRGINIA"},
    {"WA", "WASHINGTON|WASH"},
    {"WV", "WEST VIRGINIA|W VA"},
    {"WI", "WISCONSIN|WIS|WISC"},
    {"WY", "WYOMING|WYO"},
    // The territories and the freely associated states, which the USPS
    // serves as it serves a state.
    {"PR", "PUERTO RICO", UsArea::Territory},
    {"GU", "GUAM", UsArea::Territory},
    {"VI", "VIRGIN ISLANDS|US VIRGIN ISLANDS|VIRGIN ISLANDS OF THE UNITED STATES",
     UsArea::Territory},
    {"AS", "AMERICAN SAMOA", UsArea::Territory},
    {"MP", "NORTHERN MARIANA ISLANDS", UsArea::Territory},
    {"FM", "FEDERATED STATES OF MICRONESIA|MICRONESIA", UsArea::Territory},
    {"MH", "MARSHALL ISLANDS", UsArea::Territory},
    {"PW", "PALAU", UsArea::Territory},
    // The armed forces' mail.
    {"AA", "ARMED FORCES AMERICAS", UsArea::Military},
    {"AE", "ARMED FORCES EUROPE|ARMED FORCES AFRICA|ARMED FORCES MIDDLE EAST|ARMED FORCES CANADA",
     UsArea::Military},
    {"AP", "ARMED FORCES PACIFIC", UsArea::Military},
}};
static_assert(kUsCodes.size() <= 64, "a UsCodeSet has a bit for each code");

constexpr UsCodeSet CodeBit(std::string_view code) {
    for (std::size_t i = 0; i < kUsCodes.size(); ++i)
        if (kUsCodes[i].code == code) return UsCodeSet{1} << i;
    return 0;
}

// The codes of a space-separated list ("CT NY").
constexpr UsCodeSet CodeBits(std::string_view list) {
    UsCodeSet set = 0;
    for (std::size_t at = 0; at < list.size(); at += 3)
        set |= CodeBit(list.substr(at, 2));
    return set;
}

struct PrefixRange {
    int first, last; // three-digit prefixes, both included
    std::string_view codes;
};

// Each assigned prefix with the code of the area it serves. The gaps are
// prefixes the post has not assigned.
constexpr PrefixRange kPrefixAreas[] = {
    {5, 5, "NY"}, // Holtsville: the IRS's own ZIPs
    {6, 7, "PR"},     {8, 8, "VI"},
    {9, 9, "PR"},     {10, 27, "MA"},
    {28, 29, "RI"},   {30, 38, "NH"},
    {39, 49, "ME"},   {50, 54, "VT"},
    {55, 55, "MA"}, // Andover: the IRS's own ZIPs
    {56, 59, "VT"},   {60, 69, "CT"},
    {70, 89, "NJ"},   {90, 98, "AE"},
    {100, 149, "NY"}, {150, 196, "PA"},
    {197, 199, "DE"}, {200, 200, "DC"},
    {201, 201, "VA"}, // Dulles
    {202, 205, "DC"}, {206, 212, "MD"},
    {214, 219, "MD"}, {220, 246, "VA"},
    {247, 268, "WV"}, {270, 289, "NC"},
    {290, 299, "SC"}, {300, 319, "GA"},
    {320, 339, "FL"}, {340, 340, "AA"},
    {341, 342, "FL"}, {344, 344, "FL"},
    {346, 347, "FL"}, {349, 349, "FL"},
    {350, 352, "AL"}, {354, 369, "AL"},
    {370, 385, "TN"}, {386, 397, "MS"},
    {398, 399, "GA"}, {400, 427, "KY"},
    {430, 459, "OH"}, {460, 479, "IN"},
    {480, 499, "MI"}, {500, 528, "IA"},
    {530, 532, "WI"}, {534, 535, "WI"},
    {537, 549, "WI"}, {550, 551, "MN"},
    {553, 567, "MN"}, {569, 569, "DC"}, // the Postal Service's own ZIPs in Washington
    {570, 577, "SD"}, {580, 588, "ND"},
    {590, 599, "MT"}, {600, 629, "IL"},
    {630, 631, "MO"}, {633, 658, "MO"},
    {660, 662, "KS"}, {664, 679, "KS"},
    {680, 693, "NE"}, {700, 701, "LA"},
    {703, 708, "LA"}, {710, 714, "LA"},
    {716, 729, "AR"}, {730, 731, "OK"},
    {733, 733, "TX"}, // Austin: the IRS's own ZIPs
    {734, 749, "OK"}, {750, 799, "TX"},
    {800, 816, "CO"}, {820, 831, "WY"},
    {832, 838, "ID"}, {840, 847, "UT"},
    {850, 853, "AZ"}, {855, 857, "AZ"},
    {859, 860, "AZ"}, {863, 865, "AZ"},
    {870, 884, "NM"}, {885, 885, "TX"}, // El Paso
    {889, 891, "NV"}, {893, 895, "NV"},
    {897, 898, "NV"}, {900, 908, "CA"},
    {910, 928, "CA"}, {930, 961, "CA"},
    {962, 966, "AP"}, {967, 967, "HI AS"}, // American Samoa is 96799
    {968, 968, "HI"}, {969, 969, "GU MP PW FM MH"},
    {970, 979, "OR"}, {980, 986, "WA"},
    {988, 994, "WA"}, {995, 999, "AK"},
};

// ZIPs whose area crosses a state line: the prefix also serves these codes.
constexpr PrefixRange kPrefixesAcrossALine[] = {
    {63, 63, "NY"},      // Fishers Island NY 06390
    {422, 422, "TN"},    // Fort Campbell 42223
    {592, 592, "ND"},    // Fairview 59221
    {717, 717, "LA"},    // Junction City 71749
    {739, 739, "TX"},    // Texhoma 73949 and 73960
    {821, 821, "ID MT"}, // Yellowstone National Park 82190
    {831, 831, "ID"},    // Freedom 83120
    {834, 834, "WY"},    // Alta WY 83414
    {845, 845, "AZ"},    // Monument Valley 84536
    {865, 865, "NM UT"}, // Teec Nos Pos 86514
    {873, 873, "AZ"},    // Navajo 87328
    {894, 894, "CA"},    // Verdi 89439
    {976, 976, "CA"},    // New Pine Creek 97635
    {979, 979, "ID"},    // Jordan Valley 97910
    {993, 993, "OR"},    // Walla Walla 99362
};

// Every code a row names is one of kUsCodes.
constexpr bool NamesKnownCodes(std::span<const PrefixRange> ranges) {
    for (const PrefixRange& r : ranges)
        if (std::popcount(CodeBits(r.codes)) != static_cast<int>(r.codes.size() + 1) / 3)
            return false;
    return true;
}
static_assert(NamesKnownCodes(kPrefixAreas) && NamesKnownCodes(kPrefixesAcrossALine));

constexpr std::array<UsCodeSet, 1000> MakePrefixTable() {
    std::array<UsCodeSet, 1000> table{};
    const auto add = [&table](std::span<const PrefixRange> ranges) {
        for (const PrefixRange& r : ranges)
            for (int prefix = r.first; prefix <= r.last; ++prefix)
                table[static_cast<std::size_t>(prefix)] |= CodeBits(r.codes);
    };
    add(kPrefixAreas);
    add(kPrefixesAcrossALine);
    return table;
}
constexpr std::array<UsCodeSet, 1000> kPrefixCodes = MakePrefixTable();

constexpr char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether two texts are equal with case, dots and spaces ignored.
constexpr bool SameLetters(std::string_view a, std::string_view b) {
    const auto skip = [](std::string_view t, std::size_t i) {
        while (i < t.size() && (t[i] == '.' || t[i] == ' '))
            ++i;
        return i;
    };
    std::size_t i = skip(a, 0), j = skip(b, 0);
    while (i < a.size() && j < b.size()) {
        if (Upper(a[i]) != Upper(b[j])) return false;
        i = skip(a, i + 1);
        j = skip(b, j + 1);
    }
    return i == a.size() && j == b.size();
}

} // namespace

std::string_view UsStateCode(std::string_view text) {
    for (const UsCode& c : kUsCodes) {
        if (SameLetters(text, c.code)) return c.code;
        for (std::size_t at = 0; at <= c.names.size();) {
            const std::size_t end = std::min(c.names.find('|', at), c.names.size());
            if (SameLetters(text, c.names.substr(at, end - at))) return c.code;
            at = end + 1;
        }
    }
    return {};
}

UsCodeSet UsZipPrefixCodes(int prefix) {
    return prefix >= 0 && prefix < 1000 ? kPrefixCodes[static_cast<std::size_t>(prefix)] : 0;
}

bool UsCodeSetHas(UsCodeSet set, std::string_view code) {
    return (set & CodeBit(code)) != 0;
}

std::string UsCodeSetText(UsCodeSet set) {
    std::string text;
    const int count = std::popcount(set);
    int written = 0;
    for (std::size_t i = 0; i < kUsCodes.size(); ++i) {
        if ((set >> i & 1) == 0) continue;
        if (written > 0) text += written == count - 1 ? " or " : ", ";
        text += kUsCodes[i].code;
        ++written;
    }
    return text;
}

namespace {

const UsCode* FindCode(std::string_view code) {
    for (const UsCode& c : kUsCodes)
        if (c.code == code) return &c;
    return nullptr;
}

} // namespace

bool IsUsMilitaryCode(std::string_view code) {
    const UsCode* c = FindCode(code);
    return c != nullptr && c->area == UsArea::Military;
}

bool IsUsMilitaryCity(std::string_view city) {
    return SameLetters(city, "APO") || SameLetters(city, "FPO") || SameLetters(city, "DPO");
}
