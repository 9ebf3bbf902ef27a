// The bridge between the PC services of pc.h and the installed adapters. It
// keeps what the PC's hardware would keep: the two video memories, the video
// mode, the cursor shape and position.
#include "backend.h"
#include "pc.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <string>

namespace {

// Programs draw by writing into one of these two arrays, and nothing reaches the terminal until
// flush_now presents the one the current mode shows. Key reads, delays and explicit waits flush at
// once, while clock and port reads go through video_poll, which limits the rate. The display opens
// on the first call that needs the mode, and flushes before that do nothing. Calls that go to an
// adapter don't check that one is installed, so platform_use has to come first.
std::array<uint8_t, kVideoBytes> colour_memory{};
std::array<uint8_t, kVideoBytes> mono_memory{};

Platform adapters;

constexpr int kModeUnknown = -1;
constexpr uint64_t kFlushIntervalMs = 30;

int video_mode = kModeUnknown;
bool display_open = false;
unsigned cursor_start = kCursorLineColour.start;
unsigned cursor_stop = kCursorLineColour.stop;
int cursor_row = 0;
int cursor_col = 0;
uint64_t last_flush_ms = 0;

void reset_state() {
    colour_memory.fill(0);
    mono_memory.fill(0);
    video_mode = kModeUnknown;
    display_open = false;
    cursor_start = kCursorLineColour.start;
    cursor_stop = kCursorLineColour.stop;
    cursor_row = 0;
    cursor_col = 0;
    last_flush_ms = 0;
}

// Only the three 80-column modes count as an open display. Another answer is still kept as the
// mode, but flushing, mode changes and shutdown then do nothing. An answer equal to kModeUnknown
// makes the next call try again.
void ensure_mode() {
    if (video_mode != kModeUnknown) return;
    video_mode = adapters.console->open_display();
    display_open = video_mode == kVideoModeBw80 || video_mode == kVideoModeColour80 ||
                   video_mode == kVideoModeMono80;
    if (video_mode == kVideoModeMono80) {
        cursor_start = kCursorLineMono.start;
        cursor_stop = kCursorLineMono.stop;
    }
}

const uint8_t* shown_memory() {
    return video_mode == kVideoModeMono80 ? mono_memory.data() : colour_memory.data();
}

void flush_now() {
    if (!display_open) return;
    CursorState cursor;
    cursor.visible = (cursor_start & kCursorHideBit) == 0;
    unsigned start = cursor_start & 0x1F;
    // A cursor three or more lines taller than its start is drawn as a block: start 0, stop 7
    // gives a block, start 6, stop 7 a line.
    cursor.block = cursor_stop >= start + 3;
    cursor.row = cursor_row;
    cursor.col = cursor_col;
    adapters.console->present(shown_memory(), cursor);
    last_flush_ms = adapters.clock->monotonic_ms();
}

} // namespace

void platform_use(const Platform& installed) {
    // A home opened through the adapters that go, or left in the layer below
    // the new ones, is closed: the next run opens its own.
    if (adapters.files != nullptr) adapters.files->open_home(nullptr);
    adapters = installed;
    if (adapters.files != nullptr) adapters.files->open_home(nullptr);
    reset_state();
}

const Platform& platform_current() {
    return adapters;
}

uint8_t* video_memory_colour() {
    return colour_memory.data();
}
uint8_t* video_memory_mono() {
    return mono_memory.data();
}

void bios_get_video_mode(int* mode, int* page) {
    ensure_mode();
    *mode = video_mode;
    *page = 0;
}

// Every mode other than mono becomes colour 80, and bios_get_video_mode then reports that. The
// cursor keeps its shape and place, and the cleared screen shows at the next flush.
void bios_set_video_mode(int mode) {
    ensure_mode();
    if (!display_open) return;
    video_mode = (mode == kVideoModeMono80) ? kVideoModeMono80 : kVideoModeColour80;
    colour_memory.fill(0);
    mono_memory.fill(0);
}

void bios_set_cursor_shape(int start, int stop) {
    cursor_start = static_cast<unsigned>(start) & 0xFF;
    cursor_stop = static_cast<unsigned>(stop) & 0xFF;
}

void bios_set_cursor_pos(int /*page*/, int row, int col) {
    cursor_row = row;
    cursor_col = col;
}

unsigned bios_get_cursor_shape(int /*page*/) {
    // Both halves were cut to a byte when set, so they can't overlap: start 6 and stop 7 give
    // 0x0607.
    return cursor_start << 8 | cursor_stop;
}

unsigned bios_equipment_list() {
    ensure_mode();
    return video_mode == kVideoModeMono80 ? kEquipmentVideoMono80 : kEquipmentVideoColour80;
}

uint16_t bios_read_key() {
    flush_now();
    return adapters.console->read_key();
}

void video_poll() {
    if (!display_open) return;
    // Any flush restarts the interval: after one at 1000 ms, a poll at 1029 does nothing and one
    // at 1030 flushes.
    if (adapters.clock->monotonic_ms() - last_flush_ms >= kFlushIntervalMs) flush_now();
}

void platform_before_wait() {
    flush_now();
}

// The mode stays known, so ensure_mode won't reopen the display until platform_use resets the
// state.
void video_shutdown() {
    if (!display_open) return;
    adapters.console->close_display();
    display_open = false;
}

void console_beep() {
    adapters.console->beep();
}

int dos_sopen(const char* path, unsigned access, unsigned share, unsigned perm) {
    return adapters.files->sopen(path, access, share, perm);
}
int dos_open_home(const char* dir) {
    return adapters.files->open_home(dir);
}
int FileSystem::stat(const char* path, struct stat* st, bool follow_link) {
    const std::string host = host_path(path);
    return follow_link ? ::stat(host.c_str(), st) : ::lstat(host.c_str(), st);
}
const char* dos_error_text(const char* path, int error) {
    struct stat st {};
    if (error == EINVAL && path != nullptr && adapters.files->stat(path, &st, true) == 0) {
        if (S_ISFIFO(st.st_mode)) return "a FIFO, not a regular file";
        if (S_ISCHR(st.st_mode)) return "a character device, not a regular file";
        if (S_ISBLK(st.st_mode)) return "a block device, not a regular file";
        if (S_ISSOCK(st.st_mode)) return "a socket, not a regular file";
    }
    return std::strerror(error);
}
int dos_read(int fd, void* buf, unsigned count) {
    return adapters.files->read(fd, buf, count);
}
int dos_write(int fd, const void* buf, unsigned count) {
    return adapters.files->write(fd, buf, count);
}
long dos_lseek(int fd, long offset, int origin) {
    return adapters.files->lseek(fd, offset, origin);
}
int dos_read_at(int fd, void* buf, unsigned count, long offset) {
    return adapters.files->read_at(fd, buf, count, offset);
}
int FileSystem::read_at(int fd, void* buf, unsigned count, long offset) {
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    const long position = lseek(fd, 0, kSeekCur);
    if (position < 0 || lseek(fd, offset, kSeekSet) != offset) return -1;
    const int got = read(fd, buf, count);
    const int why = errno;
    if (lseek(fd, position, kSeekSet) != position) return -1;
    errno = why;
    return got;
}
int dos_close(int fd) {
    return adapters.files->close(fd);
}
int dos_commit(int fd) {
    return adapters.files->commit(fd);
}
int dos_unlink(const char* path) {
    return adapters.files->unlink(path);
}
int dos_rename(const char* from, const char* to) {
    return adapters.files->rename(from, to);
}
bool dos_getcwd(char* buf, std::size_t size) {
    return adapters.files->getcwd(buf, size);
}
bool dos_host_path(const char* path, char* buf, std::size_t size) {
    const std::string host = adapters.files->host_path(path);
    if (buf == nullptr || host.size() >= size) return false;
    std::memcpy(buf, host.c_str(), host.size() + 1);
    return true;
}

// A program waits for the printer by reading its status over and over, and
// for a time by reading the clock: both bring the terminal up to date at the
// flush rate, so that no screen change waits behind such a loop.
uint8_t port_in(uint16_t port) {
    video_poll();
    return adapters.ports->in(port);
}
void port_out(uint16_t port, uint8_t value) {
    adapters.ports->out(port, value);
}
void printer_run_begin(const char* title, PrintRunKind kind) {
    adapters.ports->begin_print_run(title, kind);
}
bool printer_run_end() {
    return adapters.ports->end_print_run();
}

long clock_time_of_day() {
    video_poll();
    return adapters.clock->time_of_day();
}
uint64_t clock_monotonic_ms() {
    // The clock is read again after the poll, so the result includes the time a flush took.
    video_poll();
    return adapters.clock->monotonic_ms();
}
void clock_delay_ms(unsigned ms) {
    flush_now();
    adapters.clock->delay_ms(ms);
}

void* mem_zalloc(std::size_t bytes) {
    return adapters.memory->zalloc(bytes);
}
void mem_release(void* block) {
    if (block != nullptr) adapters.memory->release(block);
}
