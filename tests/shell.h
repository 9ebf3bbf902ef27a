// Shell commands, whole files, waits and the end of started processes, for
// tests that drive programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

// Runs a shell command; returns what it wrote on standard output.
std::string CommandOutput(const std::string& command);
// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);
// Quotes a string for the shell.
std::string ShellQuote(const std::string& s);
// Reads a whole file as bytes.
std::string ReadWholeFile(const std::filesystem::path& path);

// Waits until `done` returns true, asking every 20 ms; false when it still
// does not after `timeout`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Ends a process the test started: SIGTERM, SIGKILL when it has not ended
// after `grace`; collects it either way. Nothing for a pid of 0 or less.
void StopProcess(pid_t pid, std::chrono::milliseconds grace);
