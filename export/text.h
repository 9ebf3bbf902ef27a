// What the formats share: the characters of a value in the output's encoding,
// the bytes a format treats apart, and the value of a field.
#pragma once

#include "export.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace export_text {

using namespace print_field;

struct Utf8Char {
    uint8_t size;
    char bytes[3];
};

// Bytes below 0x80 are ASCII and stay themselves, control bytes included;
// 0x80 to 0xFF are the characters of code page 437 (all in the BMP).
inline std::array<Utf8Char, 256> BuildUtf8Table() {
    std::array<Utf8Char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const char32_t u =
            c < 0x80 ? static_cast<char32_t>(c) : Cp437ToUnicode(static_cast<uint8_t>(c));
        Utf8Char& e = t[c];
        if (u < 0x80) {
            e = {1, {static_cast<char>(u), 0, 0}};
        } else if (u < 0x800) {
            e = {2, {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F)), 0}};
        } else {
            e = {3,
                 {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                  static_cast<char>(0x80 | (u & 0x3F))}};
        }
    }
    return t;
}
inline const std::array<Utf8Char, 256> kUtf8 = BuildUtf8Table();

// Writes one byte of a value in the output's encoding.
inline void PutChar(char*& p, unsigned char c, ExportEncoding encoding) {
    if (c < 0x80 || encoding == ExportEncoding::Cp437) {
        *p++ = static_cast<char>(c);
        return;
    }
    const Utf8Char& e = kUtf8[c];
    std::memcpy(p, e.bytes, 3);
    p += e.size;
}

// The bytes each format has to treat apart; a value without any of them (most
// values) is copied as it is. Bytes from 0x80 on count when they are decoded.
struct SpecialBytes {
    std::array<bool, 256> is{};
    constexpr SpecialBytes(std::string_view chars, bool controls) {
        for (const char c : chars)
            is[static_cast<unsigned char>(c)] = true;
        for (int c = 0; controls && c < 0x20; ++c)
            is[c] = true;
    }
};

// Eight bytes at a time, whether every byte of a value of eight bytes or more
// is plain text that no format treats apart: from space to '~', but not ','
// '"' or '\\'. The last word ends with the value and may overlap the one
// before it.
inline bool AllPlain(std::string_view v) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const auto special_in_word = [&](const char* at) {
        uint64_t x;
        std::memcpy(&x, at, 8);
        return (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | has_zero(x ^ (kOnes * 0x7F)) |
               has_zero(x ^ (kOnes * ',')) | has_zero(x ^ (kOnes * '"')) |
               has_zero(x ^ (kOnes * '\\'));
    };
    uint64_t found = special_in_word(v.data() + v.size() - 8);
    for (std::size_t at = 0; at + 8 < v.size(); at += 8)
        found |= special_in_word(v.data() + at);
    return found == 0;
}

// True when the value holds a byte of `special` (or, decoding, one from 0x80).
inline bool NeedsCare(std::string_view v, const SpecialBytes& special, ExportEncoding encoding) {
    if (v.size() >= 8 && AllPlain(v)) return false;
    const bool decode = encoding == ExportEncoding::Utf8;
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (special.is[c] || (decode && c >= 0x80)) return true;
    }
    return false;
}

inline void PutText(char*& p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
}

// With --safe-cells: a value that a spreadsheet would take for a formula (or
// for the start of one) begins with an apostrophe, which it shows as text.
inline bool LooksLikeFormula(std::string_view v) {
    return !v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' ||
                          v[0] == '\t' || v[0] == '\r');
}

// Room for the longest joined entries: five comments of 30 characters.
constexpr std::size_t kScratchSize = 5 * 30 + 4 * 2 + 16;

// The non-empty entries joined with "; ".
template <std::size_t N, std::size_t M>
std::string_view JoinEntries(const PStr<N> (&entries)[M], char* scratch) {
    char* p = scratch;
    for (const auto& entry : entries) {
        const std::string_view text = shown_text(entry);
        if (text.empty()) continue;
        if (p != scratch) PutText(p, "; ");
        PutText(p, text);
    }
    return std::string_view(scratch, static_cast<std::size_t>(p - scratch));
}
static_assert(5 * (sizeof(PStr<31>) - 1) + 4 * 2 <= kScratchSize);

// The value of a field in the record's own bytes (code page 437).
inline std::string_view FieldValue(const TUserRec& u, int index, char* scratch) {
    switch (index) {
    case kStatus: {
        const auto result = std::to_chars(scratch, scratch + kScratchSize, u.Status.get());
        return std::string_view(scratch, static_cast<std::size_t>(result.ptr - scratch));
    }
    case kSecondary: return JoinEntries(u.Secondary, scratch);
    case kComment: return JoinEntries(u.Comment, scratch);
    default: return PrintFieldText(u, index);
    }
}

inline std::string_view TrimSpaces(std::string_view s) {
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// A name in its parts, each a piece of the name (empty when it has none).
struct NameParts {
    std::string_view given;  // the given names
    std::string_view family; // with its particles: "VAN BEETHOVEN", "DE LA CRUZ"
    std::string_view suffix; // JR, SR, II, III, IV or V, as written
};

// Splits a name as people write it: "SMITH, JOHN" has the family name before
// the comma; a trailing JR, SR, II, III, IV or V (with or without a dot, also
// after a comma) is the suffix; otherwise the last word is the family name,
// together with the particles before it (VAN, VON, DE, DER, DEN, DEL, DELLA,
// DA, DI, DU, LA, LE, DOS, DAS, ST, ST.), but the first word is always a given
// name; a single word is the family name. Letter case does not matter.
NameParts SplitName(std::string_view name);

} // namespace export_text
