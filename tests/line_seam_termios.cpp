// The tcsetattr half of the line seam.
#include "line_seam.h"

#include <termios.h>

// Successful tcsetattr calls leave their flags in gLast, the one record that the ioctl wrapper
// also overwrites through RecordAppliedLine, so LastAppliedLine returns whichever change came
// last.
extern "C" int __real_tcsetattr(int fd, int when, const struct termios* tio);

namespace {
AppliedLine gLast;
}  // namespace

AppliedLine LastAppliedLine()
{
    return gLast;
}

void ForgetAppliedLines()
{
    gLast = AppliedLine();
}

void RecordAppliedLine(const AppliedLine& line)
{
    gLast = line;
}

extern "C" int __wrap_tcsetattr(int fd, int when, const struct termios* tio)
{
    const int result = __real_tcsetattr(fd, when, tio);
    // A refused call leaves the earlier record standing.
    if (result == 0) {
        AppliedLine line;
        line.fd = fd;
        line.inputFlags = tio->c_iflag;
        line.controlFlags = tio->c_cflag;
        RecordAppliedLine(line);
    }
    return result;
}
