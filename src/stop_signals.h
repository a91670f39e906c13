// stop_signals.h - a run stopped from outside puts the device back, then ends.
//
// Every signal whose default ends the program and that comes from outside it
// (Ctrl-C, kill, a hang-up, a reader that left the pipe, timers, limits, the
// real-time signals) puts the device's earlier settings back and ends the
// program by that same signal, so that a shell or service manager sees the cause.
#ifndef MIRELO_STOP_SIGNALS_H
#define MIRELO_STOP_SIGNALS_H

// Installs the handler for each stop signal that was not ignored when the
// program started; an ignored one (SIGHUP under nohup) stays ignored.
void CatchStopSignals();

#endif
