// What the benchmarks share: the clock, the medians, the yardstick (`cp` of
// the same bytes), the directories on tmpfs and on the disk, and the machine's
// load for the figures.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

inline int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double SecondsSince(int64_t start_ns) {
    return static_cast<double>(NowNs() - start_ns) / 1e9;
}

template <typename T> T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; its exit status, or -1.
inline int Run(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a program with its arguments (no shell) and waits for it; true when
// it exits with status 0.
inline bool Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The yardstick: `cp FROM TO` into a new file (an old TO is deleted first,
// outside the time); seconds, or -1 when cp failed.
inline double TimeCp(const std::string& from, const std::string& to) {
    ::unlink(to.c_str());
    const int64_t t = NowNs();
    if (!Spawn({"cp", from, to})) return -1;
    return SecondsSince(t);
}

// The benchmark's directories: on tmpfs ($BENCH_DIR, else /dev/shm, else
// /tmp) and on the disk ($BENCH_DISK_DIR, else the build directory the
// benchmark runs from).
inline std::string TmpfsRoot() {
    if (const char* d = std::getenv("BENCH_DIR"); d != nullptr && *d != '\0') return d;
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return "/tmp";
}

inline std::string SelfDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "." : self.parent_path().string();
}

inline std::string DiskRoot() {
    if (const char* d = std::getenv("BENCH_DISK_DIR"); d != nullptr && *d != '\0') return d;
    return SelfDir();
}

// The file system a directory is on, for the figures.
inline std::string FileSystemType(const std::string& dir) {
    struct statfs st {};
    if (::statfs(dir.c_str(), &st) != 0) return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
        return hex;
    }
    }
}

// A fresh directory under root; empty when it cannot be made.
inline std::string MakeWorkDir(const std::string& root, const std::string& tag) {
    std::string pattern = root + "/kembrilo-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// The load average over the last minute, 5 and 15 minutes.
inline std::string LoadAverage() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    double a = 0, b = 0, c = 0;
    const int n = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
    std::fclose(f);
    if (n != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return text;
}

// The CPUs this process may run on, in order.
inline std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// A CPU list as taskset -c takes it ("12,13,14").
inline std::string CpuList(const std::vector<int>& cpus) {
    std::string text;
    for (const int cpu : cpus)
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text;
}

// Parses a list of CPUs and ranges as taskset -c takes it ("0-2,7"); empty
// for a malformed one.
inline std::vector<int> ParseCpuList(const std::string& text) {
    std::vector<int> cpus;
    const char* at = text.c_str();
    for (;;) {
        char* end = nullptr;
        const long first = std::strtol(at, &end, 10);
        if (end == at) return {};
        long last = first;
        if (*end == '-') {
            at = end + 1;
            last = std::strtol(at, &end, 10);
            if (end == at) return {};
        }
        if (first < 0 || last < first || last >= CPU_SETSIZE) return {};
        for (long cpu = first; cpu <= last; ++cpu)
            cpus.push_back(static_cast<int>(cpu));
        if (*end == '\0') return cpus;
        if (*end != ',') return {};
        at = end + 1;
    }
}

// A run of a program, timed from the fork to the end of the wait.
struct Timed {
    double seconds = 0;
    long maxrss_kb = 0; // the child's peak resident set
    bool ok = false;    // it exited with status 0
};

// Runs argv pinned to `cpus` (as taskset -c does; none: unpinned), its
// standard output into out_path (empty: kept).
inline Timed RunPinned(const std::vector<std::string>& argv, const std::vector<int>& cpus,
                       const std::string& out_path = "") {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    Timed t;
    const int64_t start = NowNs();
    const pid_t pid = ::fork();
    if (pid < 0) return t;
    if (pid == 0) {
        if (!cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
        if (!out_path.empty()) {
            const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t got;
    while ((got = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (got != pid) return t;
    t.seconds = SecondsSince(start);
    t.maxrss_kb = usage.ru_maxrss;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

// The processors this process may run on.
inline int Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The idle time of every processor so far (/proc/stat), by number.
inline std::vector<long long> IdleTimes() {
    std::vector<long long> idle;
    FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return idle;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // "cpu0 ...", not the machine's total on the "cpu  ..." line.
        if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
        int cpu = -1;
        long long user = 0, nice = 0, system = 0, idle_ticks = 0, iowait = 0;
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system,
                        &idle_ticks, &iowait) != 6 ||
            cpu < 0)
            continue;
        if (static_cast<std::size_t>(cpu) >= idle.size())
            idle.resize(static_cast<std::size_t>(cpu) + 1);
        idle[static_cast<std::size_t>(cpu)] = idle_ticks + iowait;
    }
    std::fclose(f);
    return idle;
}

// Pins this process (the calling thread and every thread and process it
// starts later) to n processors of `allowed`, as taskset -c does: on a
// shared machine, the n that were idle longest in the last 0.3 s. False
// when there are fewer.
inline bool PinTo(const cpu_set_t& allowed, int n) {
    const std::vector<long long> before = IdleTimes();
    ::usleep(300000);
    const std::vector<long long> after = IdleTimes();
    std::vector<std::pair<long long, int>> by_idle; // idle ticks (negated), processor
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        const auto i = static_cast<std::size_t>(cpu);
        const long long idle = i < before.size() && i < after.size() ? after[i] - before[i] : 0;
        by_idle.emplace_back(-idle, cpu);
    }
    if (static_cast<int>(by_idle.size()) < n) return false;
    std::sort(by_idle.begin(), by_idle.end());
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int k = 0; k < n; ++k)
        CPU_SET(by_idle[static_cast<std::size_t>(k)].second, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Peak resident set of this process so far, in kB.
// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 if not there.
inline long StatusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = std::atol(line + n + 1);
            break;
        }
    std::fclose(f);
    return kb;
}

inline long VmHWM() {
    return StatusKb("VmHWM");
}

// Sets the process's peak resident set back to what it holds now, so that
// a later VmHWM is the peak of what ran after this.
inline bool ResetPeakMemory() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool done = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && done;
}

} // namespace bench
