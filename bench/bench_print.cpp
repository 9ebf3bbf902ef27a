// Times the output stage on 100k captured records, file only: a listing with
// every field and labels, and envelopes. Each is compared with a plain copy of
// as many bytes as it wrote, through the same file layer, in the same run.
#include "backend.h"
#include "headless.h"
#include "kembrilo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRecords = 100000;
constexpr int kRepeats = 3;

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

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Copies `from` into `to` in 16-record pieces, binary.
void PlainCopy(const std::string& from, const std::string& to) {
    std::vector<char> buf(kChunkBytes);
    const int in = dos_sopen(from.c_str(), kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    const int out = dos_sopen(to.c_str(), kAccBinary | kAccWriteOnly | kAccCreate | kAccTruncate,
                              kShareDenyNone, kPermWrite | kPermPrivate);
    if (in < 0 || out < 0) {
        std::fprintf(stderr, "bench_print: cannot open the copy files\n");
        std::exit(1);
    }
    int n;
    while ((n = dos_read(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
        dos_write(out, buf.data(), static_cast<unsigned>(n));
    dos_close(in);
    dos_close(out);
}

struct Result {
    double output_s;
    double copy_s;
    std::uintmax_t bytes;
};

Result Measure(const std::filesystem::path& home) {
    const std::string txt = (home / "CAPTURED.TXT").string();
    const std::string copy = (home / "COPY.TXT").string();
    Result best{1e9, 1e9, 0};
    for (int r = 0; r < kRepeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        if (PrintCapturedRecords() != 0) {
            std::fprintf(stderr, "bench_print: the output stage failed\n");
            std::exit(1);
        }
        auto t1 = std::chrono::steady_clock::now();
        PlainCopy(txt, copy);
        auto t2 = std::chrono::steady_clock::now();
        best.output_s = std::min(best.output_s, Seconds(t1 - t0));
        best.copy_s = std::min(best.copy_s, Seconds(t2 - t1));
        best.bytes = std::filesystem::file_size(txt);
    }
    return best;
}

void Report(const char* what, const Result& r) {
    std::printf("%-34s %10.3f s  %12ju bytes  plain copy %8.3f s  ratio %6.2f\n", what, r.output_s,
                r.bytes, r.copy_s, r.output_s / r.copy_s);
}

} // namespace

int main() {
    static NoConsole console;
    UseHeadlessPlatform(&console);

    char pattern[] = "/tmp/kembrilo-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path home = pattern;
    if (!BuildPath(HomeDirectory, home.string() + "/", "")) return 1;

    // Settings: every field, labels on, file only.
    definitions = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
    for (auto& f : definitions->PrintFlags)
        f.set(kFlagYes);
    for (auto& f : definitions->PrintFunctions)
        f.set(kFlagNo);
    definitions->PrintFunctions[kFnFieldNames].set(kFlagYes);
    definitions->PrintFunctions[kFnFileOnly].set(kFlagYes);
    definitions->PrinterAddress.set(1);
    for (int i = 0; i < 5; ++i)
        std::snprintf(definitions->ReturnAddress[i], 32, "Return address line %d", i + 1);
    ApplyPrinterAddress();

    {
        std::vector<TUserRec> records;
        records.reserve(kRecords);
        for (int i = 0; i < kRecords; ++i)
            records.push_back(MakeRecord(i));
        std::FILE* f = std::fopen((home / "CAPTURED.DAT").c_str(), "wb");
        if (f == nullptr) return 1;
        std::fwrite(records.data(), sizeof(TUserRec), records.size(), f);
        std::fclose(f);
    }
    data_chunk = static_cast<TUserRec*>(mem_zalloc(kChunkBytes));

    std::printf("output stage, %d captured records, file only (best of %d)\n", kRecords, kRepeats);
    Report("listing, every field, labels", Measure(home));

    definitions->PrintFunctions[kFnFieldNames].set(kFlagNo);
    definitions->PrintFunctions[kFnEnvelopes].set(kFlagYes);
    {
        // The envelope run reads the settings back from the file at its end.
        std::FILE* f = std::fopen((home / "KEMBRILO.DEF").c_str(), "wb");
        if (f == nullptr) return 1;
        std::fwrite(definitions, sizeof(DEFS), 1, f);
        std::fclose(f);
    }
    Report("envelopes", Measure(home));

    mem_release(data_chunk);
    mem_release(definitions);
    std::filesystem::remove_all(home);
    return 0;
}
