// Search throughput without a terminal: PerformSearch on generated user files
// of 100,000 and 1,000,000 records, with no filter and with names plus a ZIP
// list, against a plain read/write copy of the same file in the same process;
// and the peak memory of each run, measured in a process of its own so that
// the two sizes can be compared.
//
//   bench_search [--genusers PATH] [--dir DIR] [--reps N] [COUNT...]
//
// DIR defaults to $BENCH_DIR, else /dev/shm, else /tmp. Each figure is the
// best of N runs (default 3).
#include "backend.h"
#include "headless.h"
#include "kembrilo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The console of a PC without anyone looking: colour text, and a key for the
// prompt at the end of each search. A flush copies the cells as a terminal
// update would read them.
class BenchConsole final : public Console {
  public:
    int open_display() override { return 3; }
    void present(const uint8_t* cells, const CursorState&) override {
        std::memcpy(shown_, cells, sizeof shown_);
        ++presents;
    }
    uint16_t read_key() override { return KB_SPACE; }
    void close_display() override {}
    void beep() override {}
    long presents = 0;

  private:
    uint8_t shown_[kVideoBytes];
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Peak resident set of this process so far, in kB.
long VmHWM() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The yardstick: the same file through the same block size, nothing else.
bool CopyFile(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) return false;
    static char block[kChunkBytes];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (::write(out, block, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ::close(out) == 0 && ok;
}

// The same copy with the output written the way the search must write its
// captured file: opened for appending, locked, written and closed again for
// every block. The difference to the plain copy is the cost of that protocol,
// which no search can go below.
bool CopyReopeningPerBlock(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return false;
    static char block[kChunkBytes];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0) ok = false;
        if (n <= 0) break;
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0 || ::flock(out, LOCK_EX | LOCK_NB) != 0 ||
            ::write(out, block, static_cast<size_t>(n)) != n) {
            ok = false;
        }
        if (out >= 0 && ::close(out) != 0) ok = false;
        if (!ok) break;
    }
    ::close(in);
    return ok;
}

template <std::size_t N> void SetSlot(char (&slot)[N], std::string_view text) {
    std::memset(slot, 0, N);
    std::memcpy(slot, text.data(), std::min(text.size(), N - 1));
}

void NoFilter() {
    for (auto& name : definitions->DisqualifyName)
        SetSlot(name, "");
    definitions->ZIPFlag.set(0);
}

// Ten names and four full include lines: every record goes through the
// name test and most through the ZIP test.
void NamesAndZips() {
    const char* names[10] = {"SMITH",    "SYSOP", "GUEST", "TEST",    "JONES",
                             "NEW USER", "XXX",   "DAVIS", "O'BRIEN", "Smith"};
    for (int i = 0; i < 10; ++i)
        SetSlot(definitions->DisqualifyName[i], names[i]);
    definitions->ZIPFlag.set(1);
    SetSlot(definitions->ZIPInclude[0], "43201 43202 43203 43204 43205 43206 43207 43208 43209");
    SetSlot(definitions->ZIPInclude[1], "10001 10002 10003 10004 10005, 10006 10007 10008");
    SetSlot(definitions->ZIPInclude[2], "60601 60602 60603 60604 60605 60606 60607 60608 60609");
    SetSlot(definitions->ZIPInclude[3], "02101 02102 02103 02104 02105 02106 02107 02108 2109");
}

// One search as the menu runs it: both buffers allocated zero-filled
// around the call.
bool Search(int* status) {
    data_chunk = static_cast<TUserRec*>(mem_zalloc(kChunkBytes));
    output_chunk = static_cast<TUserRec*>(mem_zalloc(kChunkBytes));
    if (data_chunk == nullptr || output_chunk == nullptr) return false;
    *status = PerformSearch();
    mem_release(data_chunk);
    mem_release(output_chunk);
    data_chunk = output_chunk = nullptr;
    return true;
}

// Runs in a process of its own: times copy and searches on DIR/ALLUSERS.DAT
// and prints one line of figures.
int Child(const std::string& dir, int reps) {
    static BenchConsole console;
    UseHeadlessPlatform(&console);
    if (!BuildPath(HomeDirectory, dir + "/", "") || CreateDefaultDefsFile() != 0) {
        std::perror("settings");
        return 1;
    }
    SetSlot(definitions->AllusersDatPath, dir + "/");
    const std::string users = dir + "/ALLUSERS.DAT";
    const std::string copy = dir + "/COPY.DAT";
    const std::string captured = dir + "/CAPTURED.DAT";
    const long records = FileSize(users) / static_cast<long>(sizeof(TUserRec));

    const long hwm_start = VmHWM();
    double best_copy = 1e9, best_floor = 1e9, best_none = 1e9, best_filter = 1e9;
    long listed_none = -1, listed_filter = -1;
    for (int rep = 0; rep < reps; ++rep) {
        // Each run starts without its output file, so that neither times the
        // freeing of the previous run's pages.
        ::unlink(copy.c_str());
        auto t = Clock::now();
        if (!CopyFile(users, copy)) {
            std::perror("copy");
            return 1;
        }
        best_copy = std::min(best_copy, Seconds(t));
        ::unlink(copy.c_str());
        t = Clock::now();
        if (!CopyReopeningPerBlock(users, copy)) {
            std::perror("copy");
            return 1;
        }
        best_floor = std::min(best_floor, Seconds(t));
        ::unlink(copy.c_str());

        for (int filtered = 0; filtered < 2; ++filtered) {
            filtered ? NamesAndZips() : NoFilter();
            ::unlink(captured.c_str());
            int status = -1;
            t = Clock::now();
            if (!Search(&status) || status != 0) {
                std::fprintf(stderr, "search failed: status %d: %s\n", status,
                             std::strerror(errno));
                return 1;
            }
            const double s = Seconds(t);
            const long listed = FileSize(captured) / static_cast<long>(sizeof(TUserRec));
            if (filtered) {
                best_filter = std::min(best_filter, s);
                listed_filter = listed;
            } else {
                best_none = std::min(best_none, s);
                listed_none = listed;
            }
        }
        ::unlink(captured.c_str());
    }
    const long hwm_end = VmHWM();
    std::printf("%ld %.4f %.4f %.4f %.4f %ld %ld %ld %ld %ld\n", records, best_copy, best_floor,
                best_none, best_filter, listed_none, listed_filter, hwm_start, hwm_end,
                console.presents);
    return 0;
}

std::string TempRoot() {
    if (const char* d = std::getenv("BENCH_DIR"); d != nullptr && *d != '\0') return d;
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return "/tmp";
}

std::string SelfDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "." : self.parent_path().string();
}

int Run(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Figures {
    long records = 0;
    double copy = 0, floor = 0, none = 0, filter = 0;
    long listed_none = 0, listed_filter = 0, hwm_start = 0, hwm_end = 0, presents = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return Child(argv[2], std::atoi(argv[3]));

    std::string genusers = SelfDir() + "/genusers";
    std::string root = TempRoot();
    int reps = 3;
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--genusers" && i + 1 < argc)
            genusers = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else
            counts.push_back(std::atol(a.c_str()));
    }
    if (counts.empty()) counts = {100000, 1000000};

    std::string pattern = root + "/kembrilo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        return 1;
    }
    const std::string dir = pattern;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    std::printf("search benchmark in %s, best of %d runs, blocks of %u bytes\n", dir.c_str(), reps,
                kChunkBytes);
    std::vector<Figures> all;
    int rc = 0;
    for (long n : counts) {
        const std::string sub = dir + "/" + std::to_string(n);
        std::filesystem::create_directory(sub);
        if (Run(Quote(genusers) + " " + Quote(sub + "/ALLUSERS.DAT") + " " + std::to_string(n)) !=
            0) {
            std::fprintf(stderr, "genusers failed\n");
            rc = 1;
            break;
        }
        FILE* child = ::popen(
            (Quote(self) + " --child " + Quote(sub) + " " + std::to_string(reps)).c_str(), "r");
        Figures f;
        const int got =
            child == nullptr
                ? 0
                : std::fscanf(child, "%ld %lf %lf %lf %lf %ld %ld %ld %ld %ld", &f.records, &f.copy,
                              &f.floor, &f.none, &f.filter, &f.listed_none, &f.listed_filter,
                              &f.hwm_start, &f.hwm_end, &f.presents);
        if (child == nullptr || ::pclose(child) != 0 || got != 10) {
            std::fprintf(stderr, "benchmark run for %ld records failed\n", n);
            rc = 1;
            std::filesystem::remove_all(sub);
            break;
        }
        std::filesystem::remove_all(sub);
        const double mb = static_cast<double>(f.records) * sizeof(TUserRec) / 1e6;
        std::printf("\n%ld records (%.1f MB)\n", f.records, mb);
        std::printf("  plain copy                %8.3f s  %6.0f MB/s\n", f.copy, mb / f.copy);
        std::printf("  copy reopened per block   %8.3f s  %5.2f x copy\n", f.floor,
                    f.floor / f.copy);
        std::printf("  search, no filter         %8.3f s  %5.2f x copy  %5.2f x reopened copy"
                    "  %ld listed\n",
                    f.none, f.none / f.copy, f.none / f.floor, f.listed_none);
        std::printf("  search, names + ZIP list  %8.3f s  %5.2f x copy  %5.2f x reopened copy"
                    "  %ld listed\n",
                    f.filter, f.filter / f.copy, f.filter / f.floor, f.listed_filter);
        std::printf("  peak memory (VmHWM)       %8ld kB, %ld kB above the start of the runs\n",
                    f.hwm_end, f.hwm_end - f.hwm_start);
        if (f.listed_none != f.records) {
            std::fprintf(stderr, "no-filter search listed %ld of %ld records\n", f.listed_none,
                         f.records);
            rc = 1;
        }
        all.push_back(f);
    }
    std::filesystem::remove_all(dir);
    if (all.size() >= 2) {
        const Figures& a = all.front();
        const Figures& b = all.back();
        std::printf("\npeak memory: %ld kB for %ld records, %ld kB for %ld records (%+ld kB)\n",
                    a.hwm_end, a.records, b.hwm_end, b.records, b.hwm_end - a.hwm_end);
    }
    std::printf("target: search within 1.5 x copy time; memory the same for every size\n");
    return rc;
}
