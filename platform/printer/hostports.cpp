// Parallel-port registers on Linux through ppdev.
//
// Register values: the program reads and writes the registers as a PC does,
// and ppdev hands them over unchanged. drivers/char/ppdev.c passes PPRSTATUS,
// PPWDATA and PPWCONTROL straight to parport_read_status, parport_write_data
// and parport_write_control; for a PC port (parport_pc, the only driver that
// has ports at 0x378, 0x278 and 0x3BC) these are inb(base + 1), outb(base) and
// a write of the four control-line bits to base + 2 (include/linux/parport_pc.h).
// Documentation/driver-api/parport-lowlevel.rst describes the SPP registers
// of this interface as modelled on the PC's, and drivers for other hardware
// convert to that form (parport_amiga's status_amiga_to_pc sets the BUSY bit
// when the line is idle). So the status byte is the PC status register as
// read (bit 7 = the inverted BUSY line: 1 = not busy), and a control byte is
// the PC control register (bit 0 = 1 drives STROBE active; STROBE, AUTOFD and
// SELECT IN are inverted by the port hardware itself, as on a PC). Only bits
// 0 to 3 (the four control lines) are passed on: the kernel keeps the
// interrupt-enable and direction bits for itself, and parport_pc would take
// bit 5 as a request to turn the data lines round.
#include "hostports.h"

#include "pc.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr uint8_t kControlLines =
    PARPORT_CONTROL_STROBE | PARPORT_CONTROL_AUTOFD | PARPORT_CONTROL_INIT | PARPORT_CONTROL_SELECT;
constexpr uint8_t kFloatingBus = 0xFF;

bool read_small_file(const std::string& path, std::string* text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[128];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    text->assign(buf, static_cast<std::size_t>(n));
    return true;
}

// "parport" followed by digits only; its number.
int parport_number(std::string_view name) {
    constexpr std::string_view prefix = "parport";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
    int n = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9' || n > 9999) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

namespace {

void ClaimTimerExpired(int) {}

timeval ToTimeval(unsigned ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return tv;
}

} // namespace

int call_with_timeout(unsigned ms, const std::function<int()>& call) {
    struct sigaction action {
    }, old_action{};
    action.sa_handler = ClaimTimerExpired;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the sleeping call fails with EINTR
    if (::sigaction(SIGALRM, &action, &old_action) != 0) return call();

    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, &old_mask);

    itimerval timer{}, old_timer{};
    timer.it_value = ToTimeval(ms == 0 ? 1 : ms);
    timer.it_interval = ToTimeval(kRetickMs);
    ::setitimer(ITIMER_REAL, &timer, &old_timer);

    const int rc = call();
    const int saved = errno;

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGALRM, &old_action, nullptr);
    if (old_timer.it_value.tv_sec != 0 || old_timer.it_value.tv_usec != 0)
        ::setitimer(ITIMER_REAL, &old_timer, nullptr);
    errno = saved;
    return rc;
}

PpdevSystem host_ppdev_system() {
    PpdevSystem s;
    s.open = [](const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); };
    // Only PPCLAIM can sleep (while another holder has the port, and ppdev
    // has no claim that fails instead of waiting). It is given up after
    // kClaimTimeoutMs: the interrupted claim fails with EINTR, the device is
    // closed (which takes it off the port's wait list) and the port reads as
    // absent until the next attempt.
    s.ioctl = [](int fd, unsigned long request, void* arg) {
        if (request == PPCLAIM) {
            platform_before_wait(); // the claim may wait for another holder
            return call_with_timeout(kClaimTimeoutMs, [&] { return ::ioctl(fd, request, arg); });
        }
        return ::ioctl(fd, request, arg);
    };
    s.close = [](int fd) { ::close(fd); };
    s.now_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u +
               static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    };
    return s;
}

bool parse_base_addr(std::string_view text, unsigned long* base) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    unsigned radix = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        radix = 16;
        i += 2;
    }
    unsigned long value = 0;
    std::size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (value > 0xFFFFFFFFul) return false; // no I/O base is that large
        value = value * radix + d;
    }
    if (digits == 0) return false;
    *base = value;
    return true;
}

int find_parport(const std::string& proc_root, unsigned long base) {
    DIR* d = ::opendir(proc_root.c_str());
    if (d == nullptr) return -1;
    int best = -1;
    while (const dirent* e = ::readdir(d)) {
        const int n = parport_number(e->d_name);
        if (n < 0 || (best >= 0 && n >= best)) continue;
        std::string text;
        unsigned long found = 0;
        if (read_small_file(proc_root + "/" + e->d_name + "/base-addr", &text) &&
            parse_base_addr(text, &found) && found == base)
            best = n;
    }
    ::closedir(d);
    return best;
}

ParallelPorts::ParallelPorts(std::string proc_root, std::string dev_dir, PpdevSystem system)
    : proc_root_(std::move(proc_root)), dev_dir_(std::move(dev_dir)), sys_(std::move(system)) {
    for (std::size_t i = 0; i < kPrinterPortBases.size(); ++i)
        devices_[i].base = kPrinterPortBases[i];
}

ParallelPorts::~ParallelPorts() {
    release_all();
}

void ParallelPorts::release_all() {
    for (Device& device : devices_) {
        if (device.fd >= 0) drop(device, true);
        device.failed = false;
    }
}

void ParallelPorts::drop(Device& device, bool release) {
    if (release) sys_.ioctl(device.fd, PPRELEASE, nullptr);
    sys_.close(device.fd);
    device.fd = -1;
}

bool ParallelPorts::claim(Device& device) {
    const int n = find_parport(proc_root_, device.base);
    if (n >= 0) {
        const int fd = sys_.open(dev_dir_ + "/parport" + std::to_string(n));
        if (fd >= 0) {
            // PPCLAIM waits while another holder has the port: the lp driver
            // for the length of a transfer, another ppdev user until it lets
            // go (ppdev has no claim that fails instead of waiting).
            // A first claim loads the port's initial state, control 0x0C
            // (parport_pc_init_state): the idle lines the program expects
            // between bytes.
            if (sys_.ioctl(fd, PPCLAIM, nullptr) == 0) {
                device.fd = fd;
                device.failed = false;
                return true;
            }
            sys_.close(fd);
        }
    }
    device.failed = true;
    device.failed_at = sys_.now_ms();
    return false;
}

ParallelPorts::Device* ParallelPorts::reach(uint16_t port, unsigned* offset) {
    for (Device& device : devices_) {
        if (port < device.base || port > device.base + kPortControlOffset) continue;
        *offset = port - device.base;
        if (device.fd >= 0) return &device;
        if (device.failed && sys_.now_ms() - device.failed_at < kRetryAfterMs) return nullptr;
        return claim(device) ? &device : nullptr;
    }
    return nullptr;
}

uint8_t ParallelPorts::in(uint16_t port) {
    unsigned offset = 0;
    Device* device = reach(port, &offset);
    if (device == nullptr) return kFloatingBus;
    const unsigned long request = offset == 0                   ? PPRDATA
                                  : offset == kPortStatusOffset ? PPRSTATUS
                                                                : PPRCONTROL;
    unsigned char value = 0;
    if (sys_.ioctl(device->fd, request, &value) != 0) {
        drop(*device, true);
        device->failed = true;
        device->failed_at = sys_.now_ms();
        return kFloatingBus;
    }
    return value;
}

void ParallelPorts::out(uint16_t port, uint8_t value) {
    unsigned offset = 0;
    Device* device = reach(port, &offset);
    if (device == nullptr || offset == kPortStatusOffset) return; // read-only
    unsigned char reg = offset == 0 ? value : static_cast<unsigned char>(value & kControlLines);
    if (sys_.ioctl(device->fd, offset == 0 ? PPWDATA : PPWCONTROL, &reg) != 0) {
        drop(*device, true);
        device->failed = true;
        device->failed_at = sys_.now_ms();
    }
}

bool ParallelPorts::present(uint16_t base) {
    unsigned offset = 0;
    return reach(base, &offset) != nullptr;
}
