// The country table: what a Country text is taken for, the postcode forms,
// the home country and when an address is complete.
#include "address_block.h"
#include "harness.h"
#include "postal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// A text finds its country whatever its case, dots or extra blanks, and by code, English name or
// local name, with or without the accent. The match must still cover the whole name: "Deutschlan"
// is one letter short of "Deutschland" and has to find nothing.
TEST(Countries, TextsNameTheirCountries) {
    const struct {
        std::string_view text;
        std::string_view alpha2; // "" for none
    } cases[] = {
        {"USA", "US"},
        {"U.S.A.", "US"},
        {"us", "US"},
        {"United States of America", "US"},
        {"  united   states ", "US"},
        {"America", "US"},
        {"Deutschland", "DE"},
        {"DEU", "DE"},
        {"de", "DE"},
        {"Germany", "DE"},
        {"UK", "GB"},
        {"Great Britain", "GB"},
        {"United Kingdom", "GB"},
        {"\xC3\x96sterreich", "AT"}, // Österreich
        {"Osterreich", "AT"},
        {"Espa\xC3\xB1"
         "a",
         "ES"}, // España
        {"Suisse", "CH"},
        {"Svizzera", "CH"},
        {"Nederland", "NL"},
        {"Holland", "NL"},
        {"Sverige", "SE"},
        {"Norge", "NO"},
        {"Suomi", "FI"},
        {"Polska", "PL"},
        {"Belgique", "BE"},
        {"Brasil", "BR"},
        {"M\xC3\xA9xico", "MX"},
        {"South Korea", "KR"},
        {"C\xC3\xB4te d'Ivoire", "CI"},
        {"", ""},
        {"...", ""},
        {"Atlantis", ""},
        {"Deutschlan", ""},
    };
    for (const auto& c : cases) {
        // Null means that the text names no country, as for an empty text or one of dots alone.
        const Country* found = FindCountry(c.text);
        // A null result becomes an empty view, which equals the "" of the table. This keeps null
        // from being dereferenced, so a missed lookup fails its own row and the loop goes on.
        EXPECT_EQ(found == nullptr ? std::string_view() : found->alpha2, c.alpha2) << c.text;
    }
}

TEST(Countries, RecordBytesAreCodePage437) {
    // 0x99 is Ö, 0xA4 ñ, 0x81 ü in code page 437.
    EXPECT_EQ(FindCountryCp437("\x99sterreich")->alpha2, "AT");
    // The literal is split because a hex escape takes in every hex digit that follows: with "a"
    // directly after it, \xA4 would be read as \xA4a, too large for a char. The other strings need
    // no split, since "s" and "r" are not hex digits.
    EXPECT_EQ(FindCountryCp437("Espa\xA4"
                               "a")
                  ->alpha2,
              "ES");
    EXPECT_EQ(FindCountryCp437("T\x81rkiye")->alpha2, "TR");
    // 0xDB is the solid block in code page 437, so this text holds no letter to match.
    EXPECT_EQ(FindCountryCp437("\xDB\xDB"), nullptr);
}

TEST(Countries, NamesAndCountryLines) {
    const Country* de = CountryByCode("DE");
    // ASSERT rather than EXPECT: the lines below read through the pointer, so the test has to end
    // here if it is null.
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->alpha3, "DEU");
    EXPECT_EQ(de->name, "Germany");
    EXPECT_EQ(de->country_line, "GERMANY");
    EXPECT_EQ(CountryByCode("GB")->country_line, "UNITED KINGDOM");
    // The country line is in capitals beyond ASCII too: C3 94 is the UTF-8 form of the capital Ô,
    // where the small ô is C3 B4.
    EXPECT_EQ(CountryByCode("CI")->country_line, "C\xC3\x94TE D'IVOIRE");
    EXPECT_EQ(CountryByCode("ZZ"), nullptr);
    // The lookup by code is exact. FindCountry takes "de" for Germany, but CountryByCode wants the
    // capitals.
    EXPECT_EQ(CountryByCode("de"), nullptr);
    // A country without a row of its own is read by the default one, or by
    // that of the post that carries its mail.
    EXPECT_EQ(CountryByCode("KE")->format, &DefaultPostalFormat());
    EXPECT_EQ(CountryByCode("DE")->format->code, "DE");
    EXPECT_EQ(CountryByCode("GU")->format->code, "US");
    // Domestic means carried by the same post, not only the same country: Guam and Puerto Rico
    // count as domestic with the US, and the pairs are tried with the US on either side. A shared
    // border is not enough, as Canada shows.
    EXPECT_TRUE(IsDomestic(*CountryByCode("GU"), *CountryByCode("US")));
    EXPECT_TRUE(IsDomestic(*CountryByCode("US"), *CountryByCode("PR")));
    EXPECT_TRUE(IsDomestic(*CountryByCode("DE"), *CountryByCode("DE")));
    EXPECT_FALSE(IsDomestic(*CountryByCode("CA"), *CountryByCode("US")));
    EXPECT_FALSE(IsDomestic(*CountryByCode("PR"), *CountryByCode("DE")));
}

// Only the form is checked, not whether the postcode exists. Small letters pass and the space may
// be missing, as in "k1m 1m4" and "K1M1M4", but the hyphen of a Polish code is required. A US code
// has five digits, or five, a hyphen and four more: nine digits run together fail. Kenya has the
// default format, which takes "anything".
TEST(Countries, PostcodeForms) {
    const struct {
        std::string_view country, postcode;
        bool good;
    } cases[] = {
        {"US", "02134", true},    {"US", "80909-7512", true}, {"US", "0213", false},
        {"US", "02134-", false},  {"US", "021345678", false}, {"CA", "K1M 1M4", true},
        {"CA", "k1m 1m4", true},  {"CA", "K1M1M4", true},     {"CA", "1K1 M1M", false},
        {"GB", "SW1A 1AA", true}, {"GB", "M1 1AE", true},     {"GB", "B33 8TH", true},
        {"GB", "CR2 6XH", true},  {"GB", "DN55 1PT", true},   {"GB", "W1A 0AX", true},
        {"GB", "SW1A1AA", true},  {"GB", "SW1A 1A", false},   {"GB", "12345", false},
        {"DE", "40212", true},    {"DE", "4021", false},      {"FR", "75008", true},
        {"NL", "1234 AB", true},  {"NL", "1234AB", true},     {"NL", "1234 A", false},
        {"SE", "113 51", true},   {"PL", "00-950", true},     {"PL", "00950", false},
        {"JP", "100-0001", true}, {"BR", "01310-200", true},  {"IE", "D02 X285", true},
        {"IE", "D6W XY12", true}, {"AT", "1010", true},       {"IN", "110001", true},
        {"KE", "anything", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PostcodeHasForm(*CountryByCode(c.country)->format, c.postcode), c.good)
            << c.country << " " << c.postcode;
}

TEST(Countries, LocaleTerritories) {
    EXPECT_EQ(LocaleTerritory("de_DE.UTF-8")->alpha2, "DE");
    EXPECT_EQ(LocaleTerritory("en_GB")->alpha2, "GB");
    // An @ modifier ends the territory just as the dot of a character set does.
    EXPECT_EQ(LocaleTerritory("sr_RS@latin")->alpha2, "RS");
    EXPECT_EQ(LocaleTerritory("C.UTF-8"), nullptr);
    EXPECT_EQ(LocaleTerritory("POSIX"), nullptr);
    EXPECT_EQ(LocaleTerritory(""), nullptr);
    // Well formed, but XX is no country of the table, so the result is null and not a made-up
    // entry.
    EXPECT_EQ(LocaleTerritory("en_XX.UTF-8"), nullptr);
}

// The return address comes first, then the locale, then the US. The first row shows the order:
// "USA" in the address wins over a German locale. A locale without a territory, such as C.UTF-8,
// is passed over like an empty one.
TEST(Countries, HomeCountryFromReturnAddressLocaleOrDefault) {
    DEFS settings{};
    const struct {
        std::array<std::string_view, 5> return_address;
        std::string_view locale;
        std::string_view alpha2;
        HomeSource source;
    } cases[] = {
        {{"BOARD", "1 MAIN ST", "BOSTON MA 02134", "USA", ""},
         "de_DE.UTF-8",
         "US",
         HomeSource::kReturnAddress},
        {{"BOARD", "KOENIGSALLEE 1", "40212 DUESSELDORF", "Deutschland", ""},
         "",
         "DE",
         HomeSource::kReturnAddress},
        // The last line that is not empty names no country: the locale's.
        {{"BOARD", "USA", "BOSTON MA 02134", "", ""}, "fr_FR.UTF-8", "FR", HomeSource::kLocale},
        {{"", "", "", "", ""}, "en_CA.UTF-8", "CA", HomeSource::kLocale},
        {{"", "", "", "", ""}, "C.UTF-8", "US", HomeSource::kDefault},
        {{"", "", "", "", ""}, "", "US", HomeSource::kDefault},
    };
    for (const auto& c : cases) {
        // All five slots are written for each row, the empty ones too, because the rows share one
        // settings record and a line left from the row before could name a country.
        for (std::size_t i = 0; i < 5; ++i)
            SetSlot(settings.ReturnAddress[i], c.return_address[i]);
        const HomeCountry home = DefaultHomeCountry(settings, c.locale);
        EXPECT_EQ(home.country->alpha2, c.alpha2) << c.locale;
        EXPECT_EQ(home.source, c.source) << c.locale;
    }
}

// A variable that is set but empty counts as not set: in the second row LC_ALL is "" and
// LC_ADDRESS decides.
TEST(Countries, AddressLocaleIsTheFirstSetOfLcAllLcAddressLang) {
    const struct {
        const char *lc_all, *lc_address, *lang;
        std::string_view locale;
    } cases[] = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"},
        {"", "fr_FR.UTF-8", "en_US.UTF-8", "fr_FR.UTF-8"},
        {nullptr, nullptr, "en_GB.UTF-8", "en_GB.UTF-8"},
        {nullptr, nullptr, nullptr, ""},
    };
    // The values are copied, since the pointers from getenv may not outlive the setenv calls
    // below. An empty optional records a variable that was not set, as distinct from one set to
    // "".
    std::array<std::optional<std::string>, 3> saved;
    const char* names[] = {"LC_ALL", "LC_ADDRESS", "LANG"};
    for (std::size_t i = 0; i < 3; ++i)
        if (const char* value = std::getenv(names[i])) saved[i] = value;
    // Null removes the variable, while "" leaves it set and empty, so the table can tell the two
    // cases apart. The last argument of setenv makes it replace a value already there.
    const auto set = [](const char* name, const char* value) {
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    };
    for (const auto& c : cases) {
        set("LC_ALL", c.lc_all);
        set("LC_ADDRESS", c.lc_address);
        set("LANG", c.lang);
        EXPECT_EQ(AddressLocaleName(), c.locale);
    }
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // row's settings. Variables that were not set before are removed again.
    for (std::size_t i = 0; i < 3; ++i)
        set(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

// Which fields are needed depends on the destination's format: the US and Canada want a state,
// Germany a postcode but no state, Ireland and Kenya neither. A country that is not in the table,
// such as Atlantis, does not make an address incomplete.
TEST(Countries, CompleteAddressesByTheirCountrysFormat) {
    const struct {
        std::string_view name, street, city, state, zip, country;
        std::string_view home;
        bool complete;
    } cases[] = {
        {"ROBERT KING", "1 MAIN ST", "BOSTON", "MA", "02134", "", "US", true},
        {"", "1 MAIN ST", "BOSTON", "MA", "02134", "", "US", false},
        {"ROBERT KING", "1 MAIN ST", "BOSTON", "", "02134", "", "US", false},
        {"ROBERT KING", "1 MAIN ST", "BOSTON", "MA", "", "USA", "US", false},
        {"HANS MEIER", "KOENIGSALLEE 1", "DUESSELDORF", "", "40212", "Germany", "US", true},
        {"HANS MEIER", "KOENIGSALLEE 1", "DUESSELDORF", "", "", "Germany", "US", false},
        // An empty Country is the home country, whose rules then apply.
        {"HANS MEIER", "KOENIGSALLEE 1", "DUESSELDORF", "", "40212", "", "US", false},
        {"HANS MEIER", "KOENIGSALLEE 1", "DUESSELDORF", "", "40212", "", "DE", true},
        {"JOHN SMITH", "10 DOWNING ST", "LONDON", "", "SW1A 2AA", "UK", "US", true},
        {"SEAN MURPHY", "1 MAIN RD", "DUBLIN", "", "", "Ireland", "US", true},
        {"JEAN TREMBLAY", "24 SUSSEX DR", "OTTAWA", "", "K1M 1M4", "Canada", "US", false},
        {"JEAN TREMBLAY", "", "OTTAWA", "ON", "K1M 1M4", "Canada", "US", false},
        {"MARIE DUBOIS", "1 RUE X", "", "", "75008", "France", "US", false},
        {"JOMO KENYATTA", "1 MAIN RD", "NAIROBI", "", "", "Kenya", "US", true},
        {"OLAF", "1 MAIN RD", "NOWHERE", "", "", "Atlantis", "US", true},
        // Puerto Rico's state is Puerto Rico.
        {"ANA RIVERA", "1 CALLE SOL", "SAN JUAN", "", "00901", "Puerto Rico", "US", true},
        {"ANA RIVERA", "1 CALLE SOL", "SAN JUAN", "", "", "Puerto Rico", "US", false},
    };
    for (const auto& c : cases) {
        // The company, the title and the field between street and city stay empty in all rows, so
        // none of them is needed for a complete address.
        const TUserRec u =
            MakeUser({std::string(c.name), "", "", std::string(c.street), "", std::string(c.city),
                      std::string(c.state), std::string(c.zip), std::string(c.country)});
        EXPECT_EQ(PostalAddressComplete(u, *CountryByCode(c.home)), c.complete)
            << c.name << ", " << c.city << " " << c.country << " from " << c.home;
    }
}

// The lines of a block before they are laid out: the fields a format leaves
// out, the separators of missing fields, the capitals.
TEST(AddresseeLines, MissingFieldsTakeTheirSeparatorsWithThem) {
    // The full US line is "BOSTON MA  02134". Without the state its single space goes too and the
    // two before the postcode stay; without the city the line starts at "MA". Fields are trimmed,
    // a blank one gives no line, and ß becomes SS in capitals. The German format leaves out the
    // state "NRW". The country line appears only for mail leaving the home country's post, and an
    // unknown country is printed as it was typed, in capitals.
    const struct {
        Person person;
        std::string_view home;
        std::vector<std::string> lines;
    } cases[] = {
        {{"ANNA LEE", "", "", "1 ELM ST", "", "Boston", "", "02134", ""},
         "US",
         {"ANNA LEE", "1 ELM ST", "BOSTON  02134"}},
        {{"ANNA LEE", "", "", "1 ELM ST", "", "", "MA", "02134", ""},
         "US",
         {"ANNA LEE", "1 ELM ST", "MA  02134"}},
        {{"TARO YAMADA", "", "", "1-1 CHIYODA", "", "Chiyoda-ku", "", "100-0001", "Japan"},
         "US",
         {"TARO YAMADA", "1-1 CHIYODA", "CHIYODA-KU", "100-0001", "JAPAN"}},
        {{"", "", "DR", "1 MAIN RD", "",
          "Stra\xE1"
          "burg",
          "", "77694", "DE"},
         "DE",
         {"DR", "1 MAIN RD", "77694 STRASSBURG"}},
        {{"  OLAF  ", " ", "", "  1 ROAD", "", " Atlantis City ", "", "", " atlantis "},
         "DE",
         {"OLAF", "1 ROAD", "ATLANTIS CITY", "ATLANTIS"}},
        {{"HANS MEIER", "", "", "KOENIGSALLEE 1", "", "Duesseldorf", "NRW", "40212", ""},
         "DE",
         {"HANS MEIER", "KOENIGSALLEE 1", "40212 DUESSELDORF"}},
        // The US post carries Puerto Rico's mail as its own.
        {{"ANA RIVERA", "", "", "1 CALLE SOL", "", "San Juan", "PR", "00901", "Puerto Rico"},
         "US",
         {"ANA RIVERA", "1 CALLE SOL", "SAN JUAN PR  00901"}},
        {{"ANA RIVERA", "", "", "1 CALLE SOL", "", "San Juan", "", "00901", "Puerto Rico"},
         "DE",
         {"ANA RIVERA", "1 CALLE SOL", "SAN JUAN PR  00901", "PUERTO RICO"}},
        {{"ROBERT KING", "", "", "1 MAIN ST", "", "Boston", "MA", "02134", "USA"},
         "PR",
         {"ROBERT KING", "1 MAIN ST", "BOSTON MA  02134"}},
    };
    for (const auto& c : cases) {
        std::vector<PdfLine> lines;
        AddresseePdfLines(MakeUser(c.person), *CountryByCode(c.home), lines);
        std::vector<std::string> texts;
        // Only the texts are compared here; the cut ranges and drop ranks have the next test to
        // themselves.
        for (const PdfLine& line : lines)
            texts.push_back(line.text);
        EXPECT_EQ(texts, c.lines) << c.person.name;
    }
}

// What a line may lose: the title before the name, the city of its line, a
// street; never the postcode, the state or the country line.
TEST(AddresseeLines, OnlyTheCityTheStreetsTheNameAndTheCompanyMayBeCut) {
    std::vector<PdfLine> lines;
    // Canada from a US home gives all five lines: title with name, company, street, city line and
    // country.
    AddresseePdfLines(
        MakeUser({"ROBERT KING", "ACME", "DR", "1 MAIN ST", "", "OTTAWA", "ON", "K1M 1M4", "CA"}),
        *CountryByCode("US"), lines);
    ASSERT_EQ(lines.size(), 5u);
    const auto cuttable = [](const PdfLine& line) {
        // cut_end may lie beyond the text, which then means up to its end. A range that is empty
        // after this limit gives "", and testing it first keeps the unsigned subtraction from
        // wrapping around.
        const std::size_t end = std::min(line.cut_end, line.text.size());
        return line.cut_begin < end ? line.text.substr(line.cut_begin, end - line.cut_begin)
                                    : std::string();
    };
    // optional_head counts the leading characters that can go, with the space after the title
    // among them: 3 for "DR ". The cut range starts behind it, so the name can be shortened
    // whether or not the title stays.
    EXPECT_EQ(lines[0].text.substr(0, lines[0].optional_head), "DR ");
    EXPECT_EQ(cuttable(lines[0]), "ROBERT KING");
    EXPECT_EQ(cuttable(lines[1]), "ACME");
    EXPECT_GT(lines[1].drop_rank, 0);
    EXPECT_EQ(cuttable(lines[2]), "1 MAIN ST");
    EXPECT_EQ(lines[3].text, "OTTAWA ON  K1M 1M4");
    // The range covers the first 6 of the line's characters, so the state and the postcode behind
    // the city stay whole.
    EXPECT_EQ(cuttable(lines[3]), "OTTAWA");
    EXPECT_EQ(lines[4].text, "CANADA");
    EXPECT_EQ(cuttable(lines[4]), "");
    // Street, city line and country line have rank 0, in contrast to the company line above.
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].drop_rank, 0) << lines[i].text;
}

} // namespace
