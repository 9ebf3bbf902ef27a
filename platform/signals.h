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

// What the handlers of SIGTERM, SIGHUP, SIGINT and SIGQUIT call once the
// terminal is restored, before the program ends: writing out what the file
// layer's buffers gathered (async-signal-safe work only). Not called for the
// crash signals, after which the state may not be sound.
void SetSignalFlush(void (*flush)());
