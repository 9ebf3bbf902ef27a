// The keys of a sorted export: one small key per record, whose byte order is
// the order wanted.
#pragma once

#include "records.h"

#include <array>
#include <cstdint>

// A key whose byte order is the wanted order, the record it stands for, and
// a digest of the record's bytes that tells whether the record changed
// before it is read again.
struct SortKey {
    std::array<uint8_t, 52> bytes;
    uint64_t record;
    uint64_t digest;
};
static_assert(sizeof(SortKey) == 72);

// Bulk-mail order: by ZIP, then name.
SortKey ZipKey(const TUserRec& u, uint64_t record);
// By family name, then given names, then the whole name (SplitName).
SortKey NameKey(const TUserRec& u, uint64_t record);
// The digest kept in a key.
uint64_t RecordDigest(const TUserRec& u);

// The keys of a run, in memory from the memory service: grows as records
// come, never by what a file's size promises.
class SortKeys {
  public:
    SortKeys() = default;
    SortKeys(const SortKeys&) = delete;
    SortKeys& operator=(const SortKeys&) = delete;
    ~SortKeys();
    // False when memory for one more key cannot be had.
    bool Add(const SortKey& key);
    // Sorts the keys; equal keys keep the file's order.
    void Sort();
    const SortKey* begin() const { return keys_; }
    const SortKey* end() const { return keys_ + size_; }
    std::size_t size() const { return size_; }

  private:
    SortKey* keys_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
