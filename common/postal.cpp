// The country table and what is read from it.
#include "postal.h"

#include <algorithm>
#include <cstdlib>

namespace {

// A name's search key, as tools/country_table.py makes it, with its country.
struct CountryKey {
    std::string_view key;
    uint16_t country; // index in kCountries
};

#include "country_table.inc"

constexpr std::string_view kReturnAddressSource = "the return address in KEMBRILO.DEF";

// Appends the key part of code point c.
void AppendFolded(std::string& key, char32_t c) {
    if (c < std::size(kFold)) key += kFold[c];
    // Characters beyond the fold are in no name.
    else
        key += '\x01';
}

const Country* FindKey(const std::string& key) {
    if (key.empty()) return nullptr;
    const auto at = std::lower_bound(
        std::begin(kCountryKeys), std::end(kCountryKeys), key,
        [](const CountryKey& a, const std::string& b) { return a.key < std::string_view(b); });
    if (at == std::end(kCountryKeys) || at->key != key) return nullptr;
    return &kCountries[at->country];
}

// The code points of UTF-8 text; a malformed byte stands for itself, which
// no key holds.
template <typename Fn> void ForEachCodePoint(std::string_view utf8, Fn fn) {
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int extra = b < 0x80             ? 0
                          : (b & 0xE0) == 0xC0 ? 1
                          : (b & 0xF0) == 0xE0 ? 2
                          : (b & 0xF8) == 0xF0 ? 3
                                               : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= utf8.size()) {
            fn(static_cast<char32_t>(0xFFFD));
            ++i;
            continue;
        }
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        bool good = true;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
            good = good && (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        if (!good) {
            fn(static_cast<char32_t>(0xFFFD));
            ++i;
            continue;
        }
        fn(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool MatchesForm(std::string_view form, std::string_view text) {
    if (form.size() != text.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char f = form[i], c = text[i];
        const bool ok = f == '9'   ? IsDigit(c)
                        : f == 'A' ? IsLetter(c)
                        : f == 'X' ? IsDigit(c) || IsLetter(c)
                                   : (IsLetter(f) ? (c & ~0x20) == (f & ~0x20) : c == f);
        if (!ok) return false;
    }
    return true;
}

} // namespace

const Country* FindCountry(std::string_view utf8) {
    std::string key;
    ForEachCodePoint(utf8, [&](char32_t c) { AppendFolded(key, c); });
    return FindKey(key);
}

const Country* FindCountryCp437(std::string_view cp437) {
    std::string key;
    for (const char ch : cp437)
        AppendFolded(key, Cp437ToUnicode(static_cast<uint8_t>(ch), Cp437Controls::AsGlyphs));
    return FindKey(key);
}

const Country* CountryByCode(std::string_view alpha2) {
    const auto at =
        std::lower_bound(std::begin(kCountries), std::end(kCountries), alpha2,
                         [](const Country& a, std::string_view b) { return a.alpha2 < b; });
    return at != std::end(kCountries) && at->alpha2 == alpha2 ? &*at : nullptr;
}

const PostalFormat& DefaultPostalFormat() {
    return kPostalFormats[0];
}

bool IsDomestic(const Country& destination, const Country& home) {
    return destination.post == home.post;
}

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string_view ImpliedState(const Country& country) {
    return country.post != country.alpha2 ? country.alpha2 : std::string_view();
}

std::string_view RecordState(const TUserRec& u, const Country& home) {
    const std::string_view state = Trimmed(shown_text(u.State));
    if (!state.empty()) return state;
    const Country* country = RecordCountry(u, home);
    return country != nullptr ? ImpliedState(*country) : std::string_view();
}

bool PostcodeHasForm(const PostalFormat& format, std::string_view postcode) {
    if (format.postcode_forms.empty()) return true;
    std::string_view forms = format.postcode_forms;
    for (;;) {
        const std::size_t bar = forms.find('|');
        if (MatchesForm(forms.substr(0, bar), postcode)) return true;
        if (bar == std::string_view::npos) return false;
        forms.remove_prefix(bar + 1);
    }
}

std::string AddressLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return "";
}

const Country* LocaleTerritory(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    const std::size_t underscore = locale.find('_');
    if (underscore == std::string_view::npos) return nullptr;
    std::string_view territory = locale.substr(underscore + 1);
    territory = territory.substr(0, territory.find_first_of(".@"));
    return territory.size() == 2 ? CountryByCode(territory) : nullptr;
}

HomeCountry DefaultHomeCountry(const DEFS& settings, std::string_view locale) {
    for (std::size_t i = std::size(settings.ReturnAddress); i-- > 0;) {
        const std::string_view line = slot_text(settings.ReturnAddress[i]);
        if (Trimmed(line).empty()) continue;
        if (const Country* c = FindCountryCp437(line)) return {c, HomeSource::kReturnAddress};
        break; // the last line names no country
    }
    if (const Country* c = LocaleTerritory(locale)) return {c, HomeSource::kLocale};
    return {CountryByCode("US"), HomeSource::kDefault};
}

std::string DescribeHomeCountry(const HomeCountry& home) {
    std::string text(home.country->country_line);
    switch (home.source) {
    case HomeSource::kOption: return text + " (--home-country)";
    case HomeSource::kReturnAddress: return text + " (" + std::string(kReturnAddressSource) + ")";
    case HomeSource::kLocale: return text + " (the locale " + AddressLocaleName() + ")";
    case HomeSource::kDefault: return text + " (the default)";
    }
    return text;
}

const Country* RecordCountry(const TUserRec& u, const Country& home) {
    const std::string_view text = shown_text(u.Country);
    if (Trimmed(text).empty()) return &home;
    return FindCountryCp437(text);
}

const PostalFormat& RecordFormat(const TUserRec& u, const Country& home) {
    const Country* c = RecordCountry(u, home);
    return c != nullptr ? *c->format : DefaultPostalFormat();
}

bool PostalAddressComplete(const TUserRec& u, const Country& home) {
    const PostalFormat& format = RecordFormat(u, home);
    const auto given = [](std::string_view text) { return !Trimmed(text).empty(); };
    return given(shown_text(u.UserName)) &&
           (given(shown_text(u.Address1)) || given(shown_text(u.Address2))) &&
           given(shown_text(u.City)) &&
           (format.postcode != Need::kRequired || given(shown_text(u.Zip))) &&
           (format.state != Need::kRequired || given(RecordState(u, home)));
}
