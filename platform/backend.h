// The adapters behind pc.h. platform.cpp forwards every PC service to the
// adapters installed here; main() installs the real ones (platform_use_host),
// tests install doubles. Nothing else chooses between them. Program code
// never includes this header: the build gives it pc.h only.
#pragma once

#include "pc.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

// What the terminal has to show besides the cells.
struct CursorState {
    bool visible = false;
    bool block = false; // block shape; otherwise the underline shape
    int row = 0;
    int col = 0;
};

class Console {
  public:
    virtual ~Console() = default;
    // Opens the display; returns the BIOS mode it stands for (pc.h):
    // kVideoModeColour80, kVideoModeBw80 on a terminal without colours,
    // kVideoModeMono80, or kVideoModeColour40 when there is no terminal or it
    // cannot show the screen.
    virtual int open_display() = 0;
    // Brings the terminal up to date with the 4000-byte cell image.
    virtual void present(const uint8_t* cells, const CursorState& cursor) = 0;
    // Waits for a key; returns its BIOS code.
    virtual uint16_t read_key() = 0;
    // Leaves full-screen mode and restores the terminal; idempotent.
    virtual void close_display() = 0;
    virtual void beep() = 0;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    virtual int sopen(const char* path, unsigned access, unsigned share, unsigned perm) = 0;
    virtual int read(int fd, void* buf, unsigned count) = 0;
    virtual int write(int fd, const void* buf, unsigned count) = 0;
    virtual long lseek(int fd, long offset, int origin) = 0;
    // A positioned read that leaves the position as it was; by default a seek,
    // a read and a seek back, one caller at a time.
    virtual int read_at(int fd, void* buf, unsigned count, long offset);
    virtual int close(int fd) = 0;
    // Puts what was written to the file on the disk (see dos_commit); a layer
    // with no disk below it has nothing to do.
    virtual int commit(int /*fd*/) { return 0; }
    virtual int unlink(const char* path) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual bool getcwd(char* buf, std::size_t size) = 0;
    // The host path a DOS path names, for messages; the path itself by default.
    virtual std::string host_path(const char* path) { return path != nullptr ? path : ""; }
    // Opens the home (see dos_open_home); nullptr closes it. A layer without
    // directories has nothing to open.
    virtual int open_home(const char* /*dir*/) { return 0; }
    // What the entry `path` is, found as an open would find it: the link
    // itself, or with `follow_link` what it leads to; by default lstat(2) or
    // stat(2) of host_path.
    virtual int stat(const char* path, struct stat* st, bool follow_link);
};

class PortIO {
  public:
    virtual ~PortIO() = default;
    virtual uint8_t in(uint16_t port) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
    // A print run begins and ends (see printer_run_begin in pc.h). Ports
    // that are wires only have nothing to do.
    virtual void begin_print_run(const char* /*title*/, PrintRunKind /*kind*/) {}
    // False when a job of the run was not taken.
    virtual bool end_print_run() { return true; }
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual long time_of_day() = 0; // seconds
    virtual void delay_ms(unsigned ms) = 0;
    virtual uint64_t monotonic_ms() = 0; // for the display's flush rate
};

class Memory {
  public:
    virtual ~Memory() = default;
    virtual void* zalloc(std::size_t bytes) = 0;
    virtual void release(void* block) = 0;
};

struct Platform {
    Console* console = nullptr;
    FileSystem* files = nullptr;
    PortIO* ports = nullptr;
    Clock* clock = nullptr;
    Memory* memory = nullptr;
};

// Brings the terminal up to date with video memory at once. An adapter calls
// it before a call that may wait longer than the display's flush interval
// (30 ms), so that the user sees the screen the program has drawn while it
// waits; the key read and the clock's delay do it themselves.
void platform_before_wait();

// Installs a set of adapters and resets the layer's own state (video memory
// zeroed, cursor shape, mode not yet read, no home open).
void platform_use(const Platform& adapters);
const Platform& platform_current();

// platform_use_host() and platform_use_host_command() (pc.h) install the
// real adapters below.

// Factories of the real adapters, each in its own source file.
Console* host_console();
// The DOS file services of the program: host_raw_files() under buffered_files().
FileSystem* host_files();
// The file services one system call per call: binary transfers, no buffer.
FileSystem* host_raw_files();
// Text mode, read-ahead and write-behind on top of `raw`, which must outlive
// the result (tests put a fault-injecting double there).
std::unique_ptr<FileSystem> buffered_files(FileSystem& raw);
PortIO* host_ports();
Clock* host_clock();
Memory* host_memory();
