#include "process.h"

#include <fcntl.h>
#include <signal.h>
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
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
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
        // inherited: stop signals neither ignored nor blocked.
        for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            signal(signalNumber, SIG_DFL);
        }
        if (options.ignoreHangUp) signal(SIGHUP, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        ExecProgram(path, words);
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return running;
    }
    running.pid = pid;
    running.outFd = pipeFds[0];
    return running;
}

ProcessResult FinishProcess(RunningProcess& running)
{
    ProcessResult result;
    if (running.pid <= 0) {
        return result;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(running.outFd, buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(running.outFd);
    int wstatus = 0;
    while (waitpid(running.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    running.pid = -1;
    running.outFd = -1;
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
