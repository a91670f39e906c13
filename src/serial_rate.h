// serial_rate.h - line rates that have no termios speed code.
//
// Linux sets any rate through the termios2 request with BOTHER. Its header
// (<asm/termbits.h>) clashes with the C library's <termios.h>, so everything that
// needs it lives behind this small interface, which takes plain flag words.
#ifndef MIRELO_SERIAL_RATE_H
#define MIRELO_SERIAL_RATE_H

// Applies a line with the given input and control flags (no speed bits in
// controlFlags), no output or local processing, all control characters zero,
// and the rate in bits per second for both directions. 0, or -1 on failure.
int SetRawLineAtRate(int fd, unsigned int inputFlags, unsigned int controlFlags,
                     unsigned int rate);

// The output rate the driver holds for fd in bits per second, or -1 on failure.
long GetLineRate(int fd);

#endif
