// kembrilo-export against cp: a generated CAPTURED.DAT of 100,000 and
// 1,000,000 records to CSV (the default fields), on tmpfs and on the disk,
// against cp(1) of a file of the output's size in the same directory, and
// against cat(1) of the records to /dev/null (the reading that no export can
// avoid); the runs interleaved, median of N. Peak memory (ru_maxrss) of each size shows
// whether the export streams, and that of a run sorted by ZIP what its keys
// cost.
//
//   bench_export [--genusers PATH] [--export PATH] [--dir DIR]... [--reps N]
//                [COUNT...]
//
// The directories default to $BENCH_DIR or /dev/shm (tmpfs), and
// $BENCH_DISK_DIR or /var/tmp (the disk).
#include "kembrilo.h"
#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Timed {
    double seconds = 0;
    long maxrss_kb = 0;
    bool ok = false;
};

// Runs argv with standard output into out_path ("" keeps it), timing it from
// the fork to the end of the wait.
Timed RunTimed(const std::vector<std::string>& argv, const std::string& out_path) {
    Timed t;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return t;
    if (pid == 0) {
        if (!out_path.empty()) {
            const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return t;
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    t.maxrss_kb = usage.ru_maxrss;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// One size in one directory; false when a run failed.
bool Measure(const std::string& root, long count, int reps, const std::string& genusers,
             const std::string& exporter) {
    const std::string dir = bench::MakeWorkDir(root, "bench-export");
    if (dir.empty()) {
        std::perror(root.c_str());
        return false;
    }
    const std::string captured = dir + "/CAPTURED.DAT";
    const std::string out = dir + "/out.csv";
    const std::string piped = dir + "/piped.csv";
    const std::string copy = dir + "/copy.csv";
    bool ok = RunTimed({genusers, captured, std::to_string(count)}, "/dev/null").ok;

    std::vector<double> to_file, to_stdout, cp, read_floor;
    long rss = 0, rss_sorted = 0;
    for (int rep = 0; ok && rep < reps; ++rep) {
        // Each run starts without its output file, so that none of them
        // times the freeing of the last run's pages.
        fs::remove(out);
        const Timed e = RunTimed({exporter, "--home", dir, "-o", out}, "");
        fs::remove(piped);
        const Timed p = RunTimed({exporter, "--home", dir}, piped);
        fs::remove(copy);
        const Timed c = RunTimed({"cp", out, copy}, "");
        // What no export can go below: reading the records once.
        const Timed r = RunTimed({"cat", captured}, "/dev/null");
        ok = e.ok && p.ok && c.ok && r.ok;
        read_floor.push_back(r.seconds);
        to_file.push_back(e.seconds);
        to_stdout.push_back(p.seconds);
        cp.push_back(c.seconds);
        rss = std::max(rss, std::max(e.maxrss_kb, p.maxrss_kb));
    }
    if (ok) {
        fs::remove(piped);
        const Timed s = RunTimed({exporter, "--home", dir, "--sort", "zip"}, piped);
        ok = s.ok;
        rss_sorted = s.maxrss_kb;
    }
    std::error_code ec;
    const double out_mb = static_cast<double>(fs::file_size(out, ec)) / 1e6;
    if (ok) {
        const double c = bench::Median(cp), e = bench::Median(to_file),
                     p = bench::Median(to_stdout);
        std::printf("%s (%s), %ld records (%.0f MB) -> CSV of %.1f MB\n", root.c_str(),
                    bench::FileSystemType(root).c_str(), count,
                    static_cast<double>(count) * sizeof(TUserRec) / 1e6, out_mb);
        const double r = bench::Median(read_floor);
        std::printf("  cp of the CSV               %7.3f s\n", c);
        std::printf("  cat of the records          %7.3f s  %5.2f x cp (reading alone)\n", r,
                    r / c);
        std::printf("  export -o FILE              %7.3f s  %5.2f x cp\n", e, e / c);
        std::printf("  export > FILE               %7.3f s  %5.2f x cp\n", p, p / c);
        std::printf("  peak memory                 %7ld kB; sorted by ZIP %ld kB\n", rss,
                    rss_sorted);
    } else {
        std::fprintf(stderr, "bench_export: a run in %s failed\n", dir.c_str());
    }
    fs::remove_all(dir, ec);
    return ok;
}

} // namespace

int main(int argc, char* argv[]) {
    std::string genusers = bench::SelfDir() + "/genusers";
    std::string exporter = bench::SelfDir() + "/kembrilo-export";
    std::vector<std::string> dirs;
    int reps = 5;
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--genusers" && i + 1 < argc)
            genusers = argv[++i];
        else if (a == "--export" && i + 1 < argc)
            exporter = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            dirs.push_back(argv[++i]);
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a.rfind("--", 0) != 0)
            counts.push_back(std::atol(a.c_str()));
    }
    if (counts.empty()) counts = {100000, 1000000};
    if (dirs.empty()) dirs = {EnvOr("BENCH_DIR", "/dev/shm"), EnvOr("BENCH_DISK_DIR", "/var/tmp")};

    std::printf("export benchmark: CSV of the default fields, median of %d interleaved runs\n\n",
                reps);
    int rc = 0;
    for (const std::string& dir : dirs) {
        for (const long n : counts) {
            if (!Measure(dir, n, reps, genusers, exporter)) rc = 1;
        }
        std::printf("\n");
    }
    std::printf("target: within 3 x cp of the output's size; memory the same for every size\n");
    return rc;
}
