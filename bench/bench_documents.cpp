// kembrilo-export's whole documents: address labels on a 5160 sheet against
// glabels-3-batch (Debian glabels) merging the same addresses from a CSV onto
// the same sheet, where it finishes in reasonable time (1,000 and 10,000
// labels; its time grows with the square of the count, so 100,000 are left to
// us alone); 100,000 labels and envelopes on three cores; one-page form
// letters against envelopes of the same records on three cores; the workbook of
// 1,000,000 records against the CSV export of the same records; the peak
// memory of every format at two sizes, which shows whether it streams. On
// tmpfs; the labels and envelopes under taskset -c $BENCH_CPUS (default 0-2).
//
//   bench_documents [--reps N] [--no-peer] [--only labels|envelopes|letters|workbook]
#include "measure.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bench::Timed;

// Runs argv with standard output to /dev/null and standard error kept;
// seconds -1 unless it exits with status 0.
Timed RunTimed(const std::vector<std::string>& argv) {
    Timed t = bench::RunPinned(argv, {}, "/dev/null");
    if (!t.ok) t.seconds = -1;
    return t;
}

Timed Best(const std::vector<std::string>& argv, int reps) {
    std::vector<double> seconds;
    Timed last;
    for (int i = 0; i < reps; ++i) {
        last = RunTimed(argv);
        if (last.seconds < 0) return last;
        seconds.push_back(last.seconds);
    }
    last.seconds = bench::Median(seconds);
    return last;
}

std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"taskset", "-c", cpus});
    return argv;
}

// The peer's document: the 5160 sheet with its published geometry and a text
// object of the address lines, merged from the CSV with field names on line 1.
void WriteGlabelsDocument(const std::string& path, const std::string& csv) {
    std::ofstream(path) << R"(<?xml version="1.0"?>
<Glabels-document xmlns="http://glabels.org/xmlns/3.0/">
  <Template brand="Avery" part="5160" size="US-Letter" description="Address Labels">
    <Meta category="label"/>
    <Label-rectangle id="0" width="2.625in" height="1in" round="0.0625in" x_waste="0in" y_waste="0in">
      <Markup-margin size="0.0625in"/>
      <Layout nx="3" ny="10" x0="0.1875in" y0="0.5in" dx="2.75in" dy="1in"/>
    </Label-rectangle>
  </Template>
  <Objects id="0" rotate="False">
    <Object-text x="7.2pt" y="4.32pt" w="174.6pt" h="63.36pt" justify="Left" valign="Top" auto_shrink="False" a0="1" a1="0" a2="0" a3="1" a4="0" a5="0">
      <Span color="0x000000ff" font_family="DejaVu Sans" font_size="10" font_weight="Regular" font_italic="False" line_spacing="1"><Field name="company"/><NL/><Field name="name"/><NL/><Field name="address1"/><NL/><Field name="city"/>, <Field name="state"/> <Field name="zip"/></Span>
    </Object-text>
  </Objects>
  <Merge type="Text/Comma/Line1Keys" src=")"
                        << csv << R"("/>
  <Data/>
</Glabels-document>
)";
}

struct Tools {
    std::string genusers, exporter, dir, cpus;
    int reps = 3;
    bool peer = true;
    std::string only; // one part of the benchmark, or all
};

std::string Records(const Tools& t, long count) {
    const std::string path = t.dir + "/users" + std::to_string(count) + ".dat";
    if (!std::filesystem::exists(path) && !bench::Spawn({t.genusers, path, std::to_string(count)}))
        return "";
    return path;
}

bool Labels(const Tools& t) {
    std::printf("labels, 5160 sheet, on cores %s, median of %d runs (glabels: one run)\n",
                t.cpus.c_str(), t.reps);
    std::printf("  %9s %12s %12s %9s %10s\n", "labels", "kembrilo", "glabels", "ratio", "peak kB");
    for (const long n : {1000L, 10000L, 100000L}) {
        const std::string records = Records(t, n);
        if (records.empty()) return false;
        const Timed ours = Best(Pinned(t.cpus, {t.exporter, records, "--format", "labels",
                                                "--include-incomplete", "-o", t.dir + "/l.pdf"}),
                                t.reps);
        if (ours.seconds < 0) return false;
        Timed peer;
        if (t.peer && n <= 10000) {
            const std::string csv = t.dir + "/peer" + std::to_string(n) + ".csv";
            const std::string doc = t.dir + "/peer.glabels";
            if (!bench::Spawn({t.exporter, records, "--fields",
                               "company,name,address1,city,state,zip", "-o", csv}))
                return false;
            WriteGlabelsDocument(doc, csv);
            peer = RunTimed(Pinned(t.cpus, {"glabels-3-batch", "-o", t.dir + "/g.pdf", doc}));
        }
        if (peer.seconds > 0)
            std::printf("  %9ld %10.3f s %10.2f s %8.0fx %10ld (glabels %ld)\n", n, ours.seconds,
                        peer.seconds, peer.seconds / ours.seconds, ours.maxrss_kb, peer.maxrss_kb);
        else
            std::printf("  %9ld %10.3f s %12s %9s %10ld\n", n, ours.seconds,
                        n > 10000 ? "(not run)" : "(failed)", "", ours.maxrss_kb);
    }
    std::printf("  glabels-3-batch is not run above 10,000 labels: its time grows with the "
                "square of the count\n");
    std::printf("  targets: 10,000 labels at least 100x faster than glabels-3-batch; 100,000 "
                "within 5 s on 3 cores\n\n");
    return true;
}

bool Envelopes(const Tools& t) {
    std::printf("envelopes, No. 10, on cores %s, median of %d runs\n", t.cpus.c_str(), t.reps);
    for (const long n : {10000L, 100000L}) {
        const std::string records = Records(t, n);
        if (records.empty()) return false;
        const Timed ours = Best(Pinned(t.cpus, {t.exporter, records, "--format", "envelopes",
                                                "--include-incomplete", "-o", t.dir + "/e.pdf"}),
                                t.reps);
        if (ours.seconds < 0) return false;
        std::printf("  %9ld %10.3f s   peak %ld kB\n", n, ours.seconds, ours.maxrss_kb);
    }
    std::printf("  target: 100,000 within 5 s on 3 cores; memory the same for every count\n\n");
    return true;
}

// A form letter of one page as a sysop writes one: the date, a salutation
// and a sentence of the record's own, the rest the same in every letter.
constexpr const char* kLetter = R"(Springfield, {date}

Dear {given},

thank you for calling our board from {city}. This letter goes to every caller whose address we hold, so that you know what is new on the board this winter.

The board now answers on four lines, so a busy signal has become rare, and the new lines take calls at the fastest speeds modems have. Our file areas hold more than ever: the shareware of the season, the utilities sysops keep asking for, and the archives of the conferences we carry. Every upload is checked before others can take it.

The message bases have been cleaned up as well. The conferences we carry come in every night, and the local ones have new moderators who answer within a day. If a base you read has gone quiet, tell us, and we will see to it.

We would like to hear from you. Write to the sysop, or call again soon.

Sincerely,



The Sysop
KEMBRILO BBS
)";

bool Letters(const Tools& t) {
    std::printf("one-page letters against No. 10 envelopes of the same records, on cores %s, "
                "median of %d runs\n",
                t.cpus.c_str(), t.reps);
    const std::string letter = t.dir + "/letter.txt";
    std::ofstream(letter) << kLetter;
    std::printf("  %9s %12s %12s %9s %14s\n", "records", "letters", "envelopes", "ratio",
                "peak kB");
    for (const long n : {1000L, 10000L}) {
        const std::string records = Records(t, n);
        if (records.empty()) return false;
        const Timed letters =
            Best(Pinned(t.cpus, {t.exporter, records, "--format", "letters", "--template", letter,
                                 "--include-incomplete", "-o", t.dir + "/l.pdf"}),
                 t.reps);
        const Timed envelopes =
            Best(Pinned(t.cpus, {t.exporter, records, "--format", "envelopes",
                                 "--include-incomplete", "-o", t.dir + "/e.pdf"}),
                 t.reps);
        if (letters.seconds < 0 || envelopes.seconds < 0) return false;
        std::printf("  %9ld %10.3f s %10.3f s %8.2fx %14ld\n", n, letters.seconds,
                    envelopes.seconds, letters.seconds / envelopes.seconds, letters.maxrss_kb);
    }
    std::printf("  target: 10,000 letters within 2 x the time of 10,000 envelopes; memory the "
                "same for every count\n\n");
    return true;
}

bool Workbook(const Tools& t) {
    std::printf("workbook against CSV of the same records and fields, all cores, median of %d\n",
                t.reps);
    for (const long n : {100000L, 1000000L}) {
        const std::string records = Records(t, n);
        if (records.empty()) return false;
        const Timed csv = Best({t.exporter, records, "-o", t.dir + "/o.csv"}, t.reps);
        const Timed xlsx =
            Best({t.exporter, records, "--format", "xlsx", "-o", t.dir + "/o.xlsx"}, t.reps);
        if (csv.seconds < 0 || xlsx.seconds < 0) return false;
        std::printf("  %9ld csv %7.3f s  xlsx %7.3f s  %5.1f x csv   peak kB csv %ld xlsx %ld\n", n,
                    csv.seconds, xlsx.seconds, xlsx.seconds / csv.seconds, csv.maxrss_kb,
                    xlsx.maxrss_kb);
    }
    std::printf("  target: 1,000,000 records within 3 x the CSV export; memory the same for "
                "every count\n\n");
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is measured
    Tools t;
    t.genusers = bench::SelfDir() + "/genusers";
    t.exporter = bench::SelfDir() + "/kembrilo-export";
    const char* cpus = std::getenv("BENCH_CPUS");
    t.cpus = cpus != nullptr && *cpus != '\0' ? cpus : "0-2";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) t.reps = std::max(1, std::atoi(argv[++i]));
        if (a == "--no-peer") t.peer = false;
        if (a == "--only" && i + 1 < argc) t.only = argv[++i];
    }
    t.dir = bench::MakeWorkDir(bench::TmpfsRoot(), "documents");
    if (t.dir.empty()) return 1;
    std::printf("document benchmark in %s (%s); load %s\n\n", t.dir.c_str(),
                bench::FileSystemType(t.dir).c_str(), bench::LoadAverage().c_str());
    const struct {
        const char* name;
        bool (*run)(const Tools&);
    } parts[] = {
        {"labels", Labels}, {"envelopes", Envelopes}, {"letters", Letters}, {"workbook", Workbook}};
    bool ok = true;
    for (const auto& part : parts)
        if (ok && (t.only.empty() || t.only == part.name)) ok = part.run(t);
    std::error_code ec;
    std::filesystem::remove_all(t.dir, ec);
    if (!ok) std::fprintf(stderr, "bench_documents: a run failed\n");
    return ok ? 0 : 1;
}
