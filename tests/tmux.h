// Drives the real program in a detached tmux session for end-to-end tests.
#pragma once

#include "scratch.h"
#include "shell.h"

#include <chrono>
#include <filesystem>
#include <functional>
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
        std::filesystem::path cwd;     // where the program runs
        std::string program;           // path the program is started by (argv[0])
        std::vector<std::string> args; // its arguments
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
    // Esc alone. A key sent before the program has read it may be read
    // with it as one Alt key: wait for what Esc does first.
    void Escape();
    // The screen as text, one line per row.
    std::string Capture() const;
    std::vector<std::string> Lines() const;
    // The screen with its attributes as SGR sequences (tmux capture-pane -e).
    std::string CaptureWithAttributes() const;
    // Waits until `done` returns true, asking every 20 ms; false on time-out.
    // Every time-out below is multiplied by the session's time scale.
    bool WaitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Waits until `text` appears on the screen; false on time-out.
    bool WaitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Waits until `text` has left the screen; false on time-out.
    bool WaitGone(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Waits for the main menu, drawn whole; false (and why, in *why unless
    // it is null) when it does not come or the program ends first.
    bool WaitForMenu(std::string* why = nullptr) const;
    // Waits for the program to end; returns its exit code or -1 on time-out.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    std::string Stdout() const;
    std::string Stderr() const;
    // The path of the session's tmux socket (tmux -S).
    const std::string& name() const { return name_; }
    int time_scale() const { return time_scale_; }

  private:
    // The socket's directory, fresh for each session: a name made from the
    // process id could be that of a server left by an earlier test process
    // whose id has come round again, and tmux would join that server.
    ScratchDir socket_dir_{"tmux"};
    std::string name_;
    std::filesystem::path cwd_;
    int time_scale_ = 1;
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

// The character attributes in effect in a capture with attributes
// (CaptureWithAttributes): every SGR sequence before a character applied in
// order, across lines (tmux carries them on).
enum CellAttr : int { kBold = 1, kDim = 2, kUnderline = 4, kBlink = 8, kReverse = 16 };
struct SgrState {
    int fg = 0;    // 30-37 or 90-97; 0 the default
    int bg = 0;    // 40-47 or 100-107; 0 the default
    int attrs = 0; // CellAttr bits
};
// One character of such a capture: its row, its column counted in
// characters, the offset of its first byte, and its attributes.
struct Cell {
    int row = 0;
    int col = 0;
    std::size_t at = 0;
    SgrState sgr;
};
// Visits the characters in order until `visit` returns false.
void ForEachCell(const std::string& capture, const std::function<bool(const Cell&)>& visit);
// The attributes of the character at byte `at` (or the first one after it).
SgrState SgrStateAt(const std::string& capture, std::size_t at);
// The attributes of the character in row `row`, column `col`; fg, bg and
// attrs -1 when there is none.
SgrState SgrStateAtCell(const std::string& capture, int row, int col);
