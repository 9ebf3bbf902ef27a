// A job-control shell in miniature for the end-to-end tests: runs a program
// as the terminal's foreground job in a process group of its own, as an
// interactive shell does, so that SIGTSTP stops it (in the shell's own
// process group, one without a job-control parent, the kernel discards the
// stop). A stopped job stays in the foreground and goes on after SIGCONT.
//
//   jobshell PIDFILE PROGRAM [ARG...]
//
// Writes the job's process id to PIDFILE and ends with its exit status, or
// 128 + the signal that ended it.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fputs("usage: jobshell PIDFILE PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    // Handing the terminal to the job and taking it back must not stop us.
    std::signal(SIGTTOU, SIG_IGN);
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    const pid_t job = fork();
    if (job < 0) return 2;
    if (job == 0) {
        setpgid(0, 0);
        if (tty >= 0) tcsetpgrp(tty, getpgrp());
        std::signal(SIGTTOU, SIG_DFL);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    setpgid(job, job);
    if (tty >= 0) tcsetpgrp(tty, job);
    if (FILE* f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(job));
        std::fclose(f);
    }
    int status = 0;
    while (waitpid(job, &status, 0) < 0) {
    }
    if (tty >= 0) tcsetpgrp(tty, getpgrp());
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
