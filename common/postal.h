// The countries an address can be for and how each one's post reads it: the
// ISO 3166-1 countries (from iso-codes, at build time) with the postal
// conventions of common/countries.txt, the recognition of a record's Country
// text, the home country a run writes its domestic mail for, and whether a
// record's address is one its country's post can deliver.
#pragma once

#include "records.h"

#include <cstdint>
#include <string>
#include <string_view>

// Whether a country's addresses carry a postcode, or a state (province,
// region, prefecture).
enum class Need : uint8_t { kNone, kOptional, kRequired };

// How one country's post reads the locality of an address.
struct PostalFormat {
    std::string_view code; // the country's alpha-2 code; "*" for the default
    // The locality lines: %C the city, %S the state, %Z the postcode, %n a new
    // line; the text between two fields stands only when both are there.
    std::string_view locality;
    Need postcode;
    Need state;
    // The postcode's forms, separated by '|': 9 a digit, A a letter (either
    // case), X a letter or digit, any other character itself. Empty: any
    // text is a postcode.
    std::string_view postcode_forms;
};

struct Country {
    std::string_view alpha2, alpha3; // "DE", "DEU"
    std::string_view name;           // the English short name, UTF-8: "Germany"
    std::string_view country_line;   // the name as mail from abroad ends: "GERMANY"
    const PostalFormat* format;      // never null: the country's row or the default
    // The country whose post carries its mail as domestic mail: itself, or
    // "US" for Puerto Rico, Guam, the US Virgin Islands and the like.
    std::string_view post;
};

// Whether mail from `home` to `destination` is domestic mail, without a
// country line: the same country, or both in one post's domestic system.
bool IsDomestic(const Country& destination, const Country& home);

// The state an address in `country` stands for when its State is empty:
// the alpha-2 code of a country in another's post ("PR" for Puerto Rico),
// else "".
std::string_view ImpliedState(const Country& country);

// The state of a record's address: its State field, blanks around it left
// out, or the state its country implies (Country "Puerto Rico": "PR").
std::string_view RecordState(const TUserRec& u, const Country& home);

// The country named by `text`: an alpha-2 or alpha-3 code, the English name
// (short, common or official), a name in the country's own languages, or an
// alias ("UK", "Great Britain", "U.S.A.", "Holland"). Case, accents, dots,
// spaces and every other character but letters and digits are ignored.
// nullptr when the text names no country (empty text included). The first
// reads UTF-8, the second code page 437 (a record's or the settings' bytes).
const Country* FindCountry(std::string_view utf8);
const Country* FindCountryCp437(std::string_view cp437);

// The country of an alpha-2 code, exactly ("DE"); nullptr for none.
const Country* CountryByCode(std::string_view alpha2);

// The default row, for a Country text that names no country.
const PostalFormat& DefaultPostalFormat();

// Whether `postcode` has one of the format's forms (a format without forms
// takes any text). Leading and trailing blanks are not ignored.
bool PostcodeHasForm(const PostalFormat& format, std::string_view postcode);

// === The home country ===
// Where the home country of a run came from.
enum class HomeSource { kOption, kReturnAddress, kLocale, kDefault };

struct HomeCountry {
    const Country* country; // never null
    HomeSource source;
};

// The name of the locale in force for addresses: the first of the
// environment's LC_ALL, LC_ADDRESS and LANG that is set and not empty, else
// "".
std::string AddressLocaleName();

// The territory of a locale name as a country ("de_DE.UTF-8" -> Germany),
// nullptr for a name without one ("C", "POSIX", "C.UTF-8", "").
const Country* LocaleTerritory(std::string_view locale);

// The home country when none is named on the command line: the country the
// last non-empty line of the settings' return address names, else the
// locale's territory, else the United States.
HomeCountry DefaultHomeCountry(const DEFS& settings, std::string_view locale);

// How `home` came to be, for --help: "GERMANY (--home-country)",
// "UNITED STATES (the return address in KEMBRILO.DEF)", ...
std::string DescribeHomeCountry(const HomeCountry& home);

// === A record's address ===
// A field's text without the blanks around it.
std::string_view Trimmed(std::string_view text);

// The country a record's mail goes to: its Country text recognised, the home
// country when the text is empty, nullptr when the text names no country
// (its format is then the default one).
const Country* RecordCountry(const TUserRec& u, const Country& home);

// The postal format a record's address is read by (its country's, or the
// default for an unrecognised Country text).
const PostalFormat& RecordFormat(const TUserRec& u, const Country& home);

// True when the destination's post can deliver the address: a name, a first
// address line, a city, a postcode where the country requires one, a state
// where it requires one. A foreign address whose country has no states is
// complete without one.
bool PostalAddressComplete(const TUserRec& u, const Country& home);
