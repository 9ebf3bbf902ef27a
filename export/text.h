// What the formats share: the characters of a value in the output's encoding,
// the bytes a format treats apart, and the value of a field.
#pragma once

#include "export.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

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
    for (int c = 0; c < 256; ++c)
        t[c].size = static_cast<uint8_t>(
            Cp437ToUtf8(static_cast<uint8_t>(c), t[c].bytes, Cp437Controls::AsControls));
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

// Sixteen bytes at a time, whether a value can be copied as it is: none of
// its bytes is a control character (NUL ends a field's text; the formats
// change the others), DEL, one of the format's `Chars` or, when decoding, a
// byte from 0x80 on. The value is read in whole pieces of 16 bytes, so up to
// 15 bytes past its end are read (and ignored): a value must lie inside a
// record, or in a scratch buffer with kPieceSlack bytes to spare.
template <char... Chars> class PlainTest {
    static constexpr std::size_t kPiece = 16;

  public:
    static bool Plain(std::string_view v, ExportEncoding encoding) {
        const Piece high = Splat(encoding == ExportEncoding::Utf8 ? 0x80 : 0);
        std::size_t at = 0;
        for (; at + kPiece <= v.size(); at += kPiece)
            if (Any(Found(Load(v.data() + at), high))) return false;
        const std::size_t left = v.size() - at;
        return left == 0 || !Any(Found(Load(v.data() + at), high) & FirstBytes(left));
    }
    // The same for the n bytes at `at` (n at most kFieldWindow), reading
    // exactly kFieldWindow bytes, without a branch that depends on n.
    static bool PlainField(const char* at, std::size_t n, ExportEncoding encoding) {
        const Piece high = Splat(encoding == ExportEncoding::Utf8 ? 0x80 : 0);
        const std::size_t first = std::min(n, kPiece);
        return !Any((Found(Load(at), high) & FirstBytes(first)) |
                    (Found(Load(at + kPiece), high) & FirstBytes(n - first)));
    }

  private:
    using Piece = uint8_t __attribute__((vector_size(kPiece)));
    static Piece Load(const char* at) {
        Piece x;
        std::memcpy(&x, at, kPiece);
        return x;
    }
    static Piece Splat(uint8_t c) { return Piece{} + c; }
    static bool Any(Piece x) {
        uint64_t halves[2];
        std::memcpy(halves, &x, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }
    // 0xFF in the first n bytes (n at most 16), 0 in the others.
    static Piece FirstBytes(std::size_t n) {
        static constexpr uint8_t kMask[2 * kPiece] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF};
        Piece m;
        std::memcpy(&m, kMask + kPiece - n, kPiece);
        return m;
    }
    // 0xFF in each byte that must not be copied as it is.
    static Piece Found(Piece x, Piece high) {
        return reinterpret_cast<Piece>(x < 0x20) | reinterpret_cast<Piece>(x == 0x7F) | (x & high) |
               (reinterpret_cast<Piece>(x == static_cast<uint8_t>(Chars)) | ...);
    }
};

// What a scratch buffer holds past its longest value for PlainTest and
// CopyPieces.
inline constexpr std::size_t kPieceSlack = 16;

// The bytes PlainField reads and CopyField copies: more than any single-line
// field holds.
inline constexpr std::size_t kFieldWindow = 32;

// Copies the n bytes at `at` (n at most kFieldWindow) as kFieldWindow bytes
// and returns the end of the n in the output.
inline char* CopyField(char* p, const char* at, std::size_t n) {
    std::memcpy(p, at, kFieldWindow);
    return p + n;
}

// Copies a value 16 bytes at a time and returns the end of the copy in the
// output: up to 15 bytes past it are written too, which the next text
// overwrites (a record's text always has room for them). The value must be
// readable as PlainTest reads it.
inline char* CopyPieces(char* p, std::string_view v) {
    for (std::size_t at = 0; at < v.size(); at += 16)
        std::memcpy(p + at, v.data() + at, 16);
    return p + v.size();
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

// Room for the longest joined entries: five comments of 30 characters, and
// the slack of the piece-wise reads.
constexpr std::size_t kScratchSize = 5 * 30 + 4 * 2 + 16;

// The bytes JoinEntries reads and copies of an entry of PStr<N>: its text
// rounded up to whole pieces of 16.
template <std::size_t N> constexpr std::size_t kEntryWindow = (N - 1 + 15) / 16 * 16;

// What a record holds past a list of entries for JoinEntries to read.
inline constexpr std::size_t kEntrySlack = 16;

// The non-empty entries joined with "; ", each as shown_text gives it. Each
// entry is read and copied as kEntryWindow bytes, so the entries must lie in
// a record with kEntrySlack bytes after them; the scratch buffer takes the
// copies' overshoot.
template <std::size_t N, std::size_t M>
std::string_view JoinEntries(const PStr<N> (&entries)[M], char* scratch) {
    static_assert(kEntryWindow<N> - (N - 1) <= kEntrySlack);
    static_assert((M - 1) * (N - 1 + 2) + kEntryWindow<N> <= kScratchSize);
    char* p = scratch;
    for (const auto& entry : entries) {
        if (entry.len == 0) continue; // most are empty
        const std::size_t n = shown_text(entry).size();
        if (n == 0) continue;
        if (p != scratch) PutText(p, "; ");
        std::memcpy(p, entry.text, kEntryWindow<N>);
        p += n;
    }
    return std::string_view(scratch, static_cast<std::size_t>(p - scratch));
}
static_assert(5 * (sizeof(PStr<31>) - 1) + 4 * 2 + kPieceSlack <= kScratchSize);
static_assert(offsetof(TUserRec, Secondary) + sizeof(TUserRec::Secondary) + kEntrySlack <=
              sizeof(TUserRec));
static_assert(offsetof(TUserRec, Comment) + sizeof(TUserRec::Comment) + kEntrySlack <=
              sizeof(TUserRec));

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

// A field of a run's layout: its index, and for a single-line field where
// its text lies in a record, found once through PrintFieldBytes so that the
// record's layout is written down in one place.
struct LayoutField {
    int index = 0;
    uint16_t offset = 0;  // of the text; its length byte stands just before it
    uint8_t capacity = 0; // 0: Status, Secondary or Comment
};

// The kFieldWindow bytes from a field's text lie inside the record.
inline bool FieldWindowFits(uint16_t offset, uint8_t capacity) {
    return capacity <= kFieldWindow && offset + kFieldWindow <= sizeof(TUserRec);
}

inline LayoutField MakeLayoutField(int index) {
    // Every length byte of the probe says more than its field holds, so each
    // field's bytes are the whole of its text.
    TUserRec probe;
    std::memset(&probe, 0xFF, sizeof probe);
    const std::string_view bytes = PrintFieldBytes(probe, index);
    LayoutField f;
    f.index = index;
    if (bytes.empty()) return f;
    const auto offset = static_cast<uint16_t>(bytes.data() - reinterpret_cast<const char*>(&probe));
    // A field too wide for the window is taken as Status and the lists are.
    if (!FieldWindowFits(offset, static_cast<uint8_t>(bytes.size()))) return f;
    f.offset = offset;
    f.capacity = static_cast<uint8_t>(bytes.size());
    return f;
}
static_assert(offsetof(PStr<2>, text) == 1);

inline std::vector<LayoutField> MakeLayoutFields(const std::vector<int>& indices) {
    std::vector<LayoutField> fields;
    for (const int index : indices)
        fields.push_back(MakeLayoutField(index));
    return fields;
}

// The value of a field as FieldValue gives it, and whether `test` finds it
// plain. A field of the record is tested by its bytes (so a NUL among them
// makes it not plain) before its text is cut at the NUL, which is rare.
struct TestedValue {
    std::string_view text;
    bool plain;
    bool in_record; // a field of the record, readable as kFieldWindow bytes
};

template <typename Test>
TestedValue TestedFieldValue(const TUserRec& u, const LayoutField& field, char* scratch, Test test,
                             ExportEncoding encoding) {
    if (field.capacity == 0) {
        const std::string_view text = FieldValue(u, field.index, scratch);
        return {text, test.Plain(text, encoding), false};
    }
    const char* text = reinterpret_cast<const char*>(&u) + field.offset;
    const std::size_t length = std::min(static_cast<uint8_t>(text[-1]), field.capacity);
    if (test.PlainField(text, length, encoding)) return {{text, length}, true, true};
    const std::string_view bytes(text, length);
    return {bytes.substr(0, bytes.find('\0')), false, true};
}

// Copies a plain value; returns the end of the copy.
inline char* CopyPlain(char* p, const TestedValue& v) {
    return v.in_record ? CopyField(p, v.text.data(), v.text.size()) : CopyPieces(p, v.text);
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
