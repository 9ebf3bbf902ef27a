// Signal handlers that restore the terminal and then end or stop the program
// the way the signal would have. They do only async-signal-safe work
// (write(2), tcsetattr(3), sigaction(2), sigprocmask(2), raise(3); see
// signal-safety(7)) on data that was prepared before the display opened.
#include "signals.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace {

// Signals whose default action ends the process (signal(7)); the real-time
// signals are added at run time. SIGPIPE and SIGXFSZ are ignored instead.
constexpr int kFatalSignals[] = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
                                 SIGSTKFLT,
#endif
                                 SIGSEGV,   SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGTRAP, SIGSYS};
// Signals the program itself causes by a fault: caught even when they were
// ignored at start (ignoring them does not stop the kernel from ending it).
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

volatile sig_atomic_t armed = 0;
volatile sig_atomic_t resumed = 0;
int restore_fd = -1;
termios restore_mode{};
char reset_bytes[512];
std::size_t reset_length = 0;

std::array<FatalCleanup, kMaxFatalCleanups> cleanups{};
std::atomic<std::size_t> cleanup_count{0};

bool Contains(const int* begin, const int* end, int sig) {
    return std::find(begin, end, sig) != end;
}

void RestoreTerminal() {
    if (!armed) return;
    std::size_t done = 0;
    while (done < reset_length) {
        const ssize_t n = write(restore_fd, reset_bytes + done, reset_length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    tcsetattr(restore_fd, TCSANOW, &restore_mode);
}

void RestoreAndReraise(int sig) {
    const int saved_errno = errno;
    RestoreTerminal();
    armed = 0;
    const std::size_t n = cleanup_count.load();
    for (std::size_t i = 0; i < n; ++i)
        cleanups[i]();
    // SA_RESETHAND has put back the default action and SA_NODEFER leaves the
    // signal unblocked: raising it now ends the program as the signal would
    // have (with a core dump for the crash signals). The other fatal signals
    // stay blocked until then, so that none runs the restore and the
    // clean-ups a second time (the buffered bytes would be written twice).
    raise(sig);
    errno = saved_errno;
}

void NoteResume(int) {
    resumed = 1;
}

void InstallStopHandler();

// The terminal goes back to the shell's state, the program stops as SIGTSTP's
// default action would stop it, and on SIGCONT carries on; the console
// enters full-screen mode again at its next update. (In a process group
// without a job-control shell the kernel discards the stop, and the program
// carries on at once.)
void RestoreAndStop(int sig) {
    const int saved_errno = errno;
    RestoreTerminal();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Continued (or the stop was discarded).
    InstallStopHandler();
    resumed = 1;
    errno = saved_errno;
}

void InstallStopHandler() {
    struct sigaction sa {};
    sa.sa_handler = RestoreAndStop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a call that was waiting (a read of a pipe, the key
    // wait) fails with EINTR, and the platform's retry shows the screen
    // again before it waits on.
    sa.sa_flags = 0;
    sigaction(SIGTSTP, &sa, nullptr);
}

void InstallFatalHandler(int sig) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN &&
        !Contains(std::begin(kCrashSignals), std::end(kCrashSignals), sig))
        return;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int other : kFatalSignals)
        if (other != sig) sigaddset(&sa.sa_mask, other);
    for (int other = SIGRTMIN; other <= SIGRTMAX; ++other)
        if (other != sig) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
}

} // namespace

void InstallTerminalSignalHandlers() {
    for (int sig : kFatalSignals)
        InstallFatalHandler(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        InstallFatalHandler(sig);
    for (int sig : kIgnoredSignals)
        std::signal(sig, SIG_IGN);

    struct sigaction old {};
    sigaction(SIGTSTP, nullptr, &old);
    if (old.sa_handler != SIG_IGN) InstallStopHandler();
    struct sigaction cont {};
    cont.sa_handler = NoteResume;
    sigemptyset(&cont.sa_mask);
    cont.sa_flags = 0; // as for SIGTSTP
    sigaction(SIGCONT, &cont, nullptr);
}

void ArmTerminalRestore(int fd, const termios& saved, const char* reset, std::size_t length) {
    armed = 0;
    restore_fd = fd;
    restore_mode = saved;
    reset_length = std::min(length, sizeof reset_bytes);
    std::memcpy(reset_bytes, reset, reset_length);
    // A handler that sees the flag set must see the filled buffer too.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed = 1;
}

void DisarmTerminalRestore() {
    armed = 0;
}

bool TakeResumeNotice() {
    if (!resumed) return false;
    resumed = 0;
    return true;
}

bool AddFatalSignalCleanup(FatalCleanup cleanup) {
    const std::size_t n = cleanup_count.load();
    if (cleanup == nullptr || n >= cleanups.size()) return false;
    cleanups[n] = cleanup;
    cleanup_count.store(n + 1);
    return true;
}
