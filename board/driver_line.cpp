// driver_line.cpp - termios2 reads and writes, away from <termios.h>.
#include "driver_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

// Moves a terminal's settings between the kernel's termios2 and DriverLine, whose plain fields let
// callers that include <termios.h> hold and compare them. Reading and writing are one ioctl each,
// and the two speed-code helpers lend out constants from the kernel header. The assert keeps both
// copies of the control characters within their arrays.
static_assert(sizeof(DriverLine::controlChars) == NCCS, "termios2 has NCCS control characters");

bool DriverLine::operator==(const DriverLine& other) const
{
    return inputFlags == other.inputFlags && outputFlags == other.outputFlags &&
           controlFlags == other.controlFlags && localFlags == other.localFlags &&
           memcmp(controlChars, other.controlChars, sizeof controlChars) == 0 &&
           inputRate == other.inputRate && outputRate == other.outputRate;
}

std::string DriverLine::Describe() const
{
    char text[160];
    // At their longest the values take 74 characters and the fixed text 52, so 126 fit in the
    // buffer.
    snprintf(text, sizeof text,
             "iflag %#o oflag %#o cflag %#o lflag %#o rate in %u out %u min %u time %u",
             inputFlags, outputFlags, controlFlags, localFlags, inputRate, outputRate,
             controlChars[VMIN], controlChars[VTIME]);
    return text;
}

bool ReadDriverLine(int fd, DriverLine& line)
{
    struct termios2 tio = {};
    // On failure the caller's line keeps its earlier contents.
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return false;
    }
    line.inputFlags = tio.c_iflag;
    line.outputFlags = tio.c_oflag;
    line.controlFlags = tio.c_cflag;
    line.localFlags = tio.c_lflag;
    memcpy(line.controlChars, tio.c_cc, sizeof line.controlChars);
    line.inputRate = tio.c_ispeed;
    line.outputRate = tio.c_ospeed;
    return true;
}

bool WriteDriverLine(int fd, const DriverLine& line)
{
    // DriverLine has no field for c_line, so it goes out as 0.
    struct termios2 tio = {};
    tio.c_iflag = line.inputFlags;
    tio.c_oflag = line.outputFlags;
    tio.c_cflag = line.controlFlags;
    tio.c_lflag = line.localFlags;
    memcpy(tio.c_cc, line.controlChars, sizeof tio.c_cc);
    tio.c_ispeed = line.inputRate;
    tio.c_ospeed = line.outputRate;
    // TCSETS2 applies at once, without waiting for pending output.
    return ioctl(fd, TCSETS2, &tio) == 0;
}

unsigned int RateCodeOf(unsigned int controlFlags)
{
    return controlFlags & CBAUD;
}

unsigned int ExactRateCode()
{
    return BOTHER;
}
