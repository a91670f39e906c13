// main.h - the command-line front end: options, banner and usage, and the run.
#ifndef MIRELO_MAIN_H
#define MIRELO_MAIN_H

// Parses the options handed to main and carries out the run. Returns the exit
// status: 1 for an unusable command line, 0 once a run has been carried out and
// its report written, 74 (EX_IOERR) when standard output could not take the
// report (the device then has its settings back already).
int Go();

#endif
