// The keys of a sorted export: one small key per record, whose byte order is
// the order wanted.
#pragma once

#include "records.h"

#include <array>
#include <cstdint>
#include <vector>

// A key whose byte order is the wanted order, and the record it stands for.
struct SortKey {
    std::array<uint8_t, 52> bytes;
    uint32_t record;
};
static_assert(sizeof(SortKey) == 56);

// Bulk-mail order: by ZIP, then name.
SortKey ZipKey(const TUserRec& u, uint32_t record);
// By the last word of the name, then the whole name.
SortKey NameKey(const TUserRec& u, uint32_t record);
// Sorts the keys; equal keys keep the file's order.
void SortKeys(std::vector<SortKey>& keys);
