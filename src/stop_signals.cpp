// stop_signals.cpp - a run stopped from outside puts the device back, then ends.
#include "stop_signals.h"

#include "exchange.h"
#include "serial.h"

#include <signal.h>

#include <cstring>

namespace {

// The answer to a command already sent is let run out first: a run waiting for
// the device would otherwise take it for its own, and the line stays raw at
// 115200 until then so that it arrives as sent. What was printed is already
// out: stdout is unbuffered.
void OnStopSignal(int signalNumber)
{
    LetAnswerInFlightRunOut();
    RestoreAllSettings();
    signal(signalNumber, SIG_DFL);
    // Still blocked inside the handler; delivered, and fatal, as the handler returns.
    raise(signalNumber);
}

// The faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) are left
// alone: they mean a fault in the program, and belong to a debugger or sanitizer.
// SIGKILL cannot be caught; the next run sets the line again.
const int KStopSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void CatchStopSignal(int signalNumber, const struct sigaction& action)
{
    struct sigaction earlier;
    // A signal ignored by whoever started the program (nohup, a shell's
    // background job, a pipeline that ignores SIGPIPE) stays ignored.
    if (sigaction(signalNumber, nullptr, &earlier) == 0 && earlier.sa_handler == SIG_IGN) {
        return;
    }
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

// No SA_RESTART: nothing is resumed after a stop signal, as its handler never
// returns to the run. Every signal is held off while a handler runs, so the
// restore happens once and is not cut short.
void CatchStopSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigfillset(&action.sa_mask);
    for (const int signalNumber : KStopSignals) {
        CatchStopSignal(signalNumber, action);
    }
    // The real-time signals end the program by default too; the C library keeps
    // the lowest few for itself, which SIGRTMIN already leaves out.
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        CatchStopSignal(signalNumber, action);
    }
}
