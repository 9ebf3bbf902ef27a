// The search's filter: which users a run keeps, by the disqualified names and
// the ZIP setting of the settings record.
#pragma once

#include "records.h"

#include <array>
#include <bitset>

// The search's tests of one record, prepared once from the settings. The
// names refer to the settings record, which must outlive the filter unchanged.
inline constexpr std::size_t kZipCheckSize = 256; // four 54-character lines and their blanks
struct SearchFilter {
    std::array<std::string_view, 10> names{}; // the non-empty disqualify entries
    std::size_t name_count = 0;
    uint16_t zip_flag = 0;
    char zip_check_str[kZipCheckSize]; // the active category's lines, each followed by a blank
    std::size_t zip_check_size = 0;

    // For the speed of the record test: the bytes that are one-character
    // entries, and the first two bytes of the longer ones; every piece of the
    // joined ZIP lines up to a ZIP's length, in a hash table of places in
    // zip_check_str (size 0: an empty slot).
    std::bitset<256> name_single;
    std::bitset<65536> name_starts;
    static constexpr std::size_t kLongestZip = sizeof(TUserRec::Zip.text);
    static constexpr std::size_t kZipSlots = 8192; // at least three times the pieces
    static_assert(3 * kZipCheckSize * kLongestZip <= kZipSlots && kZipCheckSize <= 256);
    struct ZipPiece {
        uint8_t at = 0;
        uint8_t size = 0;
    };
    std::array<ZipPiece, kZipSlots> zip_pieces{};
};
static_assert(4 * sizeof(DEFS::ZIPInclude[0]) <= kZipCheckSize);
void PrepareSearchFilter(const DEFS& d, SearchFilter& filter);
// True when the search keeps the user: no disqualify entry occurs in the name,
// and the ZIP passes the ZIP setting.
bool RecordPasses(const SearchFilter& filter, const TUserRec& u);
