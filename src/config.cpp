// The settings record and its file, and the configuration screen.
#include "kembrilo.h"
#include "visible.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

char DefFile[kPathSize];
uint16_t prn_outport = 0;
uint16_t prn_status = 0;
uint16_t prn_strobe = 0;

namespace {

// The new record is written here first and then renamed over the settings
// file, so that a failed save never leaves a cut-off KEMBRILO.DEF behind.
constexpr const char* kDefTempName = "KEMBRILO.$$$";

constexpr const char* kSaveErrorLine =
    "   ERROR:  Unable to write names to KEMBRILO.DEF.  Reloading original values.   ";
static_assert(std::string_view("   ERROR:  Unable to write names to KEMBRILO.DEF.  Reloading "
                               "original values.   ")
                  .size() == 80);

// Writes the record over the start of the settings file, open as `fd`, and
// puts it on the disk.
int write_in_place(int fd, const DEFS* record) {
    if (dos_lseek(fd, 0, kSeekSet) != 0) return kStatusWrite;
    if (dos_write(fd, record, sizeof(DEFS)) != static_cast<int>(sizeof(DEFS))) return kStatusWrite;
    return dos_commit(fd) == 0 ? kStatusOk : kStatusWrite;
}

// Writes the whole record to the settings file. Returns 50 when the settings
// file cannot be opened for writing (missing rights, another program holds
// it, or it is a link: a save never writes through one), 70 when the new
// record could not be stored whole or put in place; the old file then stays
// as it was.
int write_settings_file(const DEFS* record) {
    char def_file[kPathSize];
    char temp_file[kPathSize];
    if (!BuildPath(def_file, HomeDirectory, kSettingsFileName) ||
        !BuildPath(temp_file, HomeDirectory, kDefTempName))
        return kStatusOpen;

    // Opening the settings file itself first keeps the rules of a plain save:
    // a read-only or locked file is not replaced. A missing file is created
    // by the rename, never left behind empty.
    const int def_fd = dos_sopen(def_file, kAccBinary | kAccWriteOnly, kShareDenyWrite, kPermWrite);
    const bool def_missing = def_fd < 0 && errno == ENOENT;
    if (def_fd < 0 && !def_missing) return kStatusOpen;

    // The record goes only into a file this save creates: a temporary file
    // left from before (or placed there, a link or a pipe) is removed first.
    // It takes no lock: it is renamed while still open, and a lock on it
    // would hold the new KEMBRILO.DEF against another copy's save until the
    // close, which waits for the directory to reach the disk.
    int status = kStatusOk;
    int temp_fd = -1;
    if (dos_unlink(temp_file) == 0 || errno == ENOENT)
        temp_fd = dos_sopen(temp_file, kAccBinary | kAccCreate | kAccExclusive | kAccWriteOnly,
                            kShareDenyNone, kPermWrite);
    if (temp_fd < 0) {
        if (def_fd >= 0 && errno == EACCES) {
            // A home directory the user may not write, with a settings file
            // they may: the record can only be written into the file itself,
            // which a failure in the middle of the write would leave cut off.
            status = write_in_place(def_fd, record);
        } else {
            // Without a settings file to replace, this is the plain save's
            // failed open; otherwise the file exists but cannot be rewritten.
            status = def_missing ? kStatusOpen : kStatusWrite;
        }
    } else {
        // On the disk before it takes the settings file's place, and renamed
        // while still open, so that the file renamed is the one written.
        const int written = dos_write(temp_fd, record, sizeof(DEFS));
        const bool renamed = written == static_cast<int>(sizeof(DEFS)) &&
                             dos_commit(temp_fd) == 0 && dos_rename(temp_file, def_file) == 0;
        const int saved = errno;
        dos_close(temp_fd);
        if (!renamed) {
            status = kStatusWrite;
            dos_unlink(temp_file);
        }
        errno = saved;
    }
    if (def_fd >= 0) dos_close(def_fd);
    return status;
}

// Why the last load could not read a settings file that is there; 0 when
// it could, or when there was none.
int unread_settings_error = 0;
// The size of the settings file the last load read.
long settings_file_bytes = sizeof(DEFS);

} // namespace

std::string SettingsWarningLine() {
    if (unread_settings_error != 0) return kSettingsUnreadLine;
    const std::string problem = SettingsSizeProblem(kSettingsFileName, settings_file_bytes);
    return problem.empty() ? problem : "ERROR:  " + problem + ".  Check every setting.";
}

void ReportUnreadSettings() {
    char host[4096];
    if (!dos_host_path(DefFile, host, sizeof host)) std::snprintf(host, sizeof host, "%s", DefFile);
    if (unread_settings_error != 0) {
        std::fprintf(stderr,
                     "KEMBRILO.DEF: %s could not be read (%s); the default settings were used\n",
                     VisibleText(host).c_str(), dos_error_text(DefFile, unread_settings_error));
        return;
    }
    const std::string problem = SettingsSizeProblem(host, settings_file_bytes);
    if (!problem.empty()) std::fprintf(stderr, "KEMBRILO.DEF: %s\n", VisibleText(problem).c_str());
}

int LoadDefinitions() {
    BuildPath(DefFile, HomeDirectory, kSettingsFileName);
    auto* record = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
    if (record == nullptr) return kStatusNoMemory;

    long file_bytes = -1;
    if (const int status = ReadSettingsFile(DefFile, *record, file_bytes); status != kStatusOk) {
        const int saved = errno;
        unread_settings_error = status == kStatusOpen && saved == ENOENT ? 0 : saved;
        mem_release(record);
        errno = saved;
        return status;
    }
    unread_settings_error = 0;
    settings_file_bytes = file_bytes;

    // The live record is replaced only once the new one is whole, so that a
    // failed reload leaves the old one in place.
    mem_release(definitions);
    definitions = record;
    ApplyPrinterAddress();
    return kStatusOk;
}

int CreateDefaultDefsFile() {
    BuildPath(DefFile, HomeDirectory, kSettingsFileName);
    failed_file[0] = '\0';
    auto* record = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
    if (record == nullptr) return kStatusNoMemory;
    FillDefaultDefinitions(record);

    // A file this call creates is removed again when the record cannot be
    // written into it, so that the next start does not load it as an all-zero
    // record; an existing file is overwritten from its first byte.
    bool created = true;
    int fd = dos_sopen(DefFile, kAccBinary | kAccCreate | kAccExclusive | kAccWriteOnly,
                       kShareDenyWrite, kPermWrite);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = dos_sopen(DefFile, kAccBinary | kAccCreate | kAccWriteOnly, kShareDenyWrite,
                       kPermWrite);
    }
    if (fd >= 0) {
        const int written = dos_write(fd, record, sizeof(DEFS));
        int saved = written < 0 ? errno : ENOSPC;
        bool stored = written == static_cast<int>(sizeof(DEFS));
        // The record may only fail to reach the disk at the close.
        if (dos_close(fd) != 0 && stored) {
            saved = errno;
            stored = false;
        }
        if (!stored) {
            if (created) dos_unlink(DefFile);
            std::memcpy(failed_file, DefFile, sizeof DefFile);
            mem_release(record);
            errno = saved;
            return kStatusWrite;
        }
    }
    // Without a settings file that can be created (a read-only directory, or
    // one held by another program), the program runs on the defaults; saves
    // then fail as any save whose file cannot be opened.
    settings_file_bytes = sizeof(DEFS);
    mem_release(definitions);
    definitions = record;
    ApplyPrinterAddress();
    return kStatusOk;
}

void SaveDefinitions(EditorKind kind, const DEFS* copy) {
    const DEFS* edited = kind == EditorKind::InPlace ? definitions : copy;
    // A save that cannot be done at all (the file cannot be opened) is shown
    // and rolled back like one whose write fails: edits that only look saved
    // would be gone at the next start without a word.
    if (write_settings_file(edited) != kStatusOk) {
        if (kind == EditorKind::InPlace) std::memcpy(definitions, copy, sizeof(DEFS));
        ShowErrorLine(kSaveErrorLine);
        return;
    }
    if (kind == EditorKind::Copy) std::memcpy(definitions, copy, sizeof(DEFS));
}

void CancelDefinitions(EditorKind kind, const DEFS* copy) {
    if (AskToSave(copy) == 1)
        SaveDefinitions(kind, copy);
    else if (kind == EditorKind::InPlace)
        std::memcpy(definitions, copy, sizeof(DEFS));
}

// A PrinterAddress outside 1 to 3 leaves no printer port: all three globals
// become 0, which the port layer never accesses.
void EditSettingsInPlace(const std::function<int()>& edit, const std::function<void(int)>& move) {
    DEFS opening;
    std::memcpy(&opening, definitions, sizeof(DEFS));
    for (;;) {
        const int key = edit();
        if (key == KB_ALT_S) {
            SaveDefinitions(EditorKind::InPlace, &opening);
            break;
        }
        if (key == KB_ESC) {
            CancelDefinitions(EditorKind::InPlace, &opening);
            break;
        }
        move(key);
    }
    CursOff();
}

void ApplyPrinterAddress() {
    const uint16_t choice = definitions->PrinterAddress.get();
    if (choice >= 1 && choice <= kPrinterPortBases.size()) {
        prn_outport = kPrinterPortBases[choice - 1];
        prn_status = static_cast<uint16_t>(prn_outport + kPortStatusOffset);
        prn_strobe = static_cast<uint16_t>(prn_outport + kPortControlOffset);
    } else {
        prn_outport = prn_status = prn_strobe = 0;
    }
}

// --- configuration screen ---------------------------------------------------
namespace {

constexpr int kDirCol = 8;
constexpr int kDirLength = 63;
constexpr int kMainDirRow = 15;
constexpr int kAllusersDirRow = 18;
constexpr int kPortRow = 21;
constexpr int kPortLabelCol = 8;
constexpr int kPortAddressCol = 13;

// A port's base address as the screen shows it: "0x" and four upper-case
// hexadecimal digits.
struct PortAddressText {
    char text[7];
};
constexpr PortAddressText AddressText(uint16_t base) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    PortAddressText t{};
    t.text[0] = '0';
    t.text[1] = 'x';
    for (int i = 0; i < 4; ++i)
        t.text[2 + i] = kDigits[(base >> (12 - 4 * i)) & 0xF];
    return t;
}
static_assert(std::string_view(AddressText(0x3BC).text) == "0x03BC");

// PrinterAddress 1, 2, 3.
constexpr uint16_t kPortChoices = kPrinterPortBases.size();
constexpr PortAddressText kPortAddresses[] = {AddressText(kPrinterPortBases[0]),
                                              AddressText(kPrinterPortBases[1]),
                                              AddressText(kPrinterPortBases[2])};
static_assert(kPrinterPortNames.size() == kPortChoices);

enum class Focus { MainDirectory, AllusersDirectory, PrinterPort };

void DrawSpaceLegend(bool port_has_focus) {
    ScrPrintf(24, 47, "SPACE", port_has_focus ? attr_WRD : attr_WLBK);
    ScrPrintf(24, 52, " Toggle Address  ", port_has_focus ? attr_WBK : attr_WLBK);
}

void DrawConfigureScreen() {
    ScrPrintf(12, 8, "Define Wildcat's directories below.  DO NOT include file names.", attr_BLW);
    ScrPrintf(14, 8, "Wildcat BBS Main Directory", attr_BLLCY);
    const std::string field(kDirLength, ' ');
    ScrPrintf(kMainDirRow, kDirCol, field.c_str(), attr_BKYL);
    ScrPrintf(17, 8, "ALLUSERS.DAT File Directory", attr_BLLCY);
    ScrPrintf(kAllusersDirRow, kDirCol, field.c_str(), attr_BKYL);
    ScrPrintf(20, 8, "Printer Port Address", attr_BLLCY);
    ScrPrintf(kPortRow, kPortLabelCol, "    ", attr_BKYL);
    ScrPrintf(kPortRow, kPortAddressCol, "      ", attr_BKYL);

    ScrPrintf(24, 0, " AltS", attr_WRD);
    ScrPrintf(24, 5, " Save  ", attr_WBK);
    ScrPrintf(24, 12, "AltD", attr_WRD);
    ScrPrintf(24, 16, " Delete  ", attr_WBK);
    ScrPrintf(24, 25, "TAB/ENTER", attr_WRD);
    ScrPrintf(24, 34, " Next Field  ", attr_WBK);
    DrawSpaceLegend(false);
    ScrPrintf(24, 69, "ESC", attr_WRD);
    ScrPrintf(24, 72, " Cancel ", attr_WBK);
}

// Shows the label and address of a valid port choice; any other value leaves
// both boxes as they are.
void ShowPort(uint16_t choice) {
    if (choice < 1 || choice > kPortChoices) return;
    ScrPrintf(kPortRow, kPortLabelCol, kPrinterPortNames[choice - 1], attr_BKYL);
    ScrPrintf(kPortRow, kPortAddressCol, kPortAddresses[choice - 1].text, attr_BKYL);
}

// A directory ends in a separator when its last character is '\' or '/';
// the file layer treats both alike.
template <std::size_t N> void AppendSeparator(char (&slot)[N]) {
    const std::size_t n = slot_text(slot).size();
    if (n > 0 && (slot[n - 1] == '\\' || slot[n - 1] == '/')) return;
    // A directory that fills its slot keeps its text and its NUL: the
    // separator is refused rather than written past the slot or over the
    // directory's last character.
    if (n + 1 >= N) return;
    slot[n] = '\\';
    slot[n + 1] = '\0';
}

template <std::size_t N> void NormaliseDirectory(char (&slot)[N], int row) {
    UpperCaseSlot(slot);
    AppendSeparator(slot);
    ScrPrintf(row, kDirCol, slot, attr_BKYL);
}

// A stored ALLUSERS.DAT directory may name the file itself; the copy keeps
// only the directory, with its separator.
void AdjustAllusersDirectory(DEFS* d) {
    const std::size_t at = slot_text(d->AllusersDatPath).find(kUserFileName);
    if (at != std::string_view::npos)
        std::memset(d->AllusersDatPath + at, 0, sizeof d->AllusersDatPath - at);
    AppendSeparator(d->AllusersDatPath);
}

// Ends the screen from any field: Alt-S saves; Esc saves when the user wants
// the changes kept, otherwise the copy is dropped.
void EndScreen(int key, const DEFS* edited) {
    if (key == KB_ALT_S)
        SaveDefinitions(EditorKind::Copy, edited);
    else
        CancelDefinitions(EditorKind::Copy, edited);
}

} // namespace

// Edits the two Wildcat directories and the printer port in a copy of the
// settings; the live record changes only through a save.
int ConfigureSystem() {
    DrawConfigureScreen();
    DEFS edited;
    std::memcpy(&edited, definitions, sizeof(DEFS));
    AdjustAllusersDirectory(&edited);
    ScrPrintf(kMainDirRow, kDirCol, edited.WildcatMainDirectory, attr_BKYL);
    ScrPrintf(kAllusersDirRow, kDirCol, edited.AllusersDatPath, attr_BKYL);
    ShowPort(edited.PrinterAddress.get());

    int editing = 1;
    Focus focus = Focus::MainDirectory;
    while (editing == 1) {
        if (focus != Focus::PrinterPort) {
            const bool main = focus == Focus::MainDirectory;
            const int row = main ? kMainDirRow : kAllusersDirRow;
            char(&slot)[64] = main ? edited.WildcatMainDirectory : edited.AllusersDatPath;
            const Focus next = main ? Focus::AllusersDirectory : Focus::PrinterPort;
            const Focus previous = main ? Focus::PrinterPort : Focus::MainDirectory;
            DrawSpaceLegend(false);
            const int key = ScrGets(row, kDirCol, kDirLength, attr_BKYL, slot);
            switch (key) {
            case KB_ENTER:
            case KB_TAB:
            case KB_DOWN:
                NormaliseDirectory(slot, row);
                focus = next;
                break;
            case KB_SHIFT_TAB:
            case KB_F10: focus = next; break;
            case KB_UP: focus = previous; break;
            case KB_ALT_S:
            case KB_ESC:
                EndScreen(key, &edited);
                editing = 0;
                break;
            default: break;
            }
            continue;
        }

        DrawSpaceLegend(true);
        int setting_port_addr = 1;
        while (setting_port_addr == 1) {
            CursPos(kPortRow, kPortLabelCol);
            const int key = bios_read_key();
            switch (key) {
            case KB_SPACE: {
                const uint16_t choice = edited.PrinterAddress.get();
                if (choice >= 1 && choice <= kPortChoices) {
                    edited.PrinterAddress.set(static_cast<uint16_t>(choice % kPortChoices + 1));
                    ShowPort(edited.PrinterAddress.get());
                }
                break;
            }
            case KB_ENTER:
            case KB_TAB:
            case KB_DOWN:
                focus = Focus::MainDirectory;
                setting_port_addr = 0;
                break;
            case KB_UP:
                focus = Focus::AllusersDirectory;
                setting_port_addr = 0;
                break;
            case KB_ALT_S:
            case KB_ESC:
                EndScreen(key, &edited);
                setting_port_addr = 0;
                editing = 0;
                break;
            default: break;
            }
        }
    }
    CursOff();
    ApplyPrinterAddress();
    return 0;
}
