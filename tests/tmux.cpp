#include "tmux.h"

#include "kembrilo.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> session_counter{0};

} // namespace

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/kembrilo-e2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string MakeLongSearch(const std::filesystem::path& users, std::string* settings) {
    constexpr std::size_t kZipAt = offsetof(TUserRec, Zip);
    constexpr std::size_t kZipFlagAt = offsetof(DEFS, ZIPFlag);
    constexpr std::size_t kZipIncludeAt = offsetof(DEFS, ZIPInclude);
    constexpr off_t kRecords = 20'000'000;
    constexpr std::size_t kUsers = 100;
    if (RunCommand(ShellQuote(GENUSERS_BINARY) + " " + ShellQuote(users.string()) + " " +
                   std::to_string(kUsers) + " >/dev/null") != 0)
        return {};
    std::string all = ReadWholeFile(users);
    if (all.size() != kUsers * sizeof(TUserRec)) return {};
    for (std::size_t r = 0; r < kUsers; ++r)
        all.replace(r * sizeof(TUserRec) + kZipAt, 6,
                    "\x05"
                    "12345");
    std::ofstream(users, std::ios::binary | std::ios::trunc) << all;
    if (::truncate(users.c_str(), kRecords * static_cast<off_t>(sizeof(TUserRec))) != 0) return {};
    (*settings)[kZipFlagAt] = 1;
    settings->replace(kZipIncludeAt, 6, std::string("12345\0", 6));
    return all;
}

TmuxSession::Options ProgramIn(const std::filesystem::path& home) {
    std::error_code ec;
    std::filesystem::create_symlink(KEMBRILO_BINARY, home / "kembrilo", ec);
    TmuxSession::Options options;
    options.cwd = home;
    options.program = "./kembrilo";
    return options;
}

std::string E2eWrapperFromEnvironment() {
    const char* wrapper = std::getenv("KEMBRILO_E2E_WRAPPER");
    return wrapper != nullptr ? wrapper : "";
}

TmuxSession::TmuxSession(const Options& o)
    : cwd_(o.cwd), time_scale_(o.time_scale > 0 ? o.time_scale : 1) {
    name_ =
        "/tmp/kembrilo-tmux-" + std::to_string(getpid()) + "-" + std::to_string(session_counter++);
    // No print service unless a test names one: a CUPS scheduler of the
    // machine must not take the printer port of a test.
    std::string env = "env -u LPDEST -u PRINTER CUPS_SERVER=" +
                      ShellQuote((o.cwd / "no-print-service.sock").string()) +
                      " TERM=" + ShellQuote(o.term) + " LANG=" + ShellQuote(o.locale) +
                      " LC_ALL=" + ShellQuote(o.locale);
    for (const std::string& e : o.extra_env)
        env += " " + ShellQuote(e);
    const std::string wrapper = o.wrapper.empty() ? "" : o.wrapper + " ";
    const std::string inner = "cd " + ShellQuote(o.cwd.string()) + " && " + env + " " + wrapper +
                              ShellQuote(o.program) +
                              " >stdout.txt 2>stderr.txt; echo $? >exit.txt; sleep 30";
    std::filesystem::remove(o.cwd / "exit.txt");
    const std::string cmd = "tmux -S " + ShellQuote(name_) +
                            " -f /dev/null new-session -d -s main -x " + std::to_string(o.cols) +
                            " -y " + std::to_string(o.rows) + " " +
                            ShellQuote("sh -c " + ShellQuote(inner));
    RunCommand(cmd);
    RunCommand("tmux -S " + ShellQuote(name_) + " set-option -g default-terminal " +
               ShellQuote(o.term) + " >/dev/null 2>&1");
}

TmuxSession::~TmuxSession() {
    RunCommand("tmux -S " + ShellQuote(name_) + " kill-server >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove(name_, ec);
}

void TmuxSession::Send(const std::vector<std::string>& keys) {
    std::string cmd = "tmux -S " + ShellQuote(name_) + " send-keys -t main";
    for (const std::string& k : keys)
        cmd += " " + ShellQuote(k);
    RunCommand(cmd);
}

void TmuxSession::Escape() {
    Send({"Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

std::string TmuxSession::Capture() const {
    return CommandOutput("tmux -S " + ShellQuote(name_) + " capture-pane -p -t main");
}

std::string TmuxSession::CaptureWithAttributes() const {
    return CommandOutput("tmux -S " + ShellQuote(name_) + " capture-pane -e -p -t main");
}

std::vector<std::string> TmuxSession::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Capture());
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool TmuxSession::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout * time_scale_;
    do {
        if (Capture().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool TmuxSession::WaitGone(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout * time_scale_;
    do {
        if (Capture().find(text) == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool TmuxSession::WaitForMenu(std::string* why) const {
    int exit_code = -1;
    for (int i = 0; i < 100 && exit_code < 0; ++i) {
        if (WaitFor("Perform  Search", std::chrono::milliseconds(50))) return true;
        exit_code = WaitExit(std::chrono::milliseconds(0));
    }
    *why = "no menu (exit code " + std::to_string(exit_code) + "):\n" + Capture() + Stdout() +
           Stderr();
    return false;
}

int TmuxSession::WaitExit(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout * time_scale_;
    do {
        const std::string rc = ReadWholeFile(cwd_ / "exit.txt");
        if (!rc.empty() && rc.back() == '\n') return std::atoi(rc.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

std::string TmuxSession::Stdout() const {
    return ReadWholeFile(cwd_ / "stdout.txt");
}
std::string TmuxSession::Stderr() const {
    return ReadWholeFile(cwd_ / "stderr.txt");
}
