// Drives the real program in a detached tmux session for end-to-end tests.
#pragma once

#include "shell.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The wrapper command the end-to-end tests start the program through: the
// environment variable KEMBRILO_E2E_WRAPPER (for example a valgrind command
// line), empty when it is not set.
std::string E2eWrapperFromEnvironment();

class TmuxSession {
  public:
    struct Options {
        int cols = 80;
        int rows = 25;
        std::string term = "xterm-256color";
        std::filesystem::path cwd; // where the program runs
        std::string program;       // path the program is started by (argv[0])
        std::string locale = "C.UTF-8";
        // NAME=value. CUPS_SERVER is set to a socket that does not exist
        // (no print service) unless given here.
        std::vector<std::string> extra_env;
        // Shell words put before the program, e.g. a valgrind command line;
        // empty to start the program directly. By default what
        // KEMBRILO_E2E_WRAPPER says.
        std::string wrapper = E2eWrapperFromEnvironment();
        // Multiplies every time-out of WaitFor and WaitExit, for a program
        // slowed down by its wrapper.
        int time_scale = wrapper.empty() ? 1 : 20;
    };

    // Starts the program with standard output and standard error redirected to
    // files in `cwd` (stdout.txt, stderr.txt); its exit code goes to exit.txt.
    explicit TmuxSession(const Options& options);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // tmux send-keys arguments, e.g. {"Down"}, {"-l", "text"}, {"Escape"}.
    void Send(const std::vector<std::string>& keys);
    // Esc alone, followed by a pause so that the next key is not read as Alt.
    void Escape();
    // The screen as text, one line per row.
    std::string Capture() const;
    std::vector<std::string> Lines() const;
    // The screen with its attributes as SGR sequences (tmux capture-pane -e).
    std::string CaptureWithAttributes() const;
    // Waits until `text` appears on the screen; false on time-out.
    bool WaitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Waits until `text` is no longer on the screen; false on time-out.
    bool WaitGone(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Waits for the main menu; false (and why, in *why) when it does not come
    // or the program ends first.
    bool WaitForMenu(std::string* why) const;
    // Waits for the program to end; returns its exit code or -1 on time-out.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    std::string Stdout() const;
    std::string Stderr() const;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::filesystem::path cwd_;
    int time_scale_ = 1;
};

// A scratch directory under /tmp, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Makes `users` a user file whose search runs for seconds: 100 generated
// users with the ZIP code 12345, then a hole of empty records (a sparse file,
// so it costs no disk) that the ZIP test drops. `settings`, a KEMBRILO.DEF
// image, is set to include only that ZIP code. Returns the 100 users' bytes,
// which are what CAPTURED.DAT gets.
std::string MakeLongSearch(const std::filesystem::path& users, std::string* settings);

// Options that start the program through a link in `home`, so that `home`
// is its home directory (settings, CAPTURED.DAT and CAPTURED.TXT land there).
TmuxSession::Options ProgramIn(const std::filesystem::path& home);
