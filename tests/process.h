// Runs a program as a subprocess and collects its standard output and status.
#ifndef MIRELO_TESTS_PROCESS_H
#define MIRELO_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessResult {
    std::string out;     // standard output, byte for byte
    std::string err;     // standard error, byte for byte
    int status = -1;     // exit status, or -1 when it ended by a signal
    int signal = 0;      // the signal that ended it, or 0
};

struct ProcessOptions {
    bool newSession = false;      // start it without a controlling terminal (setsid)
    bool emptyArgv = false;       // exec with no argument vector at all
    std::string argv0;            // what it is told its name is; the path by default
    bool ignoreHangUp = false;    // start it with SIGHUP ignored, as nohup does
    bool ignorePipe = false;      // start it with SIGPIPE ignored, as some services do
    std::string stdoutPath;       // standard output written to this file, not collected
    bool closeStdout = false;     // start it with standard output closed (>&-)
    bool closeStdin = false;      // start it with standard input closed (<&-)
    bool closeStderr = false;     // start it with standard error closed (2>&-)
    bool readerGone = false;      // standard output a pipe whose reader has left
};

// A started subprocess whose standard output is still being written.
struct RunningProcess {
    pid_t pid = -1;   // -1 when it could not be started
    int outFd = -1;   // read end of its standard output; a test may close it and set -1
    int errFd = -1;   // read end of its standard error
};

// Runs path with args; stdin is /dev/null, stdout and stderr are collected.
// It starts with every signal at its default action (but those options ignore)
// and unblocked, and without core dumps.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = ProcessOptions());

// Replaces the calling process with path, told words as its argument vector
// (words[0] is its name; empty words give it no vector at all). A cross-built
// program is started through the emulator. Returns only when the start failed.
void ExecProgram(const std::string& path, const std::vector<std::string>& words);

// True when the programs under test are cross-built and run through an
// emulator, which always hands them an argument vector with a name.
bool ThroughEmulator();

// The same as RunProcess in two steps, for a test that acts while it runs:
// FinishProcess collects all of its output and waits for it to end.
RunningProcess StartProcess(const std::string& path, const std::vector<std::string>& args,
                            const ProcessOptions& options = ProcessOptions());
ProcessResult FinishProcess(RunningProcess& running);

#endif
