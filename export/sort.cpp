#include "sort.h"
#include "text.h"

#include <algorithm>
#include <cstring>

namespace {

using export_text::NameParts;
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

SortKey ZipKey(const TUserRec& u, uint64_t record) {
    SortKey key{};
    key.record = record;
    key.digest = RecordDigest(u);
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

// By family name, then given names, then the whole name, ignoring letter
// case: the three texts one after the other, each ended by a zero byte, so
// that a shorter text sorts before a longer one that starts with it. Family
// and given names are separate pieces of the name, so with their two ends
// and the whole name they take at most 25 + 2 + 25 bytes.
SortKey NameKey(const TUserRec& u, uint64_t record) {
    SortKey key{};
    key.record = record;
    key.digest = RecordDigest(u);
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    const NameParts parts = SplitName(name);
    std::size_t at = 0;
    for (const std::string_view text : {parts.family, parts.given, name}) {
        const std::size_t size = std::min(text.size(), key.bytes.size() - at);
        PutKeyText(key, at, size, text);
        at = std::min(at + size + 1, key.bytes.size());
    }
    return key;
}

uint64_t RecordDigest(const TUserRec& u) {
    // Eight bytes at a time, each word mixed in by a multiply; the last word
    // overlaps the one before it.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&u);
    constexpr std::size_t kSize = sizeof(TUserRec);
    uint64_t h = 0x9E3779B97F4A7C15u;
    auto mix = [&](std::size_t at) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDu;
        h ^= h >> 32;
    };
    for (std::size_t at = 0; at + 8 <= kSize; at += 8)
        mix(at);
    mix(kSize - 8);
    return h;
}

SortKeys::~SortKeys() {
    mem_release(keys_);
}

bool SortKeys::Add(const SortKey& key) {
    if (size_ == capacity_) {
        constexpr std::size_t kMaxKeys = SIZE_MAX / sizeof(SortKey);
        const std::size_t grown = capacity_ == 0 ? 4096 : std::min(2 * capacity_, kMaxKeys);
        if (grown == capacity_) return false;
        auto* keys = static_cast<SortKey*>(mem_zalloc(grown * sizeof(SortKey)));
        if (keys == nullptr) return false;
        if (size_ > 0) std::memcpy(keys, keys_, size_ * sizeof(SortKey));
        mem_release(keys_);
        keys_ = keys;
        capacity_ = grown;
    }
    keys_[size_++] = key;
    return true;
}

void SortKeys::Sort() {
    // Equal keys keep the file's order through the record number, so the
    // sort needs no buffer of its own.
    std::sort(keys_, keys_ + size_, [](const SortKey& a, const SortKey& b) {
        return a.bytes != b.bytes ? a.bytes < b.bytes : a.record < b.record;
    });
}
