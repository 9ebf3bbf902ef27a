// --unique: leaves out a record whose household (Address 1 and the 5-digit
// ZIP) or whose person (the name and that address) was written before.
#pragma once

#include "export.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

// A text as addresses are compared: letters in upper case, punctuation left
// out, every run of spaces one space, none at either end.
std::string UniqueCompareText(std::string_view text);

// The ZIP as households are compared: its first five characters when they are
// digits (a ZIP+4 is the same household), else all of it, compared as text.
std::string UniqueCompareZip(std::string_view zip);

class UniqueFilter {
  public:
    explicit UniqueFilter(ExportUnique mode) : mode_(mode) {}
    // True when the record is to be written: its key was not seen before, or
    // it has no Address 1 to compare. Counts the others.
    bool FirstSeen(const TUserRec& u);
    long left_out() const { return left_out_; }

  private:
    // 128 bits of two hashes of the key: equal keys have equal digests, and
    // two different keys share one with a chance too small to matter.
    struct Digest {
        uint64_t a, b;
        bool operator==(const Digest&) const = default;
    };
    struct DigestHash {
        std::size_t operator()(const Digest& d) const { return static_cast<std::size_t>(d.a); }
    };
    ExportUnique mode_;
    std::unordered_set<Digest, DigestHash> seen_;
    long left_out_ = 0;
    std::string key_;
};
