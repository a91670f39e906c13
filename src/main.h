// main.h - the command-line front end: options, banner and usage, and the run.
#ifndef MIRELO_MAIN_H
#define MIRELO_MAIN_H

// Parses the options handed to main and carries out the run. Returns the exit
// status: 1 for an unusable command line, 0 once a run has been carried out.
int Go();

#endif
