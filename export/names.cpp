// The parts of a user's name as people write them: "JOHN SMITH",
// "SMITH, JOHN", "JOHN SMITH, JR.", "LUDWIG VAN BEETHOVEN".
#include "text.h"

#include <array>

namespace export_text {

namespace {

bool SameLetters(std::string_view word, std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

template <std::size_t N>
bool IsOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
    for (const std::string_view w : words)
        if (SameLetters(word, w)) return true;
    return false;
}

bool IsSuffix(std::string_view word) {
    constexpr std::array<std::string_view, 6> kSuffixes = {"JR", "SR", "II", "III", "IV", "V"};
    if (!word.empty() && word.back() == '.') word.remove_suffix(1);
    return IsOneOf(word, kSuffixes);
}

// The words that belong to the family name that follows them.
bool IsParticle(std::string_view word) {
    constexpr std::array<std::string_view, 16> kParticles = {
        "VAN", "VON", "DE", "DER", "DEN", "DEL", "DELLA", "DA",
        "DI",  "DU",  "LA", "LE",  "DOS", "DAS", "ST",    "ST."};
    return IsOneOf(word, kParticles);
}

bool IsGap(char c) {
    return c == ' ' || c == ',';
}

std::string_view TrimGaps(std::string_view s) {
    while (!s.empty() && IsGap(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsGap(s.back()))
        s.remove_suffix(1);
    return s;
}

// The last word of `s` (words end at spaces and commas).
std::string_view LastWord(std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && !IsGap(s[start - 1]))
        --start;
    return s.substr(start);
}

// Takes a suffix off the end of `s` when a name stands before it.
std::string_view TakeSuffix(std::string_view& s) {
    const std::string_view last = LastWord(s);
    const std::string_view before = TrimGaps(s.substr(0, s.size() - last.size()));
    if (before.empty() || !IsSuffix(last)) return {};
    s = before;
    return last;
}

} // namespace

NameParts SplitName(std::string_view name) {
    NameParts parts;
    name = TrimGaps(name);
    parts.suffix = TakeSuffix(name);
    const std::size_t comma = name.find(',');
    if (comma != std::string_view::npos) {
        // The family name first: "SMITH, JOHN", "SMITH JR, JOHN".
        std::string_view family = TrimGaps(name.substr(0, comma));
        const std::string_view given = TrimGaps(name.substr(comma + 1));
        if (parts.suffix.empty()) parts.suffix = TakeSuffix(family);
        parts.family = family;
        parts.given = given;
        return parts;
    }
    // The last word is the family name, with the particles before it; the
    // first word is always a given name ("DEL SHANNON").
    const std::string_view last = LastWord(name);
    std::size_t family_start = name.size() - last.size();
    for (;;) {
        const std::string_view before = TrimGaps(name.substr(0, family_start));
        const std::string_view word = LastWord(before);
        if (word.size() == before.size() || !IsParticle(word)) break;
        family_start = before.size() - word.size();
    }
    parts.family = name.substr(family_start);
    parts.given = TrimGaps(name.substr(0, family_start));
    return parts;
}

} // namespace export_text
