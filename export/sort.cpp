#include "sort.h"
#include "text.h"

#include <algorithm>

namespace {

using export_text::SplitName;
using export_text::TrimSpaces;

uint8_t FoldCase(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Copies text into key[at..at+size), case folded, padded with zero bytes so
// that a shorter text sorts before a longer one that starts with it.
void PutKeyText(SortKey& key, std::size_t at, std::size_t size, std::string_view text) {
    for (std::size_t i = 0; i < size; ++i)
        key.bytes[at + i] = i < text.size() ? FoldCase(static_cast<uint8_t>(text[i])) : 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Bulk-mail order: ZIPs that begin with five digits first, by those digits,
// then by the ZIP+4 digits (none before any), then by name; then the other
// ZIPs by their text; then the empty ones; the name last throughout.
} // namespace

SortKey ZipKey(const TUserRec& u, uint32_t record) {
    SortKey key{};
    key.record = record;
    const std::string_view zip = TrimSpaces(shown_text(u.Zip));
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    const bool five = zip.size() >= 5 && std::all_of(zip.begin(), zip.begin() + 5, IsDigit);
    if (five) {
        key.bytes[0] = 0;
        PutKeyText(key, 1, 5, zip.substr(0, 5));
        std::string_view rest = zip.substr(5);
        if (!rest.empty() && (rest[0] == '-' || rest[0] == ' ')) rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 4 && IsDigit(rest[digits]))
            ++digits;
        PutKeyText(key, 6, 4, rest.substr(0, digits));
    } else {
        key.bytes[0] = zip.empty() ? 2 : 1;
        PutKeyText(key, 1, 10, zip);
    }
    PutKeyText(key, 11, 25, name);
    return key;
}

// By the last word of the name, then the whole name, ignoring letter case.
SortKey NameKey(const TUserRec& u, uint32_t record) {
    SortKey key{};
    key.record = record;
    std::string_view given, family;
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    SplitName(name, given, family);
    PutKeyText(key, 0, 25, family);
    PutKeyText(key, 25, 25, name);
    return key;
}

void SortKeys(std::vector<SortKey>& keys) {
    // Equal keys keep the file's order through the record number, so the
    // sort needs no buffer of its own.
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        return a.bytes != b.bytes ? a.bytes < b.bytes : a.record < b.record;
    });
}
