// Runs a program as a subprocess and collects its standard output and status.
#ifndef MIRELO_TESTS_PROCESS_H
#define MIRELO_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessResult {
    std::string out;     // standard output, byte for byte
    int status = -1;     // exit status, or -1 when it ended by a signal
    int signal = 0;      // the signal that ended it, or 0
};

struct ProcessOptions {
    bool newSession = false;      // start it without a controlling terminal (setsid)
    bool emptyArgv = false;       // exec with no argument vector at all
    std::string argv0;            // what it is told its name is; the path by default
    bool ignoreHangUp = false;    // start it with SIGHUP ignored, as nohup does
};

// A started subprocess whose standard output is still being written.
struct RunningProcess {
    pid_t pid = -1;   // -1 when it could not be started
    int outFd = -1;   // read end of its standard output
};

// Runs path with args; stderr goes to /dev/null, stdin is /dev/null.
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
