// driver_line.h - a terminal line as the driver holds it, read through termios2.
//
// termios2 carries the exact input and output rates, which the C library's
// termios hides for any rate without a speed code; its header clashes with
// <termios.h>, so it is read in a file of its own.
#ifndef MIRELO_BOARD_DRIVER_LINE_H
#define MIRELO_BOARD_DRIVER_LINE_H

#include <string>

struct DriverLine {
    unsigned int inputFlags = 0;
    unsigned int outputFlags = 0;
    unsigned int controlFlags = 0;
    unsigned int localFlags = 0;
    unsigned char controlChars[19] = {};
    unsigned int inputRate = 0;
    unsigned int outputRate = 0;

    bool operator==(const DriverLine& other) const;
    std::string Describe() const;
};

// The line of fd as the driver holds it; false when the request fails.
bool ReadDriverLine(int fd, DriverLine& line);

// Sets the whole line as given: the speed code in controlFlags, and with the
// code for an exact rate (BOTHER) the rates themselves.
bool WriteDriverLine(int fd, const DriverLine& line);

// The speed-code bits of controlFlags, and the code that marks an exact rate.
unsigned int RateCodeOf(unsigned int controlFlags);
unsigned int ExactRateCode();

#endif
