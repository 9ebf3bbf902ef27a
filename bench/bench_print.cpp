// Times the output stage on 1,000,000 captured records, file only, on tmpfs
// and on the disk, on 1 and on 3 processors (the process pinned to them as
// `taskset -c` pins it, before each run to those idle longest just then, as
// the machine may be shared): a listing with every field and labels, and
// envelopes. Each is compared with `cp` of the file it wrote, interleaved,
// median of 7 runs after one warm-up; the peak memory is the process's own
// (VmHWM) during the runs, set back once the captured file is written, beside
// what the process held before them (the benchmark's libraries and buffers).
#include "backend.h"
#include "headless.h"
#include "kembrilo.h"
#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRecords = 1000000;
constexpr int kRuns = 7;

class NoConsole final : public Console {
  public:
    int open_display() override { return 3; }
    void present(const uint8_t*, const CursorState&) override {}
    uint16_t read_key() override { return KB_ESC; }
    void close_display() override {}
    void beep() override {}
};

template <std::size_t N> void Put(PStr<N>& f, const std::string& text) {
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    f.len = static_cast<uint8_t>(n);
    std::memcpy(f.text, text.data(), n);
}

// A record with every printed field filled, most of them to capacity.
TUserRec MakeRecord(int i) {
    TUserRec u;
    std::memset(&u, 0, sizeof u);
    const std::string n = std::to_string(i);
    u.Status.set(i % 7 == 0 ? -i : i);
    Put(u.UserName, "USER NUMBER " + n);
    Put(u.From, "Somewhere in the county " + n);
    Put(u.Password, "PW" + n);
    Put(u.PhoneNumber, "555-0100-" + n);
    Put(u.DataNumber, "555-0101-" + n);
    Put(u.FaxNumber, "555-0102-" + n);
    Put(u.ComputerType, "486DX2/66");
    Put(u.SecLevel, "50");
    for (auto& s : u.Secondary)
        Put(s, "SEC" + n);
    Put(u.Company, "Widgets and Gadgets Company " + n);
    Put(u.Address1, n + " Long Industrial Parkway West");
    Put(u.Address2, "Building " + n);
    Put(u.City, "Springfield");
    Put(u.State, "Illinois");
    Put(u.Zip, "62701-" + n);
    Put(u.Country, "United States of America");
    Put(u.Title, "Sysop");
    Put(u.Alias, "ALIAS" + n);
    for (auto& c : u.Comment)
        Put(c, "A comment line of thirty chars " + n);
    return u;
}

struct Result {
    double output_s;
    double cp_s;
    std::uintmax_t bytes;
};

// The processors the benchmark started with.
cpu_set_t allowed;

// The peak resident set of the runs, and what the process held before the
// first of them.
long runs_peak_kb = -1;
long before_runs_kb = -1;

// Each run pinned anew to the `cores` processors idle longest just before it.
Result Measure(const std::filesystem::path& home, int cores) {
    const std::string txt = (home / "CAPTURED.TXT").string();
    const std::string copy = (home / "COPY.TXT").string();
    std::vector<double> output, cp;
    Result r{-1, -1, 0};
    for (int run = -1; run < kRuns; ++run) { // run -1 warms the caches
        if (!bench::PinTo(allowed, cores)) {
            std::fprintf(stderr, "bench_print: %d processors are not available\n", cores);
            std::exit(1);
        }
        const int64_t t = bench::NowNs();
        if (PrintCapturedRecords() != 0) {
            std::fprintf(stderr, "bench_print: the output stage failed\n");
            std::exit(1);
        }
        const double o = bench::SecondsSince(t);
        const double c = bench::TimeCp(txt, copy);
        ::unlink(copy.c_str());
        if (c < 0) {
            std::fprintf(stderr, "bench_print: cp failed\n");
            std::exit(1);
        }
        if (run < 0) continue;
        output.push_back(o);
        cp.push_back(c);
    }
    r.output_s = bench::Median(output);
    r.cp_s = bench::Median(cp);
    r.bytes = std::filesystem::file_size(txt);
    return r;
}

void Report(const std::string& what, const Result& r) {
    std::printf("  %-58s %7.3f s %11ju bytes  cp %7.3f s  %5.2fx\n", what.c_str(), r.output_s,
                r.bytes, r.cp_s, r.output_s / r.cp_s);
}

std::string Cores(int n) {
    return std::to_string(n) + (n == 1 ? " core" : " cores");
}

void ListingSettings() {
    for (auto& f : definitions->PrintFlags)
        f.set(kFlagYes);
    for (auto& f : definitions->PrintFunctions)
        f.set(kFlagNo);
    definitions->PrintFunctions[kFnFieldNames].set(kFlagYes);
    definitions->PrintFunctions[kFnFileOnly].set(kFlagYes);
}

// CAPTURED.DAT of kRecords records, written a block at a time.
bool WriteCaptured(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<TUserRec> block;
    for (int i = 0; i < kRecords; ++i) {
        block.push_back(MakeRecord(i));
        if (block.size() == 4096 || i + 1 == kRecords) {
            std::fwrite(block.data(), sizeof(TUserRec), block.size(), f);
            block.clear();
        }
    }
    return std::fclose(f) == 0;
}

bool RunIn(const std::string& root, const std::vector<int>& cores) {
    const std::string dir = bench::MakeWorkDir(root, "print");
    if (dir.empty()) return false;
    const std::filesystem::path home = dir;
    const std::string where = bench::FileSystemType(dir) + " " + root;
    if (!BuildPath(HomeDirectory, home.string() + "/", "")) return false;
    if (!WriteCaptured(home / "CAPTURED.DAT")) return false;
    const bool peak_reset = bench::ResetPeakMemory();
    const long before = bench::StatusKb("VmRSS");

    for (const int n : cores) {
        if (CPU_COUNT(&allowed) < n) {
            std::printf("  %s: not available\n", Cores(n).c_str());
            continue;
        }
        ListingSettings();
        Report("listing, every field, labels, " + Cores(n) + ", " + where, Measure(home, n));
        definitions->PrintFunctions[kFnFieldNames].set(kFlagNo);
        definitions->PrintFunctions[kFnEnvelopes].set(kFlagYes);
        {
            // The envelope run reads the settings back from the file at its end.
            std::FILE* def = std::fopen((home / "KEMBRILO.DEF").c_str(), "wb");
            if (def == nullptr) return false;
            std::fwrite(definitions, sizeof(DEFS), 1, def);
            std::fclose(def);
        }
        Report("envelopes, " + Cores(n) + ", " + where, Measure(home, n));
    }
    if (peak_reset) {
        runs_peak_kb = std::max(runs_peak_kb, bench::VmHWM());
        if (before_runs_kb < 0) before_runs_kb = before;
    }
    sched_setaffinity(0, sizeof allowed, &allowed);
    std::filesystem::remove_all(home);
    return true;
}

} // namespace

int main() {
    static NoConsole console;
    UseHeadlessPlatform(&console);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;

    definitions = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
    definitions->PrinterAddress.set(1);
    for (int i = 0; i < 5; ++i)
        std::snprintf(definitions->ReturnAddress[i], 32, "Return address line %d", i + 1);
    ApplyPrinterAddress();
    data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));

    std::printf("output stage, %d captured records, file only, median of %d runs against cp of "
                "the output; load average %s\n",
                kRecords, kRuns, bench::LoadAverage().c_str());
    int rc = 0;
    for (const std::string& root : {bench::TmpfsRoot(), bench::DiskRoot()}) {
        if (!RunIn(root, {1, 3})) {
            std::fprintf(stderr, "bench_print: no home in %s\n", root.c_str());
            rc = 1;
        }
    }
    std::printf("  peak memory of the process during the runs %ld kB (it held %ld kB before "
                "them); targets on 3 cores, tmpfs: listing <= 1.0x cp, envelopes <= 1.5x cp; "
                "load average at the end %s\n",
                runs_peak_kb, before_runs_kb, bench::LoadAverage().c_str());
    mem_release(data_chunk);
    mem_release(definitions);
    return rc;
}
