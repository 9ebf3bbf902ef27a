// The real clock and heap, the printer ports put together from their parts,
// and the installation of the real adapters.
#include "backend.h"
#include "hostoutput.h"
#include "pc.h"
#include "printerports.h"
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <time.h>

namespace {

class HostClock final : public Clock {
  public:
    long time_of_day() override { return static_cast<long>(std::time(nullptr)); }
    void delay_ms(unsigned ms) override {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        // A signal (a resume after a stop) cuts the sleep short: the screen
        // is shown again, then the rest of the time is slept.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
            platform_before_wait();
    }
    uint64_t monotonic_ms() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u +
               static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
};

class HostMemory final : public Memory {
  public:
    void* zalloc(std::size_t bytes) override { return std::calloc(1, bytes); }
    void release(void* block) override { std::free(block); }
};

} // namespace

Clock* host_clock() {
    static HostClock clock;
    return &clock;
}

Memory* host_memory() {
    static HostMemory memory;
    return &memory;
}

// The three printer ports: a print queue named after a port, else the
// device at its address, else the default queue.
PortIO* host_ports() {
    static ParallelPorts parallel("/proc/sys/dev/parport", "/dev", host_ppdev_system());
    static PrinterPorts ports(
        &parallel, [](uint16_t base) { return parallel.present(base); },
        [] { return host_clock()->monotonic_ms(); });
    return &ports;
}

void platform_use_host_command() {
    // A write past the file size limit (ulimit -f) fails with EFBIG and is
    // reported as a write error, instead of the signal ending the process.
    OutputCountSizeLimit();
    Platform p;
    p.console = host_console();
    p.files = host_files();
    p.ports = host_ports();
    p.clock = host_clock();
    p.memory = host_memory();
    platform_use(p);
}

void platform_use_host() {
    platform_use_host_command();
    // Before the display opens, so that ncurses keeps its hands off SIGINT
    // and SIGTERM.
    InstallTerminalSignalHandlers();
}
