// Giving the terminal back when a signal ends or stops the program.
#pragma once

#include <cstddef>
#include <termios.h>

// Installs the handlers of every signal whose default action ends the process
// (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGALRM, the crash signals and
// the rest): each restores the terminal, runs the cleanups added with
// AddFatalSignalCleanup, and then ends the program with that signal, as its
// default action would have. A signal that was ignored when the program
// started (nohup) stays ignored; the crash signals are always caught.
// SIGPIPE and SIGXFSZ are ignored, so that a write to a closed pipe or past
// the file-size limit fails with an error the caller reports. SIGTSTP gives
// the terminal back before the program stops; after SIGCONT,
// TakeResumeNotice() says so once. Install the handlers before ncurses
// starts, so that ncurses keeps its own (not async-signal-safe) handlers off
// these signals.
void InstallTerminalSignalHandlers();

// What the handlers do while the full-screen display is open: write `reset`
// (the bytes that leave full-screen mode) to `fd`, then set the terminal
// mode `saved` on it. The bytes are copied; longer ones than the handlers'
// buffer are cut.
void ArmTerminalRestore(int fd, const termios& saved, const char* reset, std::size_t length);
// The display is closed: the handlers leave the terminal alone.
void DisarmTerminalRestore();

// True once after the program went on from a stop (SIGTSTP, SIGSTOP), when
// the terminal may show something else than the program's screen.
bool TakeResumeNotice();

// A function the fatal-signal handlers call after the terminal is restored,
// before the program ends (for example to withdraw work handed to another
// process). It runs inside a signal handler: it may do only
// async-signal-safe work (signal-safety(7)). Cleanups run in the order they
// were added; at most kMaxFatalCleanups are kept, later ones are refused
// (false).
inline constexpr std::size_t kMaxFatalCleanups = 8;
using FatalCleanup = void (*)();
bool AddFatalSignalCleanup(FatalCleanup cleanup);
