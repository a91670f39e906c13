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

// A line's rates as the driver holds them. The C library's termios record keeps
// speed codes only, so a line at a rate without a code (14400, or any rate a
// program set with BOTHER) would come back from that record at some other rate.
struct LineRates {
    unsigned int speedBits;  // the control word's output and input speed fields
    unsigned int input;      // bits per second
    unsigned int output;
    bool exact;              // a rate without a speed code: needs PutLineRates
};

// Reads fd's rates into rates. False when the driver cannot say (then
// rates.exact is false, and the termios record alone restores the line).
bool SaveLineRates(int fd, LineRates& rates);

// Sets fd's rates back to saved ones and leaves every other setting as it is.
// Does nothing unless rates.exact. Only an ioctl: safe in a signal handler.
// 0, or -1 on failure.
int PutLineRates(int fd, const LineRates& rates);

#endif
