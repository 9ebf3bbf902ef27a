// Signal handlers that restore the terminal and then end the program the way
// the signal would have. They do only async-signal-safe work (write(2),
// tcsetattr(3), sigaction(2), raise(3); see signal-safety(7)) on data that
// was prepared before the display opened.
#include "signals.h"

#include <algorithm>
#include <iterator>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                 SIGBUS,  SIGFPE, SIGILL, SIGABRT};
// Signals that a user or a parent may have chosen to ignore.
constexpr int kIgnorableSignals[] = {SIGHUP, SIGINT, SIGQUIT};

volatile sig_atomic_t armed = 0;
int restore_fd = -1;
termios restore_mode{};
char reset_bytes[512];
std::size_t reset_length = 0;

void RestoreAndReraise(int sig) {
    if (armed) {
        armed = 0;
        std::size_t done = 0;
        while (done < reset_length) {
            const ssize_t n = write(restore_fd, reset_bytes + done, reset_length - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        tcsetattr(restore_fd, TCSANOW, &restore_mode);
    }
    // SA_RESETHAND has put back the default action and SA_NODEFER leaves the
    // signal unblocked: raising it now ends the program as the signal would
    // have (with a core dump for the crash signals).
    raise(sig);
}

} // namespace

void InstallTerminalSignalHandlers() {
    // A write to a reader that has gone away fails with EPIPE, so that the
    // program's own report paths run instead of a silent death.
    signal(SIGPIPE, SIG_IGN);
    for (int sig : kFatalSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        const bool ignorable = std::find(std::begin(kIgnorableSignals), std::end(kIgnorableSignals),
                                         sig) != std::end(kIgnorableSignals);
        if (ignorable && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = RestoreAndReraise;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(sig, &sa, nullptr);
    }
}

void ArmTerminalRestore(int fd, const termios& saved, const char* reset, std::size_t length) {
    armed = 0;
    restore_fd = fd;
    restore_mode = saved;
    reset_length = std::min(length, sizeof reset_bytes);
    std::memcpy(reset_bytes, reset, reset_length);
    armed = 1;
}

void DisarmTerminalRestore() {
    armed = 0;
}
