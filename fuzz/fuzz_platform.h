// The PC services for the fuzz targets, all in memory: files in a map, a
// keyboard that answers Esc and then N, a ready printer, a clock that moves
// one second per read. Nothing touches the disk or the terminal, so that
// each input runs in microseconds.
#pragma once

#include "backend.h"
#include "kembrilo.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class MemFiles final : public FileSystem {
  public:
    std::map<std::string, Bytes> files;
    // When set, reads of this file see it grow by `growth` bytes per read, as
    // a file that another program is still appending to.
    std::string growing_path;
    std::size_t growth = 0;

    int sopen(const char* path, unsigned access, unsigned share, unsigned perm) override;
    int read(int fd, void* buf, unsigned count) override;
    int write(int fd, const void* buf, unsigned count) override;
    long lseek(int fd, long offset, int origin) override;
    int close(int fd) override;
    int unlink(const char* path) override;
    int rename(const char* from, const char* to) override;
    bool getcwd(char* buf, std::size_t size) override;
    int open_count() const { return static_cast<int>(open_.size()); }

  private:
    struct Open {
        std::string path;
        std::size_t pos = 0;
        bool append = false;
        std::size_t visible = 0; // of a growing file
    };
    std::map<int, Open> open_;
    int next_fd_ = 3;
};

// Hands out the scripted keys, then Esc and N by turns; aborts after too
// many keys, since a screen that never ends on Esc is a fault.
class KeyConsole final : public Console {
  public:
    std::deque<uint16_t> keys;
    int keys_read = 0;
    int open_display() override { return 3; }
    void present(const uint8_t*, const CursorState&) override {}
    uint16_t read_key() override;
    void close_display() override {}
    void beep() override {}
};

// A printer that is always ready; collects the bytes strobed to it.
class ReadyPorts final : public PortIO {
  public:
    std::string printed;
    uint8_t in(uint16_t) override { return 0xDF; }
    void out(uint16_t port, uint8_t value) override {
        if (port == kPrinterPortBases[0]) printed.push_back(static_cast<char>(value));
    }
};

class StepClock final : public Clock {
  public:
    long now = 1000;
    long time_of_day() override { return now++; }
    void delay_ms(unsigned) override {}
    uint64_t monotonic_ms() override { return static_cast<uint64_t>(now++) * 1000; }
};

class HeapMemory final : public Memory {
  public:
    int live = 0;
    void* zalloc(std::size_t bytes) override;
    void release(void* block) override;
};

struct FuzzPlatform {
    MemFiles files;
    KeyConsole console;
    ReadyPorts ports;
    StepClock clock;
    HeapMemory memory;

    // Installs the doubles and the state start-up leaves for the screens:
    // home directory "/H/", colour video memory, no settings record.
    void Install();
};

// Ends the process with a message when a documented rule is broken, so that
// libFuzzer reports the input.
[[noreturn]] void Broken(const char* what);
inline void Check(bool ok, const char* what) {
    if (!ok) Broken(what);
}

inline constexpr std::size_t kDefsSize = sizeof(DEFS);
inline constexpr std::size_t kRecordSize = sizeof(TUserRec);
