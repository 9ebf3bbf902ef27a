// Giving the terminal back when a signal ends the program.
#pragma once

#include <cstddef>
#include <termios.h>

// Installs the handlers of SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). A signal that was
// ignored when the program started (nohup) stays ignored. Install them before
// ncurses starts, so that ncurses does not put its own (not async-signal-safe)
// handlers on SIGINT and SIGTERM.
void InstallTerminalSignalHandlers();

// What a handler does while the full-screen display is open: writes `reset`
// (the bytes that leave full-screen mode) to `fd`, then sets the terminal
// mode `saved` on it. The bytes are copied; longer ones than the handler's
// buffer are cut.
void ArmTerminalRestore(int fd, const termios& saved, const char* reset, std::size_t length);
// The display is closed: the handlers only re-raise.
void DisarmTerminalRestore();

// Adds an action the handlers run after giving the terminal back and before
// the program ends. It must be async-signal-safe (signal-safety(7)) and must
// not depend on the order of actions. Up to four can be added; false when
// there is no room.
bool AddFatalSignalAction(void (*action)());
