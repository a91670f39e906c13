#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace {

// The emulator's command line, as CMake knows it, in blank-separated words.
std::vector<std::string> EmulatorWords()
{
    std::vector<std::string> words;
#ifdef MIRELO_EMULATOR
    std::istringstream in(MIRELO_EMULATOR);
    std::string word;
    while (in >> word) words.push_back(word);
#endif
    return words;
}

}  // namespace

bool ThroughEmulator()
{
    return !EmulatorWords().empty();
}

void ExecProgram(const std::string& path, const std::vector<std::string>& words)
{
    std::vector<std::string> command = EmulatorWords();
    std::string program = path;
    if (!command.empty()) {
        program = command.front();
        // qemu-user's -0 sets the name the emulated program is told.
        if (!words.empty()) {
            command.push_back("-0");
            command.push_back(words.front());
        }
        command.push_back(path);
        if (!words.empty()) command.insert(command.end(), words.begin() + 1, words.end());
    } else {
        command = words;
    }
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
}

RunningProcess StartProcess(const std::string& path, const std::vector<std::string>& args,
                            const ProcessOptions& options)
{
    RunningProcess running;
    int outFds[2];
    int errFds[2];
    if (pipe2(outFds, O_CLOEXEC) != 0) {
        return running;
    }
    if (pipe2(errFds, O_CLOEXEC) != 0) {
        close(outFds[0]);
        close(outFds[1]);
        return running;
    }
    std::vector<std::string> words;
    if (!options.emptyArgv) {
        words.push_back(options.argv0.empty() ? path : options.argv0);
        words.insert(words.end(), args.begin(), args.end());
    }

    const pid_t pid = fork();
    if (pid == 0) {
        if (options.newSession) setsid();
        // Started as a shell starts a foreground command, whatever this test run
        // inherited: no signal ignored or blocked but those the options ask for.
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
            signal(signalNumber, SIG_DFL);
        }
        if (options.ignoreHangUp) signal(SIGHUP, SIG_IGN);
        if (options.ignorePipe) signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Tests end runs by signals that dump core by default.
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        if (!options.stdoutPath.empty()) {
            const int file = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(file, STDOUT_FILENO);
        } else if (options.readerGone) {
            int gone[2];
            if (pipe(gone) == 0) {
                close(gone[0]);
                dup2(gone[1], STDOUT_FILENO);
            }
        } else {
            dup2(outFds[1], STDOUT_FILENO);
        }
        dup2(errFds[1], STDERR_FILENO);
        // Closed last, so that no descriptor opened above takes their numbers.
        if (options.closeStdin) close(STDIN_FILENO);
        if (options.closeStdout) close(STDOUT_FILENO);
        if (options.closeStderr) close(STDERR_FILENO);
        for (int fd = STDERR_FILENO + 1; fd < 64; ++fd) {
            if (fd != outFds[1] && fd != errFds[1]) close(fd);
        }
        ExecProgram(path, words);
        _exit(127);
    }
    close(outFds[1]);
    close(errFds[1]);
    if (pid < 0) {
        close(outFds[0]);
        close(errFds[0]);
        return running;
    }
    running.pid = pid;
    running.outFd = outFds[0];
    running.errFd = errFds[0];
    return running;
}

namespace {

// Everything until end of file, then the descriptor closed.
std::string ReadAll(int fd)
{
    std::string text;
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return text;
}

}  // namespace

ProcessResult FinishProcess(RunningProcess& running)
{
    ProcessResult result;
    if (running.pid <= 0) {
        return result;
    }
    // The program writes little to stderr, so reading stdout to its end first
    // cannot leave it blocked on a full stderr pipe.
    result.out = ReadAll(running.outFd);
    result.err = ReadAll(running.errFd);
    int wstatus = 0;
    while (waitpid(running.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    running.pid = -1;
    running.outFd = -1;
    running.errFd = -1;
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options)
{
    RunningProcess running = StartProcess(path, args, options);
    return FinishProcess(running);
}
