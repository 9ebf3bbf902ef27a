// Paths and the reader of a file of user records.
#include "records.h"

#include <cerrno>

bool BuildPath(char (&dst)[kPathSize], std::string_view a, std::string_view b) {
    if (a.size() + b.size() >= kPathSize) {
        dst[0] = '\0';
        return false;
    }
    std::memcpy(dst, a.data(), a.size());
    std::memcpy(dst + a.size(), b.data(), b.size());
    dst[a.size() + b.size()] = '\0';
    return true;
}

int OpenUserFile(const DEFS& d, char (&path)[kPathSize]) {
    if (!BuildPath(path, slot_text(d.AllusersDatPath), kUserFileName)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return dos_sopen(path, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
}

int ReadUserRecords(UserRecordReader& reader) {
    auto* const bytes = reinterpret_cast<uint8_t*>(reader.chunk);
    const unsigned capacity = reader.capacity * static_cast<unsigned>(sizeof(TUserRec));
    const unsigned whole = reader.block_bytes / sizeof(TUserRec) * sizeof(TUserRec);
    unsigned held = reader.block_bytes - whole;
    if (held > 0) std::memmove(bytes, bytes + whole, held);
    reader.block_bytes = held;
    for (;;) {
        const int got = dos_read(reader.fd, bytes + held, capacity - held);
        if (got < 0) return -1;
        if (got == 0) return 0; // a partial record at the end is ignored
        held += static_cast<unsigned>(got);
        reader.block_bytes = held;
        if (held >= sizeof(TUserRec)) return static_cast<int>(held / sizeof(TUserRec));
    }
}

int ReadUserRecordsAt(int fd, TUserRec* chunk, unsigned capacity, uint64_t first) {
    auto* const bytes = reinterpret_cast<uint8_t*>(chunk);
    const unsigned size = capacity * static_cast<unsigned>(sizeof(TUserRec));
    const long start = static_cast<long>(first) * static_cast<long>(sizeof(TUserRec));
    // Until the block is full or a read meets the end: a file that grows
    // meanwhile is read as far as it has grown.
    unsigned held = 0;
    while (held < size) {
        const int got = dos_read_at(fd, bytes + held, size - held, start + held);
        if (got < 0) return -1;
        if (got == 0) break;
        held += static_cast<unsigned>(got);
    }
    return static_cast<int>(held / sizeof(TUserRec)); // a partial record at the end is ignored
}

void MakeAddresseeBlock(const TUserRec& u, AddresseeBlock& block) {
    using namespace print_field;
    // Every line is written and kept or not by the count, and every value
    // copied as one whole run with the line going on where it ends: no
    // branch depends on the record.
    int count = 0;
    for (const int field : {kCompany, kTitle, kName, kAddress1, kAddress2}) {
        const std::string_view value = PrintFieldText(u, field);
        block.lines[static_cast<std::size_t>(count)] = {field, value};
        count += !value.empty() || field == kName;
    }
    char* out = block.city_line;
    const auto put = [&](std::string_view value, std::string_view separator) {
        std::memcpy(out, value.data(), kAddresseeRun);
        out += value.size();
        std::memcpy(out, separator.data(), 2);
        out += value.empty() ? 0 : separator.size();
    };
    put(shown_text(u.City), ", ");
    put(shown_text(u.State), " ");
    put(shown_text(u.Zip), " ");
    std::memcpy(out, shown_text(u.Country).data(), kAddresseeRun);
    out += shown_text(u.Country).size();
    block.lines[static_cast<std::size_t>(count)] = {
        kCity, std::string_view(block.city_line, static_cast<std::size_t>(out - block.city_line))};
    block.count = count + 1;
}
