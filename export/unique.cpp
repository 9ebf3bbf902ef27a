/*
 * Tells whether a record's household or person has come up before. FirstSeen reduces the address,
 * the ZIP and, for Person, the name to comparison texts and joins them into one key. Only two
 * hashes of that key stay in seen_, so the first record of a group is let through and later ones
 * are counted out.
 */
#include "unique.h"

#include <algorithm>
#include <functional>

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Letters and digits of ASCII, and every character of code page 437 from
// 0x80 on (the accented letters among them), count; the rest of ASCII is
// punctuation or space.
bool Counts(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(static_cast<char>(c)) ||
           c >= 0x80;
}

uint64_t Fnv1a(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

} // namespace

std::string UniqueCompareText(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t') {
            // The space is only noted here and written before the next counted character, so
            // neither end gets one: " 12  Main St. " becomes "12 MAIN ST".
            space = !out.empty();
            continue;
        }
        if (!Counts(c)) continue;
        if (space) out += ' ';
        space = false;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
    return out;
}

std::string UniqueCompareZip(std::string_view zip) {
    const std::string text = UniqueCompareText(zip);
    // The hyphen is already gone here: "12345-6789" arrives as "123456789" and gives "12345".
    if (text.size() >= 5 && std::all_of(text.begin(), text.begin() + 5, IsDigit))
        return text.substr(0, 5);
    return text;
}

bool UniqueFilter::FirstSeen(const TUserRec& u) {
    if (mode_ == ExportUnique::None) return true;
    const std::string address = UniqueCompareText(shown_text(u.Address1));
    if (address.empty()) return true;
    key_ = address;
    // UniqueCompareText drops zero bytes, so this separator cannot occur inside a part and
    // different splits cannot build the same key.
    key_ += '\0';
    key_ += UniqueCompareZip(shown_text(u.Zip));
    if (mode_ == ExportUnique::Person) {
        key_ += '\0';
        key_ += UniqueCompareText(shown_text(u.UserName));
    }
    const Digest d{std::hash<std::string_view>()(key_), Fnv1a(key_)};
    if (seen_.insert(d).second) return true;
    ++left_out_;
    return false;
}
