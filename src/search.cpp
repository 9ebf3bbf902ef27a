// The user record and the search of ALLUSERS.DAT into CAPTURED.DAT.
#include "kembrilo.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

TUserRec* rec_to_check = nullptr;
TUserRec* rec_to_place = nullptr;
char OutputFile[kPathSize];

namespace {

constexpr const char* kUserFileName = "ALLUSERS.DAT";
constexpr const char* kCapturedFileName = "CAPTURED.DAT";

constexpr int kCounterRow = 11;
constexpr int kComparedCol = 19;
constexpr int kListedCol = 43;
constexpr int kRemovedCol = 68;
constexpr const char* kCounterLabels =
    "Names Compared:           Names Listed:           Names Removed: ";
constexpr const char* kPressAKey = "Press a key to continue...";

constexpr uint16_t kZipInclude = 1;
constexpr uint16_t kZipExclude = 2;

// Large enough for the four 54-character lines and their four blanks.
constexpr std::size_t kZipCheckSize = 256;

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

// The ZIP lines of the active category, each followed by one blank. The lines
// cannot change during a run, so they are joined once.
struct ZipList {
    char text[kZipCheckSize];
    std::size_t size = 0;

    template <std::size_t N> void Join(const char (&lines)[4][N]) {
        for (const auto& line : lines) {
            const std::string_view s = slot_text(line);
            std::memcpy(text + size, s.data(), s.size());
            size += s.size();
            text[size++] = ' ';
        }
    }
    std::string_view view() const { return std::string_view(text, size); }
};
static_assert(4 * sizeof(DEFS::ZIPInclude[0]) <= kZipCheckSize);

// The non-empty disqualify entries.
struct NameList {
    std::array<std::string_view, 10> names;
    std::size_t count = 0;
};

bool NameDisqualified(const NameList& list, std::string_view user_name) {
    for (std::size_t i = 0; i < list.count; ++i)
        if (user_name.find(list.names[i]) != std::string_view::npos) return true;
    return false;
}

bool ZipDisqualified(uint16_t zip_flag, std::string_view zip_check_str, std::string_view zip) {
    switch (zip_flag) {
    case kZipInclude: return zip.empty() || zip_check_str.find(zip) == std::string_view::npos;
    case kZipExclude: return !zip.empty() && zip_check_str.find(zip) != std::string_view::npos;
    default: return false;
    }
}

// Appends the survivors of one block (possibly none) to CAPTURED.DAT, which
// the first block creates: exclusively (a file or link that appeared since
// the old one was deleted is not written through) and held deny-all until
// the run ends, so that no swapped link and no other program can redirect or
// mix the output between blocks. On Linux every write is part of the file at
// once; nothing is gained by closing it after each block. Returns 50 when the
// file cannot be created, 70 when the bytes were not all stored.
int AppendSurvivors(int* output_fd, unsigned placed_bytes) {
    if (*output_fd < 0) {
        *output_fd = dos_sopen(OutputFile,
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
    if (!BuildPath(user_file, slot_text(definitions->AllusersDatPath), kUserFileName)) {
        errno = ENAMETOOLONG;
        return kStatusOpen;
    }
    const int dat_fd = dos_sopen(user_file, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    if (dat_fd < 0) {
        std::memcpy(unopened_user_file, user_file, sizeof user_file);
        return kStatusOpen;
    }

    // The old captured file goes only once the user file could be opened. If
    // it stays (no right to delete it), the new survivors would be appended
    // after the old ones: the run ends instead.
    if (!BuildPath(OutputFile, HomeDirectory, kCapturedFileName)) {
        dos_close(dat_fd);
        errno = ENAMETOOLONG;
        return kStatusOpen;
    }
    if (dos_unlink(OutputFile) != 0 && errno != ENOENT) {
        CloseKeepingErrno(dat_fd);
        return kStatusOpen;
    }

    NameList names;
    for (const auto& entry : definitions->DisqualifyName) {
        const std::string_view name = slot_text(entry);
        if (!name.empty()) names.names[names.count++] = name;
    }
    const uint16_t zip_flag = definitions->ZIPFlag.get();
    ZipList zip_check_str;
    if (zip_flag == kZipInclude) zip_check_str.Join(definitions->ZIPInclude);
    if (zip_flag == kZipExclude) zip_check_str.Join(definitions->ZIPExclude);

    ScrPrintf(kCounterRow, 3, kCounterLabels, attr_BLLCY);
    ScrPrintf(kCounterRow, kComparedCol, "0", attr_BLW);
    ScrPrintf(kCounterRow, kListedCol, "0", attr_BLW);
    ScrPrintf(kCounterRow, kRemovedCol, "0", attr_BLW);

    // Bytes of a record that the last read delivered only in part. A read
    // stops short only at the current end of the file; while the board
    // appends a user, the rest of that record follows at the next read. It is
    // kept at the start of the buffer so that the records stay aligned, and
    // counts only once it is whole.
    unsigned carried = 0;
    int output_fd = -1;
    // Ends the run early: both files closed, the failure's errno kept.
    auto fail = [&](int status) {
        if (output_fd >= 0) CloseKeepingErrno(output_fd);
        CloseKeepingErrno(dat_fd);
        return status;
    };
    auto* const chunk_bytes = reinterpret_cast<uint8_t*>(data_chunk);
    for (;;) {
        const int bytes_read = dos_read(dat_fd, chunk_bytes + carried, kChunkBytes - carried);
        if (bytes_read < 0) return fail(kStatusRead);
        if (bytes_read == 0) break; // a partial record at the end is ignored

        const unsigned block_bytes = carried + static_cast<unsigned>(bytes_read);
        const unsigned n = block_bytes / sizeof(TUserRec);
        rec_to_check = data_chunk;
        rec_to_place = output_chunk;
        unsigned placed_bytes = 0;
        for (unsigned ctr = 0; ctr < n; ++ctr) {
            ShowCounter(kComparedCol, total_recs + 1);
            bool disqualify_flag = NameDisqualified(names, field_text(rec_to_check->UserName));
            if (!disqualify_flag)
                disqualify_flag =
                    ZipDisqualified(zip_flag, zip_check_str.view(), field_text(rec_to_check->Zip));
            if (disqualify_flag) {
                ++removed_recs;
                ShowCounter(kRemovedCol, removed_recs);
            } else {
                std::memcpy(rec_to_place, rec_to_check, sizeof(TUserRec));
                ++rec_to_place;
                placed_bytes += sizeof(TUserRec);
                ++listed_recs;
                ShowCounter(kListedCol, listed_recs);
            }
            ++rec_to_check;
            if (ctr == n - 1) {
                const int status = AppendSurvivors(&output_fd, placed_bytes);
                if (status != kStatusOk) return fail(status);
            }
            ++total_recs;
        }
        carried = block_bytes - n * static_cast<unsigned>(sizeof(TUserRec));
        if (carried > 0) std::memmove(chunk_bytes, chunk_bytes + n * sizeof(TUserRec), carried);
        video_poll();
    }
    dos_close(dat_fd);
    // The last buffered bytes may only fail to reach the disk at the close.
    if (output_fd >= 0 && dos_close(output_fd) != 0) return kStatusWrite;

    ScrPrintf(22, 3, kPressAKey, attr_BLLCYFL);
    bios_read_key();
    return kStatusOk;
}
