// Search throughput without a terminal, on tmpfs and on the disk: PerformSearch
// on a generated user file, with no filter and with ten names plus a ZIP
// exclude list, against `cp` of the same file and against a plain Python
// peer doing the same tests (when python3 is there). The runs are
// interleaved (cp, the two searches, the two Python runs, then again) and
// each figure is the median of its runs; one warm-up round goes first. Peak
// memory is measured in processes of their own for two file sizes.
//
//   bench_search [--genusers PATH] [--tmpfs DIR] [--disk DIR] [--runs N]
//                [--records N] [--memory-records N]
#include "backend.h"
#include "headless.h"
#include "kembrilo.h"
#include "measure.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef KEMBRILO_SOURCE_DIR
#define KEMBRILO_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;

// The console of a PC without anyone looking: colour text, and a key for the
// prompt at the end of each search. A flush copies the cells as a terminal
// update would read them.
class BenchConsole final : public Console {
  public:
    int open_display() override { return 3; }
    void present(const uint8_t* cells, const CursorState&) override {
        std::memcpy(shown_, cells, sizeof shown_);
    }
    uint16_t read_key() override { return KB_SPACE; }
    void close_display() override {}
    void beep() override {}

  private:
    uint8_t shown_[kVideoBytes];
};

long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

template <std::size_t N> void SetSlot(char (&slot)[N], std::string_view text) {
    std::memset(slot, 0, N);
    std::memcpy(slot, text.data(), std::min(text.size(), N - 1));
}

// The filter: ten names and four full exclude lines, so that every record
// goes through the name test and most through the ZIP test.
constexpr const char* kNames[10] = {"SMITH",    "SYSOP", "GUEST", "TEST",    "JONES",
                                    "NEW USER", "XXX",   "DAVIS", "O'BRIEN", "Smith"};
constexpr const char* kZipLines[4] = {
    "43201 43202 43203 43204 43205 43206 43207 43208 43209",
    "10001 10002 10003 10004 10005, 10006 10007 10008",
    "60601 60602 60603 60604 60605 60606 60607 60608 60609",
    "02101 02102 02103 02104 02105 02106 02107 02108 2109",
};

void NoFilter() {
    for (auto& name : definitions->DisqualifyName)
        SetSlot(name, "");
    definitions->ZIPFlag.set(0);
}

void NamesAndZips() {
    for (int i = 0; i < 10; ++i)
        SetSlot(definitions->DisqualifyName[i], kNames[i]);
    definitions->ZIPFlag.set(2);
    for (int i = 0; i < 4; ++i)
        SetSlot(definitions->ZIPExclude[i], kZipLines[i]);
}

// One search as the menu runs it: both buffers allocated zero-filled around
// the call. Seconds, or -1 when it failed.
double TimedSearch() {
    data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    output_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    if (data_chunk == nullptr || output_chunk == nullptr) return -1;
    const int64_t t = bench::NowNs();
    const int status = PerformSearch();
    const double s = bench::SecondsSince(t);
    mem_release(data_chunk);
    mem_release(output_chunk);
    data_chunk = output_chunk = nullptr;
    if (status != 0) {
        std::fprintf(stderr, "search failed: status %d: %s\n", status, std::strerror(errno));
        return -1;
    }
    return s;
}

bool SetUpHome(const std::string& dir) {
    static BenchConsole console;
    UseHeadlessPlatform(&console);
    if (!BuildPath(HomeDirectory, dir + "/", "") || CreateDefaultDefsFile() != 0) {
        std::perror("settings");
        return false;
    }
    SetSlot(definitions->AllusersDatPath, dir + "/");
    return true;
}

std::string PeerScript() {
    return std::string(KEMBRILO_SOURCE_DIR) + "/bench/peer_search.py";
}

double TimedPeer(const std::string& users, const std::string& out, bool filtered) {
    std::vector<std::string> argv = {"python3", PeerScript(), users, out};
    if (filtered) {
        for (const char* name : kNames)
            argv.insert(argv.end(), {"--name", name});
        for (const char* line : kZipLines)
            argv.insert(argv.end(), {"--zip-exclude", line});
    }
    ::unlink(out.c_str());
    const int64_t t = bench::NowNs();
    if (!bench::Spawn(argv)) return -1;
    return bench::SecondsSince(t);
}

// The figures of one directory, medians in seconds.
struct Figures {
    double cp = 0, none = 0, filter = 0, peer_none = -1, peer_filter = -1;
    long records = 0, listed_none = 0, listed_filter = 0, peer_listed_filter = -1;
};

// --child DIR RUNS PEER: the interleaved rounds on DIR/ALLUSERS.DAT; prints
// the figures on one line.
int Child(const std::string& dir, int runs, bool peer) {
    if (!SetUpHome(dir)) return 1;
    const std::string users = dir + "/ALLUSERS.DAT";
    const std::string copy = dir + "/COPY.DAT";
    const std::string captured = dir + "/CAPTURED.DAT";
    const std::string peer_out = dir + "/PEER.DAT";
    std::vector<double> cp, none, filter, peer_none, peer_filter;
    Figures f;
    f.records = FileSize(users) / static_cast<long>(sizeof(TUserRec));
    for (int round = -1; round < runs; ++round) { // round -1 warms the caches
        const double c = bench::TimeCp(users, copy);
        ::unlink(copy.c_str());
        // Each search starts without its output file, as the copy does, so
        // that neither times the freeing of the previous run's pages.
        ::unlink(captured.c_str());
        NoFilter();
        const double n = TimedSearch();
        f.listed_none = FileSize(captured) / static_cast<long>(sizeof(TUserRec));
        ::unlink(captured.c_str());
        NamesAndZips();
        const double s = TimedSearch();
        f.listed_filter = FileSize(captured) / static_cast<long>(sizeof(TUserRec));
        ::unlink(captured.c_str());
        if (c < 0 || n < 0 || s < 0) return 1;
        double pn = -1, pf = -1;
        if (peer) {
            pn = TimedPeer(users, peer_out, false);
            pf = TimedPeer(users, peer_out, true);
            f.peer_listed_filter = FileSize(peer_out) / static_cast<long>(sizeof(TUserRec));
            ::unlink(peer_out.c_str());
            if (pn < 0 || pf < 0) return 1;
        }
        if (round < 0) continue;
        cp.push_back(c);
        none.push_back(n);
        filter.push_back(s);
        peer_none.push_back(pn);
        peer_filter.push_back(pf);
    }
    std::printf("%ld %.4f %.4f %.4f %.4f %.4f %ld %ld %ld\n", f.records, bench::Median(cp),
                bench::Median(none), bench::Median(filter), bench::Median(peer_none),
                bench::Median(peer_filter), f.listed_none, f.listed_filter, f.peer_listed_filter);
    return 0;
}

// --memory DIR: one search of DIR/ALLUSERS.DAT; prints the peak resident set.
int MemoryChild(const std::string& dir) {
    if (!SetUpHome(dir)) return 1;
    NoFilter();
    if (TimedSearch() < 0) return 1;
    std::printf("%ld\n", bench::VmHWM());
    return 0;
}

bool GenerateUsers(const std::string& genusers, const std::string& path, long records) {
    return bench::Run(bench::Quote(genusers) + " " + bench::Quote(path) + " " +
                      std::to_string(records)) == 0;
}

std::string ChildLine(const std::string& args) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    FILE* child = ::popen((bench::Quote(self) + " " + args).c_str(), "r");
    if (child == nullptr) return {};
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, child) != nullptr;
    if (::pclose(child) != 0 || !got) return {};
    return line;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return Child(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "1") == 0);
    if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return MemoryChild(argv[2]);

    std::string genusers = bench::SelfDir() + "/genusers";
    std::vector<std::string> roots = {bench::TmpfsRoot(), bench::DiskRoot()};
    int runs = 7;
    long records = 1000000;
    long memory_records = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--genusers" && i + 1 < argc)
            genusers = argv[++i];
        else if (a == "--tmpfs" && i + 1 < argc)
            roots[0] = argv[++i];
        else if (a == "--disk" && i + 1 < argc)
            roots[1] = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--records" && i + 1 < argc)
            records = std::max(1L, std::atol(argv[++i]));
        else if (a == "--memory-records" && i + 1 < argc)
            memory_records = std::max(1L, std::atol(argv[++i]));
        else // tools/bench.sh passes its arguments to every benchmark
            std::fprintf(stderr, "bench_search: %s ignored\n", a.c_str());
    }
    const bool peer = bench::Run("python3 -c '' >/dev/null 2>&1") == 0 &&
                      ::access(PeerScript().c_str(), R_OK) == 0;

    std::printf("search benchmark: %ld records (%.0f MB), blocks of %u bytes, median of %d "
                "interleaved runs after one warm-up, against cp of the same file%s\n",
                records, static_cast<double>(records) * sizeof(TUserRec) / 1e6, kRecordChunkBytes,
                runs,
                peer ? " and the Python peer (bench/peer_search.py)" : "; no python3: no peer");
    std::printf("load average at the start: %s\n\n", bench::LoadAverage().c_str());
    std::printf("  %-34s %9s %16s %16s %16s %16s\n", "directory", "cp", "search, none",
                "search, filter", "Python, none", "Python, filter");
    int rc = 0;
    for (const std::string& root : roots) {
        const std::string dir = bench::MakeWorkDir(root, "search");
        if (dir.empty()) {
            std::perror(root.c_str());
            rc = 1;
            continue;
        }
        const std::string where = bench::FileSystemType(dir) + " " + root;
        Figures f;
        const std::string line = GenerateUsers(genusers, dir + "/ALLUSERS.DAT", records)
                                     ? ChildLine("--child " + bench::Quote(dir) + " " +
                                                 std::to_string(runs) + " " + (peer ? "1" : "0"))
                                     : std::string();
        fs::remove_all(dir);
        if (line.empty() ||
            std::sscanf(line.c_str(), "%ld %lf %lf %lf %lf %lf %ld %ld %ld", &f.records, &f.cp,
                        &f.none, &f.filter, &f.peer_none, &f.peer_filter, &f.listed_none,
                        &f.listed_filter, &f.peer_listed_filter) != 9) {
            std::printf("  %-34s failed\n", where.c_str());
            rc = 1;
            continue;
        }
        auto cell = [&](double s) {
            char text[32];
            if (s < 0)
                std::snprintf(text, sizeof text, "-");
            else
                std::snprintf(text, sizeof text, "%.3f s %5.2fx", s, s / f.cp);
            return std::string(text);
        };
        std::printf("  %-34s %7.3f s %16s %16s %16s %16s\n", where.c_str(), f.cp,
                    cell(f.none).c_str(), cell(f.filter).c_str(), cell(f.peer_none).c_str(),
                    cell(f.peer_filter).c_str());
        std::printf("  %-34s %9s %16ld %16ld %16s %16ld\n", "  records listed", "", f.listed_none,
                    f.listed_filter, "", f.peer_listed_filter);
        if (f.listed_none != f.records) {
            std::fprintf(stderr, "no-filter search listed %ld of %ld records\n", f.listed_none,
                         f.records);
            rc = 1;
        }
        if (peer && f.peer_listed_filter != f.listed_filter) {
            std::fprintf(stderr, "the Python peer listed %ld records, the search %ld\n",
                         f.peer_listed_filter, f.listed_filter);
            rc = 1;
        }
    }

    // Peak memory, each size in a process of its own.
    std::printf("\npeak memory of a search (VmHWM), tmpfs:");
    for (long n : {memory_records, records}) {
        const std::string dir = bench::MakeWorkDir(roots[0], "memory");
        const std::string line = !dir.empty() && GenerateUsers(genusers, dir + "/ALLUSERS.DAT", n)
                                     ? ChildLine("--memory " + bench::Quote(dir))
                                     : std::string();
        if (!dir.empty()) fs::remove_all(dir);
        if (line.empty()) {
            std::printf("  %ld records: failed", n);
            rc = 1;
            continue;
        }
        std::printf("  %ld records: %ld kB", n, std::atol(line.c_str()));
    }
    std::printf("\nload average at the end: %s\n", bench::LoadAverage().c_str());
    std::printf("targets: search no filter <= 1.3x cp on tmpfs, <= 1.5x on ext4; with the filter "
                "<= 1.5x / 1.8x; memory flat, <= 8 MB\n");
    return rc;
}
