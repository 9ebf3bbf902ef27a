// Shell commands and whole files, for tests that drive programs.
#pragma once

#include <filesystem>
#include <string>

// Runs a shell command; returns what it wrote on standard output.
std::string CommandOutput(const std::string& command);
// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);
// Quotes a string for the shell.
std::string ShellQuote(const std::string& s);
// Reads a whole file as bytes.
std::string ReadWholeFile(const std::filesystem::path& path);
