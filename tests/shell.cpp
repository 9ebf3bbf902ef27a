/*
 * Runs shell commands and polls for conditions on the steady clock, which system time changes do
 * not move. Stopping a process uses the same polling loop for its grace period.
 */
#include "shell.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>

std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

int RunCommand(const std::string& command) {
    const int rc = std::system(command.c_str());
    // Gives -1 when a signal ended the shell or it could not be started.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // No escape works inside single quotes, so the quoting closes and reopens: a'b becomes
        // 'a'\''b'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    // Catches a condition met during the last sleep.
    return done();
}

void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // WNOHANG yields 0 while the process runs; a match has already collected it.
    if (WaitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, grace)) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
