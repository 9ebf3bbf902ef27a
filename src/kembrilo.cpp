// Start-up, the main-menu loop and the ways out of the program.
#include "kembrilo.h"
#include "visible.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

char HomeDirectory[kPathSize];
int menu_choice = 1;
TUserRec* data_chunk = nullptr;
TUserRec* output_chunk = nullptr;
DEFS* definitions = nullptr;
char failed_file[kPathSize];

namespace {

// The longest file name the program appends to HomeDirectory.
constexpr std::size_t kLongestFileName = std::string_view(kSettingsFileName).size();

// HomeDirectory is the directory part of the path the program was started by,
// letter case kept (Linux file names distinguish case), with its trailing
// separator; a bare name found through PATH gives the current directory. The
// path is the system's, so only '/' separates in it. Returns false when the
// directory does not leave room for the file names.
bool FindHomeDirectory(const char* program_path) {
    std::string_view path = program_path != nullptr ? program_path : "";
    const std::size_t cut = path.find_last_of('/');
    bool fits;
    if (cut == std::string_view::npos) {
        fits = dos_getcwd(HomeDirectory, kPathSize);
    } else {
        fits = BuildPath(HomeDirectory, path.substr(0, cut + 1), "");
    }
    return fits && std::strlen(HomeDirectory) + kLongestFileName < kPathSize;
}

// Searches and print runs of two copies of the program in one home directory
// must not mix their files: a run holds KEMBRILO.LCK deny-all, an exclusive
// lock that the system drops when the process ends, however it ends.
constexpr const char* kLockFileName = "KEMBRILO.LCK";
static_assert(std::string_view(kLockFileName).size() <= kLongestFileName);
constexpr const char* kRunBusyLine =
    "ERROR:  Another copy of the program is searching or printing in this directory.";
constexpr int kRunUnlocked = -1; // no lock to be had here; the run goes on without
constexpr int kRunBusy = -2;     // another copy holds the lock

// Returns the descriptor that holds the lock, kRunBusy, or kRunUnlocked when
// the lock file cannot be used at all (a home directory the user cannot
// write, a lock file the user may not write): the run then stands or falls by
// its own files, as without a lock. The lock needs write access, and the lock
// file is the owner's only (an older one is made so), so that no one who may
// merely read it can hold every search and print off.
int LockRun() {
    char lock_file[kPathSize];
    if (!BuildPath(lock_file, HomeDirectory, kLockFileName)) return kRunUnlocked;
    int fd = dos_sopen(lock_file, kAccBinary | kAccCreate | kAccWriteOnly, kShareDenyAll,
                       kPermPrivate | kPermWrite);
    // Another user's lock file that this user may write all the same.
    if (fd < 0 && errno == EPERM)
        fd = dos_sopen(lock_file, kAccBinary | kAccWriteOnly, kShareDenyAll, kPermWrite);
    if (fd >= 0) return fd;
    if (errno != EACCES) return kRunUnlocked;
    // EACCES is a sharing violation or missing rights: only a file that
    // opens for writing without the lock is held by another copy.
    const int probe = dos_sopen(lock_file, kAccBinary | kAccWriteOnly, kShareDenyNone, kPermWrite);
    if (probe < 0) return kRunUnlocked;
    dos_close(probe);
    return kRunBusy;
}

void UnlockRun(int lock) {
    if (lock >= 0) dos_close(lock);
}

void ReleaseRecordBuffers() {
    mem_release(data_chunk);
    data_chunk = nullptr;
    mem_release(output_chunk);
    output_chunk = nullptr;
}

void ReleaseDefinitions() {
    mem_release(definitions);
    definitions = nullptr;
}

// The report of a failing step, as perror gives it: the step's name, the file
// it failed at (after the step's own blanks, else after ": "), ": " and the
// words for the error.
void ReportFailure(const char* step, int error) {
    std::string line = step;
    const char* words = std::strerror(error);
    if (failed_file[0] != '\0') {
        char host[4096];
        if (!dos_host_path(failed_file, host, sizeof host))
            std::snprintf(host, sizeof host, "%s", failed_file);
        if (line.empty() || line.back() != ' ') line += ": ";
        line += host;
        words = dos_error_text(failed_file, error);
    }
    std::fprintf(stderr, "%s: %s\n", VisibleText(line).c_str(), words);
}

// The fatal exits: give the terminal back, release what exists, print the
// banner and the report on the failing step, and end with `status`.
int FatalExit(int status, const char* step) {
    const int saved_errno = errno;
    video_shutdown();
    ReleaseRecordBuffers();
    ReleaseDefinitions();
    CopyrightMsg();
    std::fflush(stdout);
    ReportFailure(step, saved_errno);
    ReportUnreadSettings();
    return status;
}

int Shutdown() {
    video_shutdown(); // the PC cleared the text screen here
    ReleaseDefinitions();
    CursPos(0, 0);
    CopyrightMsg();
    std::fflush(stdout);
    ReportUnreadSettings();
    return 0;
}

TUserRec* AllocateChunk() {
    return static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
}

// Moves the highlight; the grid wraps within its row and within its column.
int MovedChoice(int choice, uint16_t key) {
    const int row = (choice - 1) / 3;
    const int col = (choice - 1) % 3;
    switch (key) {
    case KB_RIGHT: return row * 3 + (col + 1) % 3 + 1;
    case KB_LEFT: return row * 3 + (col + 2) % 3 + 1;
    case KB_DOWN: return ((row + 1) % 3) * 3 + col + 1;
    case KB_UP: return ((row + 2) % 3) * 3 + col + 1;
    case KB_HOME: return 1;
    case KB_END: return 9;
    default: return choice;
    }
}

enum class MenuOutcome { Continue, Exit };

// Takes the run lock and the record buffers a search (with its output chunk)
// or a print run needs. Returns nothing when the run may go on, holding
// *lock; otherwise the menu's outcome: Continue after the busy line, Exit
// (with *exit_code) when memory runs out.
std::optional<MenuOutcome> StartRun(bool search, int* lock, int* exit_code) {
    failed_file[0] = '\0';
    *lock = LockRun();
    if (*lock == kRunBusy) {
        ShowErrorLine(kRunBusyLine);
        return MenuOutcome::Continue;
    }
    data_chunk = AllocateChunk();
    if (data_chunk == nullptr) {
        UnlockRun(*lock);
        *exit_code = FatalExit(kStatusNoMemory, "main(): data_chunk");
        return MenuOutcome::Exit;
    }
    if (!search) return std::nullopt;
    output_chunk = AllocateChunk();
    if (output_chunk == nullptr) {
        UnlockRun(*lock);
        *exit_code = FatalExit(kStatusNoMemory, "main(): output_chunk");
        return MenuOutcome::Exit;
    }
    return std::nullopt;
}

// Runs the action of the highlighted cell. Sets *exit_code when the program
// is to end.
MenuOutcome ActOnCell(int cell, int* exit_code) {
    switch (cell) {
    case 1: {
        int lock;
        if (const auto outcome = StartRun(true, &lock, exit_code)) return *outcome;
        const int status = PerformSearch();
        UnlockRun(lock);
        if (status > 0) {
            *exit_code = FatalExit(status, "PerformSearch():  ");
            ReportUnopenedUserFile();
            return MenuOutcome::Exit;
        }
        ReleaseRecordBuffers();
        return MenuOutcome::Continue;
    }
    case 2: PrintFieldSelect(); return MenuOutcome::Continue;
    case 3: About(); return MenuOutcome::Continue;
    case 4: NameRemoval(); return MenuOutcome::Continue;
    case 5: {
        int lock;
        if (const auto outcome = StartRun(false, &lock, exit_code)) return *outcome;
        PrintResults();
        UnlockRun(lock);
        ReleaseRecordBuffers();
        return MenuOutcome::Continue;
    }
    case 7: ZipCodeQualify(); return MenuOutcome::Continue;
    case 8: ConfigureSystem(); return MenuOutcome::Continue;
    case 9: *exit_code = Shutdown(); return MenuOutcome::Exit;
    default: return MenuOutcome::Continue; // cell 6 has no action
    }
}

} // namespace

int KembriloMain(int argc, char* argv[]) {
    if (!FindHomeDirectory(argc > 0 ? argv[0] : nullptr)) {
        std::fprintf(stderr,
                     "KEMBRILO: the home directory is longer than %zu characters;"
                     " start the program from a shorter path or give a shorter --home.\n",
                     kPathSize - 1 - kLongestFileName);
        return kStatusOpen;
    }
    // Opened once: every file of the run is the home's as it was now, even
    // when a link on the way to it is re-pointed while the program runs.
    if (dos_open_home(HomeDirectory) != 0) {
        std::fprintf(stderr, "KEMBRILO: %s: %s\n", VisibleText(HomeDirectory).c_str(),
                     std::strerror(errno));
        return kStatusOpen;
    }

    int status = LoadDefinitions();
    if (status > 0) {
        status = CreateDefaultDefsFile();
        // The report names the step as the program has always printed it,
        // "Desf" included: the text stays byte for byte, for sysops and
        // scripts that look for it.
        if (status > 0) return FatalExit(status, "CreateDefaultDesfFile()");
    }

    bios_get_video_mode(&origvmode, &origvpage);
    switch (origvmode) {
    case kVideoModeBw40:
    case kVideoModeColour40:
        std::fputs("\n80 x 25 character display required\n", stdout);
        std::fflush(stdout);
        ReleaseDefinitions();
        ReportUnreadSettings();
        return 10;
    case kVideoModeBw80:
    case kVideoModeColour80: scr_address = video_memory_colour(); break;
    case kVideoModeMono80: scr_address = video_memory_mono(); break;
    default:
        bios_set_video_mode(kVideoModeColour80);
        scr_address = video_memory_colour();
        break;
    }

    SetColourAttributes();
    CursOff();
    menu_choice = 1;

    std::string settings_warning = SettingsWarningLine();
    for (;;) {
        WorkInputScreen();
        if (!settings_warning.empty()) {
            ShowErrorLine(settings_warning);
            settings_warning.clear();
        }
        const uint16_t key = bios_read_key();
        if (key == KB_ESC) return Shutdown();
        if (key == KB_ENTER) {
            int exit_code = 0;
            if (ActOnCell(menu_choice, &exit_code) == MenuOutcome::Exit) return exit_code;
            continue;
        }
        menu_choice = MovedChoice(menu_choice, key);
    }
}
