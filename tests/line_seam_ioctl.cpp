// The ioctl half of the line seam; it needs the kernel's terminal header, which
// must not meet <termios.h>.
#include "line_seam.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>

// Under --wrap, calls to ioctl arrive at __wrap_ioctl, and __real_ioctl names the library's own.
// Modem requests on one chosen descriptor are answered from the globals below; the rest go
// through, and a successful TCSETS2 is handed to RecordAppliedLine. The two rate helpers call
// __real_ioctl directly, so what SetInputRateApart sets is not recorded.
extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {
int gModemFd = -1;
int gModemWord = 0;
bool gModemReadable = true;
int gModemWrites = 0;
}  // namespace

void FakeModemLines(int fd, int word, bool readable)
{
    gModemFd = fd;
    gModemWord = word;
    gModemReadable = readable;
    gModemWrites = 0;
}

void StopFakingModemLines()
{
    gModemFd = -1;
}

int FakedModemWord()
{
    return gModemWord;
}

int FakedModemWrites()
{
    return gModemWrites;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

    // Without the -1 check, a call on descriptor -1 would be served while nothing is faked.
    if (fd == gModemFd && gModemFd != -1 && (request == TIOCMGET || request == TIOCMSET)) {
        if (request == TIOCMSET) {
            // Counted even when the word is unreadable, so a write after a failed read shows.
            ++gModemWrites;
            gModemWord = *static_cast<int*>(arg);
            return 0;
        }
        if (!gModemReadable) {
            errno = EINVAL;
            return -1;
        }
        *static_cast<int*>(arg) = gModemWord;
        return 0;
    }
    const int result = __real_ioctl(fd, request, arg);
    if (request == TCSETS2 && result == 0) {
        const auto* tio = static_cast<const struct termios2*>(arg);
        AppliedLine line;
        line.fd = fd;
        line.inputFlags = tio->c_iflag;
        line.controlFlags = tio->c_cflag;
        line.arbitraryRate = true;
        line.rate = tio->c_ospeed;
        RecordAppliedLine(line);
    }
    return result;
}

int SetInputRateApart(int fd, unsigned int input)
{
    struct termios2 tio = {};
    if (__real_ioctl(fd, TCGETS2, &tio) < 0) {
        return -1;
    }
    // Input speed bits of zero mean "same as output"; BOTHER there makes the kernel take c_ispeed,
    // so 14400 in can stand beside 9600 out.
    tio.c_cflag = (tio.c_cflag & ~CIBAUD) | (BOTHER << IBSHIFT);
    tio.c_ispeed = input;
    return __real_ioctl(fd, TCSETS2, &tio);
}

bool GetSplitRates(int fd, unsigned int* output, unsigned int* input)
{
    struct termios2 tio = {};
    if (__real_ioctl(fd, TCGETS2, &tio) < 0) {
        return false;
    }
    *output = tio.c_ospeed;
    *input = tio.c_ispeed;
    return true;
}
