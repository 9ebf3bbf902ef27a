// The PC printer ports on Linux, through the kernel's parallel-port device
// interface (ppdev, /dev/parportN). Kept apart from the factory in
// hostports.cpp so that tests can point it at a fake /proc tree and fake
// system calls.
#pragma once

#include "backend.h"
#include "pc.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The system calls the driver makes, so that tests can stand in for them.
struct PpdevSystem {
    std::function<int(const std::string& path)> open; // descriptor, or -1
    std::function<int(int fd, unsigned long request, void* arg)> ioctl;
    std::function<void(int fd)> close;
    std::function<uint64_t()> now_ms; // a monotonic clock
};

// The real ones: open(2) read-write with O_CLOEXEC, ioctl(2), close(2) and
// CLOCK_MONOTONIC. PPCLAIM is given up after kClaimTimeoutMs.
PpdevSystem host_ppdev_system();

// How long a claim may wait for a port that another process holds. The
// printer driver's own busy time-out is about three seconds; a port that
// cannot be had within this time reads as absent, and the user is asked
// whether to try again.
inline constexpr unsigned kClaimTimeoutMs = 1000;

// Runs `call` under a one-shot SIGALRM timer of `ms` milliseconds whose
// handler is installed without SA_RESTART, so that a system call still
// sleeping when it fires fails with EINTR. Should the timer fire just
// before the call sleeps, it fires again every kRetickMs until the call
// returns. The previous SIGALRM action, the signal mask and the previous
// ITIMER_REAL setting are put back afterwards (a timer that was running
// resumes with the time it had left when the call began). Returns what
// `call` returned, with its errno.
inline constexpr unsigned kRetickMs = 50;
int call_with_timeout(unsigned ms, const std::function<int()>& call);

// The first number of a base-addr file ("888\t1912\n"): decimal, or hex with
// a 0x prefix. False when there is none.
bool parse_base_addr(std::string_view text, unsigned long* base);

// The number N of the parport whose <proc_root>/parportN/base-addr names base;
// the lowest such N, or -1 when there is none.
int find_parport(const std::string& proc_root, unsigned long base);

// The three I/O ports (data, status, control) of the PC printer ports at
// kPrinterPortBases (pc.h). Any other port number reads 0xFF and ignores
// writes.
//
// The device of a base is opened and claimed on the first access to one of
// its ports and kept claimed until release_all() or destruction. While it
// cannot be had (no parport with that base, the device cannot be opened or
// claimed, or a later ioctl fails) its ports read 0xFF, as an absent port's
// floating bus does, and writes go nowhere; a new attempt is made on the
// first access once kRetryAfterMs have passed since the failure, so that a
// port that becomes available later (module loaded, permissions granted,
// adapter plugged in) is taken up by the next retry of the print run.
class ParallelPorts final : public PortIO {
  public:
    static constexpr uint64_t kRetryAfterMs = 2000;

    ParallelPorts(std::string proc_root, std::string dev_dir, PpdevSystem system);
    ~ParallelPorts() override;
    ParallelPorts(const ParallelPorts&) = delete;
    ParallelPorts& operator=(const ParallelPorts&) = delete;

    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override;
    // Releases and closes every claimed device; the next access claims anew.
    void release_all();
    // True when the device of the printer port at `base` is claimed, or can
    // be claimed now (an access to one of its registers would reach it).
    bool present(uint16_t base);

  private:
    struct Device {
        uint16_t base = 0;
        int fd = -1;
        bool failed = false;
        uint64_t failed_at = 0;
    };

    // The claimed device of the port's printer port and the register offset
    // (0 data, 1 status, 2 control); null when the port is none of them or
    // the device cannot be had.
    Device* reach(uint16_t port, unsigned* offset);
    bool claim(Device& device);
    void drop(Device& device, bool release);

    std::string proc_root_;
    std::string dev_dir_;
    PpdevSystem sys_;
    std::array<Device, kPrinterPortBases.size()> devices_;
};
