// The user record and the search of ALLUSERS.DAT into CAPTURED.DAT.
#include "kembrilo.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

TUserRec* rec_to_check = nullptr;
TUserRec* rec_to_place = nullptr;
char OutputFile[kPathSize];

namespace {

constexpr const char* kUserFileName = "ALLUSERS.DAT";
constexpr const char* kCapturedFileName = "CAPTURED.DAT";
// The new result is written here and takes CAPTURED.DAT's place only once
// it is whole: a search that fails keeps the last good result.
constexpr const char* kCapturedTempName = "CAPTURED.$$D";
char captured_temp[kPathSize];

constexpr int kCounterRow = 11;
constexpr int kComparedCol = 19;
constexpr int kListedCol = 43;
constexpr int kRemovedCol = 68;
constexpr const char* kCounterLabels =
    "Names Compared:           Names Listed:           Names Removed: ";
constexpr const char* kPressAKey = "Press a key to continue...";

constexpr uint16_t kZipInclude = 1;
constexpr uint16_t kZipExclude = 2;

// Shows a counter as plain decimal text.
void ShowCounter(int col, uint32_t value) {
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    ScrPrintf(kCounterRow, col, text, attr_BLW);
}

// Closes a file without letting the close change errno, so that the report
// of the menu names the failure that ended the run.
void CloseKeepingErrno(int fd) {
    const int saved = errno;
    dos_close(fd);
    errno = saved;
}

// True when an entry occurs in the name, as find() would find it. The name is
// looked at once; only where an entry may start is an entry compared.
bool NameDisqualified(const SearchFilter& filter, std::string_view user_name) {
    if (filter.name_count == 0) return false;
    const auto* u = reinterpret_cast<const uint8_t*>(user_name.data());
    const std::size_t n = user_name.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (filter.name_single[u[i]]) return true;
        if (i + 1 == n || !filter.name_starts[u[i] << 8 | u[i + 1]]) continue;
        for (std::size_t k = 0; k < filter.name_count; ++k) {
            const std::string_view name = filter.names[k];
            if (name.size() >= 2 && name.size() <= n - i &&
                std::memcmp(name.data(), u + i, name.size()) == 0)
                return true;
        }
    }
    return false;
}

std::size_t ZipSlot(std::string_view piece) {
    uint32_t h = 2166136261u; // FNV-1a
    for (const char c : piece)
        h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h % SearchFilter::kZipSlots;
}

// Puts every piece of the joined ZIP lines, up to a ZIP's length, in the
// filter's hash table.
void IndexZipPieces(SearchFilter& filter) {
    filter.zip_pieces.fill({});
    const std::string_view text(filter.zip_check_str, filter.zip_check_size);
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (std::size_t n = 1; n <= SearchFilter::kLongestZip && at + n <= text.size(); ++n) {
            const std::string_view piece = text.substr(at, n);
            std::size_t slot = ZipSlot(piece);
            for (;; slot = (slot + 1) % SearchFilter::kZipSlots) {
                const SearchFilter::ZipPiece& p = filter.zip_pieces[slot];
                if (p.size == 0 || text.substr(p.at, p.size) == piece) break;
            }
            filter.zip_pieces[slot] = {static_cast<uint8_t>(at), static_cast<uint8_t>(n)};
        }
    }
}

// True when the ZIP occurs in the joined lines, as find() would find it.
bool ZipListed(const SearchFilter& filter, std::string_view zip) {
    const std::string_view text(filter.zip_check_str, filter.zip_check_size);
    if (zip.size() > SearchFilter::kLongestZip) return text.find(zip) != std::string_view::npos;
    if (zip.empty()) return true;
    for (std::size_t slot = ZipSlot(zip);; slot = (slot + 1) % SearchFilter::kZipSlots) {
        const SearchFilter::ZipPiece& p = filter.zip_pieces[slot];
        if (p.size == 0) return false;
        if (text.substr(p.at, p.size) == zip) return true;
    }
}

bool ZipDisqualified(const SearchFilter& filter, std::string_view zip) {
    switch (filter.zip_flag) {
    case kZipInclude: return zip.empty() || !ZipListed(filter, zip);
    case kZipExclude: return !zip.empty() && ZipListed(filter, zip);
    default: return false;
    }
}

// Appends the survivors of one block (possibly none) to the new result,
// which the first block creates: exclusively (a file or link that appeared
// since the stale one was deleted is not written through) and held deny-all
// until the run ends, so that no swapped link and no other program can
// redirect or mix the output between blocks. On Linux every write is part of
// the file at once; nothing is gained by closing it after each block.
// Returns 50 when the file cannot be created, 70 when the bytes were not all
// stored.
int AppendSurvivors(int* output_fd, unsigned placed_bytes) {
    if (*output_fd < 0) {
        *output_fd = dos_sopen(captured_temp,
                               kAccBinary | kAccAppend | kAccCreate | kAccExclusive | kAccWriteOnly,
                               kShareDenyAll, kPermPrivate | kPermWrite);
        if (*output_fd < 0) return kStatusOpen;
    }
    const int written = dos_write(*output_fd, output_chunk, placed_bytes);
    if (written != static_cast<int>(placed_bytes)) {
        // A short write is a full disk: the missing records are lost as surely
        // as with an outright error.
        if (written >= 0) errno = ENOSPC;
        return kStatusWrite;
    }
    return kStatusOk;
}

// The ALLUSERS.DAT path of the last search that could not open it, for the
// report after the program has ended; empty otherwise.
char unopened_user_file[kPathSize];

} // namespace

void PrepareSearchFilter(const DEFS& d, SearchFilter& filter) {
    filter.name_count = 0;
    filter.name_single.reset();
    filter.name_starts.reset();
    for (const auto& entry : d.DisqualifyName) {
        const std::string_view name = slot_text(entry);
        if (name.empty()) continue;
        filter.names[filter.name_count++] = name;
        const auto first = static_cast<uint8_t>(name[0]);
        if (name.size() == 1)
            filter.name_single.set(first);
        else
            filter.name_starts.set(first << 8 | static_cast<uint8_t>(name[1]));
    }
    // The ZIP lines of the active category, each followed by one blank. The
    // lines cannot change during a run, so they are joined once.
    filter.zip_flag = d.ZIPFlag.get();
    filter.zip_check_size = 0;
    if (filter.zip_flag != kZipInclude && filter.zip_flag != kZipExclude) return;
    for (const auto& line : filter.zip_flag == kZipInclude ? d.ZIPInclude : d.ZIPExclude) {
        const std::string_view s = slot_text(line);
        std::memcpy(filter.zip_check_str + filter.zip_check_size, s.data(), s.size());
        filter.zip_check_size += s.size();
        filter.zip_check_str[filter.zip_check_size++] = ' ';
    }
    IndexZipPieces(filter);
}

bool RecordPasses(const SearchFilter& filter, const TUserRec& u) {
    return !NameDisqualified(filter, field_text(u.UserName)) &&
           !ZipDisqualified(filter, field_text(u.Zip));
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

int ReadUserRecordsAt(int fd, TUserRec* chunk, unsigned capacity, uint32_t first) {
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

void ReportUnopenedUserFile() {
    if (unopened_user_file[0] == '\0') return;
    char host[4096];
    if (!dos_host_path(unopened_user_file, host, sizeof host)) host[0] = '\0';
    std::fprintf(stderr, "ALLUSERS.DAT: the settings name %s, which is %s on this system\n",
                 unopened_user_file, host);
}

int PerformSearch() {
    uint32_t total_recs = 0;
    uint32_t listed_recs = 0;
    uint32_t removed_recs = 0;

    if (data_chunk == nullptr) {
        std::fputs("\n\bdata_chunk", stdout);
        errno = ENOMEM;
        return kStatusNoMemory;
    }
    if (output_chunk == nullptr) {
        std::fputs("\n\boutput_chunk", stdout);
        errno = ENOMEM;
        return kStatusNoMemory;
    }

    unopened_user_file[0] = '\0';
    char user_file[kPathSize];
    const int dat_fd = OpenUserFile(*definitions, user_file);
    if (dat_fd < 0) {
        std::memcpy(unopened_user_file, user_file, sizeof user_file);
        return kStatusOpen;
    }

    // A temporary file left by a run that was killed is removed first. If it
    // stays (no right to delete it), the new result cannot be created: the
    // run ends, and the last result stays as it was.
    if (!BuildPath(OutputFile, HomeDirectory, kCapturedFileName) ||
        !BuildPath(captured_temp, HomeDirectory, kCapturedTempName)) {
        dos_close(dat_fd);
        errno = ENAMETOOLONG;
        return kStatusOpen;
    }
    if (dos_unlink(captured_temp) != 0 && errno != ENOENT) {
        CloseKeepingErrno(dat_fd);
        return kStatusOpen;
    }

    SearchFilter filter;
    PrepareSearchFilter(*definitions, filter);

    ScrPrintf(kCounterRow, 3, kCounterLabels, attr_BLLCY);
    ScrPrintf(kCounterRow, kComparedCol, "0", attr_BLW);
    ScrPrintf(kCounterRow, kListedCol, "0", attr_BLW);
    ScrPrintf(kCounterRow, kRemovedCol, "0", attr_BLW);

    int output_fd = -1;
    // Ends the run early: both files closed, the new result removed, the
    // failure's errno kept.
    auto fail = [&](int status) {
        if (output_fd >= 0) {
            CloseKeepingErrno(output_fd);
            const int saved = errno;
            dos_unlink(captured_temp);
            errno = saved;
        }
        CloseKeepingErrno(dat_fd);
        return status;
    };
    UserRecordReader reader{dat_fd, data_chunk};
    for (;;) {
        const int records = ReadUserRecords(reader);
        if (records < 0) return fail(kStatusRead);
        if (records == 0) break;

        const unsigned n = static_cast<unsigned>(records);
        rec_to_check = data_chunk;
        rec_to_place = output_chunk;
        unsigned placed_bytes = 0;
        const uint32_t listed_before = listed_recs;
        const uint32_t removed_before = removed_recs;
        for (unsigned ctr = 0; ctr < n; ++ctr) {
            const bool disqualify_flag = !RecordPasses(filter, *rec_to_check);
            if (disqualify_flag) {
                ++removed_recs;
            } else {
                std::memcpy(rec_to_place, rec_to_check, sizeof(TUserRec));
                ++rec_to_place;
                placed_bytes += sizeof(TUserRec);
                ++listed_recs;
            }
            ++rec_to_check;
        }
        // The screen reaches the terminal only between blocks, so the
        // counters are written once per block: the cells end as they would
        // after a write per record.
        ShowCounter(kComparedCol, total_recs + n);
        if (listed_recs != listed_before) ShowCounter(kListedCol, listed_recs);
        if (removed_recs != removed_before) ShowCounter(kRemovedCol, removed_recs);
        const int status = AppendSurvivors(&output_fd, placed_bytes);
        if (status != kStatusOk) return fail(status);
        total_recs += n;
        video_poll();
    }
    if (output_fd >= 0) {
        // Renamed while still open, so that the file renamed is the one
        // written; the rename fails when the last bytes gathered for it
        // cannot be stored.
        if (dos_rename(captured_temp, OutputFile) != 0) return fail(kStatusWrite);
        if (dos_close(output_fd) != 0) {
            // Where the file system reports a lost write only at the close
            // (NFS), the new result may not be whole: the run says so.
            CloseKeepingErrno(dat_fd);
            return kStatusWrite;
        }
    } else if (dos_unlink(OutputFile) != 0 && errno != ENOENT) {
        // An empty user file leaves no result, as every search replaces the
        // last one.
        CloseKeepingErrno(dat_fd);
        return kStatusOpen;
    }
    dos_close(dat_fd);

    ScrPrintf(22, 3, kPressAKey, attr_BLLCYFL);
    bios_read_key();
    return kStatusOk;
}
