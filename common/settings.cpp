// The settings file's defaults and its reading.
#include "settings.h"

#include <cerrno>
#include <string>

namespace {

template <std::size_t N> void terminate_slot(char (&slot)[N]) {
    slot[N - 1] = '\0';
}

// Every string slot keeps its NUL inside the slot, even in a damaged file, so
// that no reader can run past it. A valid file already has NULs there.
void terminate_string_slots(DEFS* d) {
    terminate_slot(d->WildcatMainDirectory);
    terminate_slot(d->AllusersDatPath);
    for (auto& name : d->DisqualifyName)
        terminate_slot(name);
    for (auto& line : d->ZIPInclude)
        terminate_slot(line);
    for (auto& line : d->ZIPExclude)
        terminate_slot(line);
    terminate_slot(d->PrintFileName);
    for (auto& line : d->ReturnAddress)
        terminate_slot(line);
}

template <std::size_t N> void set_slot(char (&slot)[N], std::string_view text) {
    std::memset(slot, 0, N);
    std::memcpy(slot, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

void fill_defaults(DEFS* d) {
    std::memset(d, 0, sizeof(DEFS));
    set_slot(d->WildcatMainDirectory, "C:\\WILDCAT\\");
    set_slot(d->AllusersDatPath, "C:\\WILDCAT\\DATA\\");
    d->ZIPFlag.set(0);
    for (auto& line : d->ZIPInclude)
        std::memset(line, ' ', 54);
    for (auto& line : d->ZIPExclude)
        std::memset(line, ' ', 54);
    for (int i = 0; i < 30; ++i)
        d->PrintFlags[i].set((i <= 11 || i == 19) ? kFlagYes : kFlagNo);
    for (int i = 0; i < 16; ++i)
        d->PrintFunctions[i].set(i <= 1 ? kFlagYes : kFlagNo);
    set_slot(d->PrintFileName, kCapturedTextName);
    d->PrinterAddress.set(1);
}

} // namespace

void FillDefaultDefinitions(DEFS* d) {
    fill_defaults(d);
}

std::string SettingsSizeProblem(std::string_view name, long file_bytes) {
    if (file_bytes < 0 || file_bytes == static_cast<long>(sizeof(DEFS))) return {};
    return std::string(name) + " is " + std::to_string(file_bytes) + " bytes, not " +
           std::to_string(sizeof(DEFS));
}

int ReadSettingsFile(const char* path, DEFS& d, long& file_bytes) {
    std::memset(&d, 0, sizeof d);
    file_bytes = -1;
    const int fd = dos_sopen(path, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    if (fd < 0) return kStatusOpen;
    // A short or empty file is accepted: what it does not supply stays zero.
    if (dos_read(fd, &d, sizeof(DEFS)) < 0) {
        const int saved = errno;
        dos_close(fd);
        errno = saved;
        return kStatusRead;
    }
    file_bytes = dos_lseek(fd, 0, kSeekEnd);
    dos_close(fd);
    terminate_string_slots(&d);
    return kStatusOk;
}
