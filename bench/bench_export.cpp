// kembrilo-export against cp: a generated CAPTURED.DAT (1,000,000 records
// unless told otherwise) exported in each case of kCases, pinned to one CPU
// and to three (as taskset -c pins), on tmpfs and on the disk, each against
// cp(1) of its own output in the same directory, and against cat(1) of the
// records to /dev/null (the reading that no export can avoid); the runs
// interleaved, median of N after one warm-up. Peak memory (ru_maxrss) of each
// case shows whether the export streams, and that of a run sorted by ZIP what
// its keys cost.
//
//   bench_export [--genusers PATH] [--export PATH] [--dir DIR]... [--reps N]
//                [--cpus LIST] [COUNT...]
//
// The directories default to $BENCH_DIR or /dev/shm (tmpfs), and
// $BENCH_DISK_DIR or the build directory (the disk). The CPUs default to
// $BENCH_CPUS, else the last three this process may use; the one-CPU runs
// take the first of them.
#include "kembrilo.h"
#include "measure.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kEveryField =
    "company,title,name,address1,address2,city,state,zip,country,phone,data_phone,fax,"
    "alias,from,security_level,status,password,computer_type,secondary,comments";

// What is measured: each case is exported with these arguments at each
// number of CPUs. A new format adds its row.
struct ExportCase {
    const char* name;
    std::vector<std::string> args;
    const char* extension;
    double target; // the ratio to cp it should stay within on three CPUs; 0: none
};

const std::vector<ExportCase>& Cases() {
    static const std::vector<ExportCase> cases = {
        {"CSV, every field", {"--format", "csv", "--fields", kEveryField}, "csv", 1.6},
        {"vCard, every field", {"--format", "vcard", "--fields", kEveryField}, "vcf", 2.0},
        {"CSV, the default fields", {"--format", "csv"}, "csv", 0},
    };
    return cases;
}

constexpr long kMemoryTargetKb = 16 * 1024;

struct Sample {
    std::vector<double> seconds;
    long maxrss_kb = 0;
};

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// One size in one directory; false when a run failed.
bool Measure(const std::string& root, long count, int reps, const std::string& genusers,
             const std::string& exporter, const std::vector<std::vector<int>>& pinnings) {
    const std::string dir = bench::MakeWorkDir(root, "bench-export");
    if (dir.empty()) {
        std::perror(root.c_str());
        return false;
    }
    const std::string captured = dir + "/CAPTURED.DAT";
    bool ok = bench::RunPinned({genusers, captured, std::to_string(count)}, {}, "/dev/null").ok;
    if (!ok)
        std::fprintf(stderr, "bench_export: %s could not make %s\n", genusers.c_str(),
                     captured.c_str());
    const std::vector<ExportCase>& cases = Cases();
    auto output = [&](std::size_t c) {
        return dir + "/out" + std::to_string(c) + "." + cases[c].extension;
    };
    auto run_export = [&](std::size_t c, const std::vector<int>& cpus) {
        std::vector<std::string> argv = {exporter, "--home", dir, "-o", output(c)};
        argv.insert(argv.end(), cases[c].args.begin(), cases[c].args.end());
        // Each run starts without its output file, so that none of them times
        // the freeing of the last run's pages.
        fs::remove(output(c));
        return bench::RunPinned(argv, cpus);
    };
    const std::string load_before = bench::LoadAverage();

    // samples[case][pinning]; cp[case]
    std::vector<std::vector<Sample>> samples(cases.size(), std::vector<Sample>(pinnings.size()));
    std::vector<std::vector<double>> cp(cases.size());
    std::vector<double> read_floor;
    for (std::size_t c = 0; ok && c < cases.size(); ++c)
        ok = run_export(c, pinnings.back()).ok; // the warm-up
    for (int rep = 0; ok && rep < reps; ++rep) {
        for (std::size_t c = 0; ok && c < cases.size(); ++c) {
            for (std::size_t p = 0; ok && p < pinnings.size(); ++p) {
                const bench::Timed e = run_export(c, pinnings[p]);
                ok = e.ok;
                samples[c][p].seconds.push_back(e.seconds);
                samples[c][p].maxrss_kb = std::max(samples[c][p].maxrss_kb, e.maxrss_kb);
            }
            const std::string copy = dir + "/copy." + cases[c].extension;
            fs::remove(copy);
            const bench::Timed k = bench::RunPinned({"cp", output(c), copy}, pinnings.front());
            fs::remove(copy);
            ok = ok && k.ok;
            cp[c].push_back(k.seconds);
        }
        const bench::Timed r = bench::RunPinned({"cat", captured}, pinnings.front(), "/dev/null");
        ok = ok && r.ok;
        read_floor.push_back(r.seconds);
    }
    long rss_sorted = 0;
    if (ok) {
        const std::string sorted = dir + "/sorted.csv";
        const bench::Timed s = bench::RunPinned(
            {exporter, "--home", dir, "--sort", "zip", "--fields", kEveryField, "-o", sorted},
            pinnings.back());
        ok = s.ok;
        rss_sorted = s.maxrss_kb;
    }
    if (ok) {
        std::printf("%s (%s), %ld records (%.0f MB); load average %s before, %s after\n",
                    root.c_str(), bench::FileSystemType(root).c_str(), count,
                    static_cast<double>(count) * sizeof(TUserRec) / 1e6, load_before.c_str(),
                    bench::LoadAverage().c_str());
        std::printf("  cat of the records to /dev/null: %.3f s\n", bench::Median(read_floor));
        std::printf("  %-26s %7s %9s %5s %9s %8s %8s  %s\n", "case", "out MB", "cp", "CPUs",
                    "export", "x cp", "peak MB", "target");
        for (std::size_t c = 0; c < cases.size(); ++c) {
            std::error_code ec;
            const double out_mb = static_cast<double>(fs::file_size(output(c), ec)) / 1e6;
            const double k = bench::Median(cp[c]);
            for (std::size_t p = 0; p < pinnings.size(); ++p) {
                const double e = bench::Median(samples[c][p].seconds);
                const Sample& s = samples[c][p];
                std::string target;
                if (p + 1 == pinnings.size() && cases[c].target > 0) {
                    char text[64];
                    std::snprintf(text, sizeof text, "within %.1f x: %s", cases[c].target,
                                  e / k <= cases[c].target ? "holds" : "MISSED");
                    target = text;
                }
                std::printf("  %-26s %7.1f %7.3f s %5zu %7.3f s %6.2f x %8.1f  %s\n",
                            p == 0 ? cases[c].name : "", out_mb, k, pinnings[p].size(), e, e / k,
                            static_cast<double>(s.maxrss_kb) / 1024, target.c_str());
            }
        }
        long peak = 0;
        for (const auto& row : samples)
            for (const Sample& s : row)
                peak = std::max(peak, s.maxrss_kb);
        std::printf("  peak memory of every run %.1f MB (within %ld MB: %s); sorted by ZIP "
                    "%.1f MB\n",
                    static_cast<double>(peak) / 1024, kMemoryTargetKb / 1024,
                    peak <= kMemoryTargetKb ? "holds" : "MISSED",
                    static_cast<double>(rss_sorted) / 1024);
    } else {
        std::fprintf(stderr, "bench_export: a run in %s failed\n", dir.c_str());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok;
}

} // namespace

int main(int argc, char* argv[]) {
    std::string genusers = bench::SelfDir() + "/genusers";
    std::string exporter = bench::SelfDir() + "/kembrilo-export";
    std::vector<std::string> dirs;
    std::vector<int> cpus = bench::ParseCpuList(EnvOr("BENCH_CPUS", ""));
    int reps = 7;
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--genusers" && i + 1 < argc) {
            genusers = argv[++i];
        } else if (a == "--export" && i + 1 < argc) {
            exporter = argv[++i];
        } else if (a == "--dir" && i + 1 < argc) {
            dirs.push_back(argv[++i]);
        } else if (a == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--cpus" && i + 1 < argc) {
            cpus = bench::ParseCpuList(argv[++i]);
            if (cpus.empty()) {
                std::fprintf(stderr, "bench_export: --cpus takes a list such as 0-2 or 4,6,8\n");
                return 2;
            }
        } else if (a.rfind("--", 0) != 0) {
            counts.push_back(std::atol(a.c_str()));
        }
    }
    if (counts.empty()) counts = {1000000};
    if (dirs.empty()) dirs = {bench::TmpfsRoot(), bench::DiskRoot()};
    if (cpus.empty()) {
        const std::vector<int> allowed = bench::AllowedCpus();
        cpus.assign(allowed.end() - std::min<std::ptrdiff_t>(3, allowed.size()), allowed.end());
    }
    std::vector<std::vector<int>> pinnings = {{cpus.front()}};
    if (cpus.size() > 1) pinnings.push_back(cpus);

    std::printf("export benchmark: median of %d interleaved runs after one warm-up, pinned to "
                "CPU %d and to CPUs %s; cp and cat on CPU %d\n\n",
                reps, cpus.front(), bench::CpuList(cpus).c_str(), cpus.front());
    int rc = 0;
    for (const std::string& dir : dirs) {
        for (const long n : counts) {
            if (!Measure(dir, n, reps, genusers, exporter, pinnings)) rc = 1;
        }
        std::printf("\n");
    }
    return rc;
}
