// Process entry: reads the command line, installs the real PC services of
// this machine and runs the program in its home directory.
#include "kembrilo.h"
#include "visible.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <getopt.h>
#include <string>
#include <system_error>

#ifndef KEMBRILO_VERSION
#define KEMBRILO_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: kembrilo [--home DIR]\n"
    "Turns a Wildcat BBS user database (ALLUSERS.DAT) into a mailing list:\n"
    "a full-screen program for a terminal of at least 80 x 25.\n"
    "\n"
    "  --home DIR      keep KEMBRILO.DEF, CAPTURED.DAT, CAPTURED.TXT and\n"
    "                  KEMBRILO.LCK in DIR (default: $KEMBRILO_HOME, else the\n"
    "                  directory of the path the program was started by, or the\n"
    "                  current directory when started by bare name)\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "\n"
    "Exit status: 0 done, 2 usage error, 10 no usable 80 x 25 terminal,\n"
    "40 out of memory, 50 a file or the home directory cannot be opened,\n"
    "60 a read error, 70 a write error. See kembrilo(1).\n";

constexpr int kStatusUsage = 2;

enum Option { kHome = 256 };

constexpr option kOptions[] = {
    {"home", required_argument, nullptr, kHome},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

int UsageError(const std::string& problem) {
    std::fprintf(stderr, "kembrilo: %s\nTry 'kembrilo --help' for more.\n",
                 VisibleText(problem).c_str());
    return kStatusUsage;
}

int Print(const char* text) {
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 ? 0 : kStatusWrite;
}

} // namespace

int main(int argc, char* argv[]) {
    std::string home;
    bool home_given = false;
    opterr = 0; // the messages are ours
    for (;;) {
        const int c = getopt_long(argc, argv, ":hV", kOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case kHome:
            home = optarg;
            home_given = true;
            if (home.empty()) return UsageError("--home needs a directory");
            break;
        case 'h': return Print(kUsage);
        case 'V': return Print("kembrilo " KEMBRILO_VERSION "\n");
        case ':': return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            if (optopt != 0)
                return UsageError(std::string("unknown option '-") + static_cast<char>(optopt) +
                                  "'");
            return UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");

    // The option, else the environment (an empty value counts as unset),
    // else the directory of the program's own path, as it always was.
    const char* from = "--home ";
    if (!home_given) {
        const char* variable = std::getenv("KEMBRILO_HOME");
        if (variable != nullptr && *variable != '\0') {
            home = variable;
            from = "KEMBRILO_HOME=";
        }
    }

    if (home.empty()) {
        platform_use_host();
        return KembriloMain(argc, argv);
    }

    // Refused before anything is read or created: a home that is missing or
    // not a directory would otherwise turn into a settings file nobody finds.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(home, ec);
    if (ec || !std::filesystem::is_directory(st)) {
        const std::string reason = ec ? ec.message() : "Not a directory";
        std::fprintf(stderr, "kembrilo: %s%s: %s\n", from, VisibleText(home).c_str(),
                     reason.c_str());
        return kStatusOpen;
    }
    // The program takes its home from the directory part of the path it was
    // started by: a path that ends in the separator names the directory.
    if (home.back() != '/') home += '/';
    platform_use_host();
    char* program_argv[] = {home.data(), nullptr};
    return KembriloMain(1, program_argv);
}
