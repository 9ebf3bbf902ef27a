// The PC services the program is written against: text video memory, the BIOS
// video and keyboard services, DOS file services, the parallel-port registers,
// the clock and zero-filled memory. On Linux these are our own implementations
// (see ../backend.h); program code calls only the functions in this header,
// the one header of the platform on its include path.
#pragma once

#include <cstddef>
#include <cstdint>

// === This machine ===
// Installs the real PC services of this Linux machine (the terminal on
// /dev/tty, the file system, the printer ports through ppdev, the clock, the
// heap) and the signal handlers that give the terminal back on every way out.
// The process entry calls it once, before anything else.
void platform_use_host();

// === Text video memory ===
// 80 x 25 cells of two bytes: character code (CP437) then attribute.
inline constexpr int kScreenRows = 25;
inline constexpr int kScreenCols = 80;
inline constexpr int kVideoBytes = kScreenRows * kScreenCols * 2;

uint8_t* video_memory_colour(); // segment B800, offset 0
uint8_t* video_memory_mono();   // segment B000, offset 0

// === BIOS video services (INT 10h) ===
// Service 0Fh: the current mode and active page. On Linux the first call opens
// the terminal: mode 3 on a colour terminal, 7 on one without colours, and 1 (a
// 40-column mode) when there is no controlling terminal or it is smaller than
// 80 x 25.
void bios_get_video_mode(int* mode, int* page);
void bios_set_video_mode(int mode);                   // service 00h
void bios_set_cursor_shape(int start, int stop);      // service 01h; bit 5 of start hides
void bios_set_cursor_pos(int page, int row, int col); // service 02h
unsigned bios_get_cursor_shape(int page);             // service 03h: start << 8 | stop
unsigned bios_equipment_list();                       // INT 11h; bits 4-5 = 11b: monochrome

// === BIOS keyboard service (INT 16h, 00h) ===
// Waits for a key and returns scan code * 256 + character code. Everything
// written into video memory is on the terminal before it waits.
uint16_t bios_read_key();

// === Display housekeeping without a PC counterpart ===
// Long operations call this now and then: it brings the terminal up to date
// with video memory at a bounded rate (at most once per 30 ms), never per call.
void video_poll();
// Leave the full-screen display and give the terminal back in its normal state
// (the PC's "clear the screen" at shutdown). Safe to call more than once.
void video_shutdown();
// Sound the terminal bell.
void console_beep();

// === DOS file services ===
// Access codes of the DOS C library.
inline constexpr unsigned kAccReadOnly = 0x0001;
inline constexpr unsigned kAccWriteOnly = 0x0002;
inline constexpr unsigned kAccReadWrite = 0x0004;
inline constexpr unsigned kAccCreate = 0x0100;
inline constexpr unsigned kAccTruncate = 0x0200;
inline constexpr unsigned kAccExclusive = 0x0400;
inline constexpr unsigned kAccAppend = 0x0800;
inline constexpr unsigned kAccText = 0x4000;
inline constexpr unsigned kAccBinary = 0x8000;
// Sharing modes.
inline constexpr unsigned kShareCompat = 0x00;
inline constexpr unsigned kShareDenyAll = 0x10;
inline constexpr unsigned kShareDenyWrite = 0x20;
inline constexpr unsigned kShareDenyRead = 0x30;
inline constexpr unsigned kShareDenyNone = 0x40;
// Permission argument of a create.
inline constexpr unsigned kPermWrite = 0x80;
inline constexpr unsigned kPermRead = 0x100;
// Not a DOS bit: a file created with it is readable and writable by its owner
// only (for files that carry users' personal data).
inline constexpr unsigned kPermPrivate = 0x1000;
// Seek origins.
inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

// Paths: '\' and '/' both separate; a leading drive letter ("C:") starts at the
// root; each component is matched exactly, else case-insensitively when exactly
// one directory entry matches. Every call returns -1 and sets errno on failure.
int dos_sopen(const char* path, unsigned access, unsigned share, unsigned perm);
int dos_read(int fd, void* buf, unsigned count);        // bytes read, 0 at end
int dos_write(int fd, const void* buf, unsigned count); // bytes of buf taken
long dos_lseek(int fd, long offset, int origin);
int dos_close(int fd);
int dos_unlink(const char* path);
// The current directory with a trailing '/'; false when it does not fit.
bool dos_getcwd(char* buf, std::size_t size);
// Replaces `to` by `from` in one step, keeping the permission bits of the file
// it replaces (used to save the settings file whole).
int dos_rename(const char* from, const char* to);

// === Parallel-port registers ===
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

// === Clock ===
long clock_time_of_day();         // seconds, as the C library's time()
void clock_delay_ms(unsigned ms); // the terminal is brought up to date first

// === Memory ===
// Zero-filled allocation; returns null when memory cannot be had.
void* mem_zalloc(std::size_t bytes);
void mem_release(void* block);
