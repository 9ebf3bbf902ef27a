// Process entry of kembrilo-export: installs the real PC services, reads the
// command line and turns the run's status into the exit code.
#include "export.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>

#ifndef KEMBRILO_VERSION
#define KEMBRILO_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: kembrilo-export [OPTIONS] [FILE]\n"
    "Writes the user records of FILE (default: CAPTURED.DAT in the home directory)\n"
    "as a mailing list for today's tools.\n"
    "\n"
    "  --home DIR          directory of KEMBRILO.DEF and CAPTURED.DAT (default:\n"
    "                      $KEMBRILO_HOME, else the current directory)\n"
    "  --search            read ALLUSERS.DAT from the settings' directory and keep\n"
    "                      the users the program's search keeps; no FILE then\n"
    "  --format FORMAT     csv (default), tsv, vcard or jsonl\n"
    "  --fields LIST       comma-separated fields, in this order; default: those\n"
    "                      selected on the Print Field Select screen, without\n"
    "                      password. Fields: company, title, name, address1,\n"
    "                      address2, city, state, zip, country, phone, data_phone,\n"
    "                      fax, alias, from, security_level, status, password,\n"
    "                      computer_type, secondary, comments\n"
    "  --sort ORDER        none (file order, default), zip or name\n"
    "  --encoding ENC      utf-8 (default) or cp437 (the bytes as stored; csv and\n"
    "                      tsv only)\n"
    "  --safe-cells        csv and tsv for a spreadsheet: a value that begins with\n"
    "                      = + - @, tab or CR gets a ' first, so it is no formula\n"
    "  -o, --output FILE   write FILE (mode 0600, replaced whole) instead of\n"
    "                      standard output; a device, FIFO or socket is written\n"
    "                      into as it is; - is standard output\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 done, 2 usage error, 40 out of memory, 50 an input file\n"
    "cannot be opened, 60 a read error, 70 a write error.\n";

enum Option { kHome = 256, kSearch, kFormat, kFields, kSort, kEncoding, kSafeCells };

constexpr option kOptions[] = {
    {"home", required_argument, nullptr, kHome},
    {"search", no_argument, nullptr, kSearch},
    {"format", required_argument, nullptr, kFormat},
    {"fields", required_argument, nullptr, kFields},
    {"sort", required_argument, nullptr, kSort},
    {"encoding", required_argument, nullptr, kEncoding},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"safe-cells", no_argument, nullptr, kSafeCells},
    {nullptr, 0, nullptr, 0},
};

int UsageError(const std::string& problem) {
    std::fprintf(stderr, "kembrilo-export: %s\nTry 'kembrilo-export --help' for more.\n",
                 problem.c_str());
    return kStatusUsage;
}

// The unknown option getopt_long just met: a short one by its letter
// (optopt; inside "-ab" optind still names the whole argument, or the one
// before it), a long one as written.
std::string OptionName(char* argv[]) {
    if (optopt != 0) return std::string("-") + static_cast<char>(optopt);
    return argv[optind - 1];
}

} // namespace

int main(int argc, char* argv[]) {
    ExportOptions o;
    bool home_given = false;
    opterr = 0; // the messages are ours
    for (;;) {
        const int c = getopt_long(argc, argv, ":o:hV", kOptions, nullptr);
        if (c == -1) break;
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
        case kHome:
            o.home = value;
            home_given = true;
            break;
        case kSearch: o.search = true; break;
        case kSafeCells: o.layout.safe_cells = true; break;
        case kFormat:
            if (!ParseExportFormat(value, o.layout.format))
                return UsageError("unknown format '" + value + "' (csv, tsv, vcard or jsonl)");
            break;
        case kFields: {
            std::string bad;
            if (!ParseExportFields(value, o.layout.fields, bad))
                return UsageError("unknown field '" + bad + "' in --fields");
            o.fields_given = true;
            break;
        }
        case kSort:
            if (!ParseExportSort(value, o.sort))
                return UsageError("unknown sort order '" + value + "' (none, zip or name)");
            break;
        case kEncoding:
            if (!ParseExportEncoding(value, o.layout.encoding))
                return UsageError("unknown encoding '" + value + "' (utf-8 or cp437)");
            break;
        case 'o':
            if (value.empty()) return UsageError("--output needs a file name");
            o.output = value;
            break;
        case 'h': std::fputs(kUsage, stdout); return std::fflush(stdout) == 0 ? 0 : kStatusWrite;
        case 'V':
            std::printf("kembrilo-export %s\n", KEMBRILO_VERSION);
            return std::fflush(stdout) == 0 ? 0 : kStatusWrite;
        case ':': return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: return UsageError("unknown option '" + OptionName(argv) + "'");
        }
    }
    if (!home_given) {
        const char* variable = std::getenv("KEMBRILO_HOME"); // the option wins
        if (variable != nullptr) o.home = variable;
    }
    if (optind < argc) o.input = argv[optind++];
    if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (o.search && !o.input.empty())
        return UsageError("--search reads ALLUSERS.DAT from the settings; give no FILE with it");

    platform_use_host_command();
    std::string error;
    const int status = RunExport(o, error);
    if (status != 0) std::fprintf(stderr, "kembrilo-export: %s\n", error.c_str());
    return status;
}
