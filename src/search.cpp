// The search of ALLUSERS.DAT into CAPTURED.DAT, on screen.
#include "kembrilo.h"
#include "visible.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

TUserRec* rec_to_check = nullptr;
TUserRec* rec_to_place = nullptr;
char CapturedPath[kPathSize];

namespace {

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

void ReportUnopenedUserFile() {
    if (unopened_user_file[0] == '\0') return;
    char host[4096];
    if (!dos_host_path(unopened_user_file, host, sizeof host)) host[0] = '\0';
    std::fprintf(stderr, "ALLUSERS.DAT: the settings name %s, which is %s on this system\n",
                 VisibleText(unopened_user_file).c_str(), VisibleText(host).c_str());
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
    // Each failure below names its file for the report.
    std::memcpy(failed_file, user_file, sizeof user_file);
    if (dat_fd < 0) {
        std::memcpy(unopened_user_file, user_file, sizeof user_file);
        return kStatusOpen;
    }

    // A temporary file left by a run that was killed is removed first. If it
    // stays (no right to delete it), the new result cannot be created: the
    // run ends, and the last result stays as it was.
    if (!BuildPath(CapturedPath, HomeDirectory, kCapturedFileName) ||
        !BuildPath(captured_temp, HomeDirectory, kCapturedTempName)) {
        dos_close(dat_fd);
        std::memcpy(failed_file, HomeDirectory, sizeof HomeDirectory);
        errno = ENAMETOOLONG;
        return kStatusOpen;
    }
    std::memcpy(failed_file, captured_temp, sizeof captured_temp);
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
    // Ends the run early at the file `file`: both files closed, the new
    // result removed, the failure's errno kept.
    auto fail = [&](int status, const char(&file)[kPathSize]) {
        std::memcpy(failed_file, file, kPathSize);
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
        if (records < 0) return fail(kStatusRead, user_file);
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
        if (status != kStatusOk) return fail(status, captured_temp);
        total_recs += n;
        video_poll();
    }
    // What fails from here fails at CAPTURED.DAT.
    std::memcpy(failed_file, CapturedPath, sizeof CapturedPath);
    if (output_fd >= 0) {
        // Renamed while still open, so that the file renamed is the one
        // written; the rename fails when the last bytes gathered for it
        // cannot be stored.
        if (dos_rename(captured_temp, CapturedPath) != 0) return fail(kStatusWrite, CapturedPath);
        if (dos_close(output_fd) != 0) {
            // Where the file system reports a lost write only at the close
            // (NFS), the new result may not be whole: the run says so.
            CloseKeepingErrno(dat_fd);
            return kStatusWrite;
        }
    } else if (dos_unlink(CapturedPath) != 0 && errno != ENOENT) {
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
