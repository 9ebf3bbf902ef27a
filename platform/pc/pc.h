// The PC services the program is written against: text video memory, the BIOS
// video and keyboard services, DOS file services, the parallel-port registers,
// the clock and zero-filled memory. On Linux these are our own implementations
// (see ../backend.h); program code calls only the functions in this header,
// the one header of the platform on its include path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// === This machine ===
// Installs the real PC services of this Linux machine (the terminal on
// /dev/tty, the file system, the printer ports through ppdev and CUPS, the clock, the
// heap) and the signal handlers that give the terminal back on every way out.
// The process entry calls it once, before anything else.
void platform_use_host();
// The same services for a command-line tool, without the terminal's signal
// handlers (a tool never opens the display); SIGXFSZ is caught and counted
// (out_size_limit_reached), so that a write past the file size limit fails as
// any write does and is known to have failed.
void platform_use_host_command();

// === Text video memory ===
// 80 x 25 cells of two bytes: character code (CP437) then attribute.
inline constexpr int kScreenRows = 25;
inline constexpr int kScreenCols = 80;
inline constexpr int kVideoBytes = kScreenRows * kScreenCols * 2;

uint8_t* video_memory_colour(); // segment B800, offset 0
uint8_t* video_memory_mono();   // segment B000, offset 0

// === BIOS video services (INT 10h) ===
// The text modes.
inline constexpr int kVideoModeBw40 = 0;     // 40 x 25, shades of grey
inline constexpr int kVideoModeColour40 = 1; // 40 x 25, colour
inline constexpr int kVideoModeBw80 = 2;     // 80 x 25, shades of grey
inline constexpr int kVideoModeColour80 = 3; // 80 x 25, colour (video memory B800)
inline constexpr int kVideoModeMono80 = 7;   // 80 x 25, monochrome adapter (B000)
// Cursor shapes: the first and the last scan line of the cell the cursor
// covers. Bit 5 of the start line hides the cursor.
struct CursorShape {
    int start, stop;
};
inline constexpr CursorShape kCursorLineColour{6, 7}; // the underline, as the BIOS starts
inline constexpr CursorShape kCursorBlockColour{4, 7};
inline constexpr CursorShape kCursorLineMono{11, 12};
inline constexpr CursorShape kCursorBlockMono{4, 12};
inline constexpr unsigned kCursorHideBit = 0x20;
// Bits 4-5 of the equipment list: the initial video mode.
inline constexpr unsigned kEquipmentVideoMask = 0x30;
inline constexpr unsigned kEquipmentVideoColour80 = 0x20;
inline constexpr unsigned kEquipmentVideoMono80 = 0x30;

// Service 0Fh: the current mode and active page. On Linux the first call opens
// the terminal: kVideoModeColour80 on a colour terminal, kVideoModeBw80 (the
// attributes kept) on one without colours, and kVideoModeColour40 when there
// is no controlling terminal, its type is unknown, it cannot place the cursor
// or it is smaller than 80 x 25.
void bios_get_video_mode(int* mode, int* page);
void bios_set_video_mode(int mode);                   // service 00h
void bios_set_cursor_shape(int start, int stop);      // service 01h
void bios_set_cursor_pos(int page, int row, int col); // service 02h
unsigned bios_get_cursor_shape(int page);             // service 03h: start << 8 | stop
unsigned bios_equipment_list();                       // INT 11h

// === BIOS keyboard service (INT 16h, 00h) ===
// Waits for a key and returns scan code * 256 + character code. Everything
// written into video memory is on the terminal before it waits.
uint16_t bios_read_key();

// The codes of the keys the program reads.
inline constexpr uint16_t KB_ESC = 0x011B;
inline constexpr uint16_t KB_ENTER = 0x1C0D;
inline constexpr uint16_t KB_SPACE = 0x3920;
inline constexpr uint16_t KB_BACKSPACE = 0x0E08;
inline constexpr uint16_t KB_TAB = 0x0F09;
inline constexpr uint16_t KB_SHIFT_TAB = 0x0F00;
inline constexpr uint16_t KB_CTRL_Y = 0x1519;
inline constexpr uint16_t KB_Y = 0x1559;
inline constexpr uint16_t KB_y = 0x1579;
inline constexpr uint16_t KB_N = 0x314E;
inline constexpr uint16_t KB_n = 0x316E;
inline constexpr uint16_t KB_ALT_S = 0x1F00;
inline constexpr uint16_t KB_ALT_D = 0x2000;
inline constexpr uint16_t KB_F10 = 0x4400;
inline constexpr uint16_t KB_HOME = 0x4700;
inline constexpr uint16_t KB_UP = 0x4800;
inline constexpr uint16_t KB_LEFT = 0x4B00;
inline constexpr uint16_t KB_RIGHT = 0x4D00;
inline constexpr uint16_t KB_END = 0x4F00;
inline constexpr uint16_t KB_DOWN = 0x5000;
inline constexpr uint16_t KB_INS = 0x5200;
inline constexpr uint16_t KB_DEL = 0x5300;
inline constexpr uint16_t KB_CTRL_LEFT = 0x7300;
inline constexpr uint16_t KB_CTRL_RIGHT = 0x7400;

// === Display housekeeping without a PC counterpart ===
// Long operations call this now and then: it brings the terminal up to date
// with video memory at a bounded rate (at most once per 30 ms), never per call.
// Reading the printer status (port_in) and the clock do the same, so a
// loop that waits on them shows the screen; every service that waits itself
// (the key read, the delay, a port claim that waits) shows it first.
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
// Not a DOS bit: the path is a host path as a command line gives it, opened
// as written (no DOS mapping, and a relative one from the current directory,
// not from the home).
inline constexpr unsigned kAccAsGiven = 0x10000;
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
// only (for files that carry users' personal data); an existing file opened
// with it for writing is made owner-only.
inline constexpr unsigned kPermPrivate = 0x1000;
// Seek origins.
inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

// Paths: '\' and '/' both separate; a leading drive letter ("C:") starts at the
// root; each component is matched exactly, else case-insensitively when exactly
// one directory entry matches. Once the home is open (dos_open_home), a path
// that begins with the home's name, and a relative one, are taken from the
// home. Every call returns -1 and sets errno on failure.
// An open reaches regular files only (others fail at once: EISDIR, EINVAL), and
// an open with write access or create never follows a symbolic link (ELOOP).
int dos_sopen(const char* path, unsigned access, unsigned share, unsigned perm);
// Opens the program's home directory `dir` (a host path, used as written; ""
// is the current directory) once for the whole run: from then on every path
// that begins with `dir` names the entry of the directory `dir` led to at
// this call, wherever `dir` leads later (a link re-pointed, a directory
// renamed), and so does every relative path. 0, or -1 (ENOTDIR, ENOENT...).
int dos_open_home(const char* dir);
// The words for an open of `path` that failed with `error`, for a report: what
// the name leads to when that is no regular file ("a FIFO, not a regular
// file"), else the system's text for the error.
const char* dos_error_text(const char* path, int error);
int dos_read(int fd, void* buf, unsigned count);        // bytes read, 0 at end
int dos_write(int fd, const void* buf, unsigned count); // bytes of buf taken
long dos_lseek(int fd, long offset, int origin);
// Reads the bytes stored at `offset` (no text-mode conversion) without moving
// the file position: bytes read, fewer only at the end. Several threads may
// read one file so at once only while no bytes wait to be written to it:
// such bytes are written first, and while another positioned read is under
// way that fails with EBUSY.
int dos_read_at(int fd, void* buf, unsigned count, long offset);
int dos_close(int fd);
// Puts everything written to the file so far on the disk, so that it lasts
// through a crash or a power failure (DOS's commit-file service).
int dos_commit(int fd);
int dos_unlink(const char* path);
// The current directory with a trailing '/'; false when it does not fit.
bool dos_getcwd(char* buf, std::size_t size);
// Replaces `to` by `from` in one step (used to save a file whole). Renamed
// while the program still holds it open from its exclusive create, the new
// file takes the owner, group and permission bits of a regular file it
// replaces (the owner where permitted; never a set-user-id or set-group-id
// bit), and one opened with kPermPrivate stays owner-only; the rename fails
// (ESTALE) when `from` no longer names the file that create made. After a
// dos_commit of the file the rename itself is put on the disk too. A link at
// `to` is replaced, never followed.
int dos_rename(const char* from, const char* to);
// The absolute host path the file services reach for a DOS path, for
// messages; false when it does not fit.
bool dos_host_path(const char* path, char* buf, std::size_t size);

// === Output of the command-line tools ===
// Where a tool's result goes: standard output (a null path), or what `path`
// leads to once opened:
// - a regular file, a symbolic link to one, or nothing yet: a file that
//   appears under its name only once it is complete. It is written beside
//   `path` under a temporary name, readable and writable by its owner only
//   (it holds users' personal data), and renamed over `path` by out_commit;
//   a symbolic link at `path` is replaced, never written through. A signal
//   that ends the process (a crash too) removes the temporary file;
// - a character device (a terminal), a FIFO or a socket, also through a
//   link, and the file that is already standard output or standard error:
//   written into as it is, never replaced and never changed in its mode.
//   A FIFO, socket or device is written into only when it and every
//   symbolic link on the way to it belong to the user or to root (EPERM
//   otherwise); the null device and the process's controlling terminal
//   always. A FIFO that no process opens for reading within 10 seconds is
//   given up (ENXIO);
// - a directory (EISDIR) or anything else (EINVAL): refused, nothing made.
// One output at a time. Every call returns -1 and sets errno on failure.
int out_open(const char* path);                                // a handle
int out_write(int handle, const void* buf, std::size_t count); // 0: all of buf stored
int out_commit(int handle);   // completes the output and closes the handle
void out_abandon(int handle); // removes the temporary file and closes the handle
// Why the last out_open failed when errno alone does not say (whose node a
// refused FIFO is, how long a FIFO went without a reader); else empty.
const char* out_open_failure();
// True once a write of the process went past its file size limit (ulimit -f):
// such a write fails, and a library that does not check its writes may have
// lost bytes without saying so.
bool out_size_limit_reached();
// True when the output is a terminal, which would act on control bytes.
bool out_is_terminal(int handle);
// True when `path` itself (not a link's target) is the open file `fd`: an
// output there would replace that file.
bool out_is_open_file(const char* path, int fd);

// A scratch file for a library that writes only to named files: new, empty,
// readable and writable by its owner only, in a new directory that only its
// owner may enter, under $TMPDIR (or /tmp, also when TMPDIR is a directory
// other users may change). `file` and `dir` receive paths that lead to the
// file and to its directory through the process's own descriptors, whatever
// becomes of their names. A signal that ends the process removes both, and a
// scratch directory that a process killed outright left is removed by the
// next one of the same user. One scratch file at a time; 0, or -1 (errno).
int out_scratch_make(char* file, std::size_t file_size, char* dir, std::size_t dir_size);
// Reads the scratch file on from where the last read ended (its start at
// first): the bytes read, 0 at its end, or -1 (errno).
long out_scratch_read(void* buf, std::size_t count);
// Removes the scratch file and its directory.
void out_scratch_remove();
// The directory the scratch directory is (or was to be) made in, for messages.
const char* out_scratch_place();
// The TMPDIR that was passed over because other users may change it, or null.
const char* out_scratch_passed_tmpdir();

// === The character set: code page 437 ===
// How the control codes (0x00-0x1F and 0x7F) read: as the glyphs the PC
// shows for them on the screen and on a page (0x00 a space), or as the
// control characters that text for a file or a printer holds (tabs, line
// ends, form feeds).
enum class Cp437Controls { AsGlyphs, AsControls };
// The Unicode character of CP437 code `c`: IBM's code page 437 for the
// printable codes, the control codes as `controls` says.
char32_t Cp437ToUnicode(uint8_t c, Cp437Controls controls);
// The same character in UTF-8. Returns the number of bytes written to `out`
// (1 to 3).
int Cp437ToUtf8(uint8_t c, char out[3], Cp437Controls controls);

// === Parallel-port registers ===
// The base I/O addresses of the three printer ports a PC can have, in the
// order of the settings' printer choices 1, 2 and 3. Each port has its data
// register at the base, its status register and its control register after it.
inline constexpr std::array<uint16_t, 3> kPrinterPortBases = {0x378, 0x278, 0x3BC};
// The names of those ports, as the configuration screen shows them and as
// print queues that serve them are called.
inline constexpr std::array<const char*, 3> kPrinterPortNames = {"Prn1", "Prn2", "Prn3"};
inline constexpr uint16_t kPortStatusOffset = 1;
inline constexpr uint16_t kPortControlOffset = 2;
// Status register bits a printer driver looks at.
inline constexpr uint8_t kPortStatusNotBusy = 0x80; // the BUSY line, inverted
inline constexpr uint8_t kPortStatusNoAck = 0x40;   // no acknowledge pulse
inline constexpr uint8_t kPortStatusPaperOut = 0x20;
// Control register bits: STROBE (takes the byte on the data lines), INIT
// (held at 1: the printer is not being reset) and SELECT IN.
inline constexpr uint8_t kPortControlStrobe = 0x01;
inline constexpr uint8_t kPortControlInit = 0x04;
inline constexpr uint8_t kPortControlSelectIn = 0x08;

uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

// === Printer housekeeping without a PC counterpart ===
// The output stage brackets each print run with these. A printer port served
// by a print queue turns the bytes of one run into one print job named
// `title`, handed to the queue when the run ends; a port with a printer on
// its wires ignores them. Bytes outside a run are not taken by a queue.
// An envelope run asks a queue that makes pages for envelope paper.
enum class PrintRunKind { Listing, Envelopes };
// The paper of a US No. 10 envelope, as CUPS names the media: what an
// envelope run asks of such a queue, and the exporter's envelopes of that size.
inline constexpr const char* kMediaEnvelope10 = "na_number-10_4.125x9.5in";
void printer_run_begin(const char* title, PrintRunKind kind);
// False when a print queue did not take the run's job (it refused it when
// it was complete, or the job was lost on its way); true otherwise.
bool printer_run_end();

// === Print jobs of the command-line tools ===
// A document a tool made, sent to a print queue of the system's print service
// (CUPS, found as for the printer ports) as one job: the queue creates it
// only once the whole document has come, so a tool that fails or is killed
// on the way leaves no job behind. One job at a time.
enum class PrintDocument { Pdf, Utf8Text };
struct PrintJobDetails {
    const char* queue;
    const char* title;
    PrintDocument document;
    // The paper the document was made for, as CUPS names it ("Letter",
    // "iso_dl_110x220mm"), or null. Asked for unless the user's lpoptions
    // for the queue name a media.
    const char* media;
    // The pages at the size they were made (print-scaling=none), not fitted
    // to the printer's printable area.
    bool actual_size;
};
// A handle, or -1 when the queue does not exist or the service cannot be
// reached (print_job_said tells why).
int print_job_open(const PrintJobDetails& details);
int print_job_write(int job, const void* buf, std::size_t count); // 0, or -1
// Completes the document: 0 when the queue took the job, -1 when it
// refused it or it was lost. `queue_stopped` tells whether the queue was
// stopped: it keeps the job until it is started again.
int print_job_finish(int job, bool* queue_stopped);
void print_job_abandon(int job); // the queue gets no job
// What the print service said of the last call that failed, in its words.
const char* print_job_said();

// === Clock ===
long clock_time_of_day();         // seconds, as the C library's time()
void clock_delay_ms(unsigned ms); // the terminal is brought up to date first
// Milliseconds on a clock that never steps back, whatever the time of day is
// set to meanwhile: for measuring waits.
uint64_t clock_monotonic_ms();

// === Processors ===
// The number of processors this process may run on (its affinity, as set by
// taskset or a container's limit), at least 1.
int processors_available();
// True when the process's address space is limited (ulimit -v): each thread's
// stack and heap arena count against the limit, whether used or not.
bool address_space_limited();
// The kinds of work whose records or pages are made on several threads while
// the calling thread writes the results in order.
enum class FormatWork { ExportText, PdfPages, PrintRun };
// The threads that format for `work` beside the calling thread: one for each
// processor available but the calling thread's, and no more than the work
// can use (beyond that, writing in order is the limit); 0 with one processor.
int processors_formatters(FormatWork work);
// Runs a job of `blocks` numbered blocks: `make(block, slot, context)`
// prepares blocks 0, 1, 2, ... on other threads, several at once, each into
// the buffers of its slot (block % slots), and `take(block, slot, context)`
// is called on the calling thread for block 0, 1, 2, ... in order, each
// after its make returned; a slot is made again only after its previous
// block was taken. take returns false to stop the job: no later block is
// taken, and blocks being made are finished first. Makes blocks on one
// thread fewer than the processors available (the calling thread has one
// of its own) and than slots, and on the calling thread too while the block
// it is to take next is not made yet and a slot is free; with one processor,
// or when no thread can be had, both run on the calling thread, block after
// block, in slot 0.
// Returns when the job has ended.
void run_blocks(long blocks, int slots, void (*make)(long block, int slot, void* context),
                bool (*take)(long block, int slot, void* context), void* context);

// === Memory ===
// Zero-filled allocation; returns null when memory cannot be had.
void* mem_zalloc(std::size_t bytes);
void mem_release(void* block);
