// serial_rate.cpp - rates without a speed code, through Linux's termios2 request.
//
// Only the kernel's terminal header is included here: it and <termios.h> define
// the same names differently and must never meet in one file.
#include "serial_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int SetRawLineAtRate(int fd, unsigned int inputFlags, unsigned int controlFlags,
                     unsigned int rate)
{
    struct termios2 tio = {};
    tio.c_iflag = inputFlags;
    // The input speed bits stay zero, which tells the driver to use the output
    // rate for both directions.
    tio.c_cflag = (controlFlags & ~CBAUD) | BOTHER;
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &tio) < 0 ? -1 : 0;
}

long GetLineRate(int fd)
{
    struct termios2 tio = {};
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return -1;
    }
    return static_cast<long>(tio.c_ospeed);
}

bool SaveLineRates(int fd, LineRates& rates)
{
    rates = LineRates{};
    struct termios2 tio = {};
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return false;
    }
    const unsigned int outputCode = tio.c_cflag & CBAUD;
    const unsigned int inputCode = (tio.c_cflag >> IBSHIFT) & CBAUD;
    rates.speedBits = tio.c_cflag & (CBAUD | CIBAUD);
    rates.input = tio.c_ispeed;
    rates.output = tio.c_ospeed;
    rates.exact = outputCode == BOTHER || inputCode == BOTHER;
    return true;
}

int PutLineRates(int fd, const LineRates& rates)
{
    if (!rates.exact) {
        return 0;
    }
    struct termios2 tio = {};
    if (ioctl(fd, TCGETS2, &tio) < 0) {
        return -1;
    }
    tio.c_cflag = (tio.c_cflag & ~(CBAUD | CIBAUD)) | rates.speedBits;
    tio.c_ispeed = rates.input;
    tio.c_ospeed = rates.output;
    return ioctl(fd, TCSETS2, &tio) < 0 ? -1 : 0;
}
