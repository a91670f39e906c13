// serial.cpp - CSerial: a terminal device in raw mode, and its earlier settings.
#include "serial.h"

#include "serial_rate.h"
#include "utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct BaudEntry {
    const char* text;
    speed_t code;
    int32_t rate;
};

// Rates the terminal interface has no speed code for; Open sets them exactly
// through the arbitrary-rate request instead.
constexpr speed_t KNoSpeedCode = static_cast<speed_t>(-1);

// Searched in order, and the first row found anywhere in the settings string
// wins, so a string that holds both 9600 and 1200 takes 1200.
const BaudEntry KBaudTable[] = {
    {"1200", B1200, 1200},
    {"2400", B2400, 2400},
    {"4800", B4800, 4800},
    {"9600", B9600, 9600},
    {"14400", KNoSpeedCode, 14400},
    {"19200", B19200, 19200},
    {"28800", KNoSpeedCode, 28800},
    {"38400", B38400, 38400},
    {"57600", B57600, 57600},
    {"115200", B115200, 115200},
    {nullptr, 0, 0},
};

struct ModeEntry {
    const char* text;
    tcflag_t flags;
};

// The same twelve framings twice: parity first ("N81"), then data bits first ("8N1").
const ModeEntry KModeTable[] = {
    {"N81", CS8},
    {"E81", CS8 | PARENB},
    {"O81", CS8 | PARENB | PARODD},
    {"N71", CS7},
    {"E71", CS7 | PARENB},
    {"O71", CS7 | PARENB | PARODD},
    {"N82", CS8 | CSTOPB},
    {"E82", CS8 | CSTOPB | PARENB},
    {"O82", CS8 | CSTOPB | PARENB | PARODD},
    {"N72", CS7 | CSTOPB},
    {"E72", CS7 | CSTOPB | PARENB},
    {"O72", CS7 | CSTOPB | PARENB | PARODD},
    {"8N1", CS8},
    {"8E1", CS8 | PARENB},
    {"8O1", CS8 | PARENB | PARODD},
    {"7N1", CS7},
    {"7E1", CS7 | PARENB},
    {"7O1", CS7 | PARENB | PARODD},
    {"8N2", CS8 | CSTOPB},
    {"8E2", CS8 | CSTOPB | PARENB},
    {"8O2", CS8 | CSTOPB | PARENB | PARODD},
    {"7N2", CS7 | CSTOPB},
    {"7E2", CS7 | CSTOPB | PARENB},
    {"7O2", CS7 | CSTOPB | PARENB | PARODD},
    {nullptr, 0},
};

// Earlier settings of the first port opened, held from its Open to its Close.
// Both records below are read by RestoreAllSettings from signal handlers, so
// they change only with every signal blocked (BlockAllSignals): a handler sees a
// record whole or not at all, and never one that is being freed.
struct termios* gOldTio = nullptr;
int gOldTioFd = -1;
// The first port's earlier rates, for a rate that gOldTio cannot hold.
LineRates gOldRates = {};

// Ports opened while gOldTio is taken keep their earlier settings in this list.
struct OtherTio {
    int fd;
    struct termios tio;
    LineRates rates;
    OtherTio* next;
};
OtherTio* gOtherTio = nullptr;

const char* const KErrAlreadyOpen = "Error: Already Open";
const char* const KErrNameTooLong = "Error: Port Name Too Long";
const char* const KErrOpenPort = "Error: Open Port";
const char* const KErrNotTerminal = "Error: Not a Terminal";
const char* const KErrPortBusy = "Error: Port Busy";

// Another run (or a terminal program) holding the device gets this long to finish
// before Open gives up. One run's exchange takes about 1.5 s, so three runs
// started together all report: the third waits about 3 s.
constexpr int64_t KLockWaitMs = 5000;
constexpr long KLockRetryNs = 20 * 1000000L;

// The saved-settings records change only between these two calls, with every
// signal blocked, so that a handler never sees one half changed or being freed.
sigset_t BlockAllSignals()
{
    sigset_t all;
    sigset_t earlier;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &earlier);
    return earlier;
}

void UnblockSignals(const sigset_t& earlier)
{
    sigprocmask(SIG_SETMASK, &earlier, nullptr);
}

// Takes the exclusive advisory lock that serial programs and libraries put on a
// device in use, waiting up to KLockWaitMs for its holder; waited tells whether
// it was held when asked for. False only when someone else holds it all that time. A device that cannot be locked at all
// (a file system or driver without flock) is used unlocked: refusing it would
// turn a missing feature into a failure.
bool LockPort(int fd, bool& waited)
{
    const int64_t start = MonotonicMs();
    waited = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return true;
        }
        waited = true;
        if (MonotonicMs() - start >= KLockWaitMs) {
            return false;
        }
        // Polled rather than a blocking flock: a blocking one could only be
        // bounded with a timer signal, which would reach the whole program.
        struct timespec pause = {0, KLockRetryNs};
        nanosleep(&pause, nullptr);
    }
}

// Drives one modem line and keeps every other bit of the line word as it was.
int SetModemLine(int fd, int bit, bool on)
{
    if (fd == -1) {
        return -1;
    }
    // Without the current word, writing one back would drive the other lines
    // from whatever happened to be in it.
    int word = 0;
    if (ioctl(fd, TIOCMGET, &word) < 0) {
        return -1;
    }
    word = on ? (word | bit) : (word & ~bit);
    return ioctl(fd, TIOCMSET, &word) < 0 ? -1 : 0;
}

int ModemLineUp(int fd, int bit)
{
    int word = 0;
    if (fd == -1 || ioctl(fd, TIOCMGET, &word) < 0) {
        return 0;
    }
    return (word & bit) != 0 ? 1 : 0;
}

// Keeps a port's earlier settings: in gOldTio for the first port, on the
// gOtherTio list for the others. False when no memory is left for the record.
bool SaveSettings(int fd, const struct termios& tio, const LineRates& rates)
{
    const sigset_t earlier = BlockAllSignals();
    bool saved = false;
    if (gOldTio == nullptr) {
        auto* old = static_cast<struct termios*>(malloc(sizeof(struct termios)));
        if (old != nullptr) {
            *old = tio;
            gOldTioFd = fd;
            gOldRates = rates;
            gOldTio = old;
            saved = true;
        }
    } else {
        auto* other = static_cast<OtherTio*>(malloc(sizeof(OtherTio)));
        if (other != nullptr) {
            other->fd = fd;
            other->tio = tio;
            other->rates = rates;
            other->next = gOtherTio;
            gOtherTio = other;
            saved = true;
        }
    }
    UnblockSignals(earlier);
    return saved;
}

// Puts a port's earlier settings back and drops their record.
void RestoreSettings(int fd)
{
    const sigset_t earlier = BlockAllSignals();
    if (gOldTio != nullptr && gOldTioFd == fd) {
        tcsetattr(fd, TCSANOW, gOldTio);
        PutLineRates(fd, gOldRates);
        struct termios* old = gOldTio;
        gOldTio = nullptr;
        gOldTioFd = -1;
        free(old);
    } else {
        for (OtherTio** link = &gOtherTio; *link != nullptr; link = &(*link)->next) {
            OtherTio* other = *link;
            if (other->fd == fd) {
                tcsetattr(fd, TCSANOW, &other->tio);
                PutLineRates(fd, other->rates);
                *link = other->next;
                free(other);
                break;
            }
        }
    }
    UnblockSignals(earlier);
}

}  // namespace

void RestoreAllSettings()
{
    // Only calls that are safe in a signal handler, and no change to the records:
    // the program is about to end, and a normal Close may still follow.
    if (gOldTio != nullptr) {
        tcflush(gOldTioFd, TCIOFLUSH);
        tcsetattr(gOldTioFd, TCSANOW, gOldTio);
        PutLineRates(gOldTioFd, gOldRates);
    }
    for (const OtherTio* saved = gOtherTio; saved != nullptr; saved = saved->next) {
        tcflush(saved->fd, TCIOFLUSH);
        tcsetattr(saved->fd, TCSANOW, &saved->tio);
        PutLineRates(saved->fd, saved->rates);
    }
}

CSerial::CSerial() noexcept
    : mPortName("COM1"), mBaudRate(9600), mMode("N81"), mErrorMessage(nullptr), mFd(-1),
      mWaitedForLock(false)
{
}

CSerial::~CSerial()
{
    Close();
}

int CSerial::Open(const char* portName, const char* settings)
{
    const size_t nameLength = strnlen(portName, sizeof mPortName);
    // Kept cut to 63 characters; strnlen already bounds the read of portName.
    const size_t kept = nameLength < sizeof mPortName ? nameLength : sizeof mPortName - 1;
    memcpy(mPortName, portName, kept);
    mPortName[kept] = '\0';

    if (mFd != -1) {
        mErrorMessage = KErrAlreadyOpen;
        return -1;
    }
    // A cut name would open some other device, or none: refuse it whole.
    if (nameLength >= sizeof mPortName) {
        mErrorMessage = KErrNameTooLong;
        return -1;
    }

    // O_NOCTTY: a run without a controlling terminal (a service, cron, setsid)
    // must not adopt the device as one and be killed by its hang-up.
    const int fd = open(mPortName, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        mErrorMessage = KErrOpenPort;
        return -1;
    }
    // Only a terminal has settings to read; anything else (a regular file, a FIFO,
    // /dev/null) is closed again untouched rather than written to.
    if (isatty(fd) == 0) {
        close(fd);
        mErrorMessage = KErrNotTerminal;
        return -1;
    }
    // Two runs on one device share its input queue: each one's flush would throw
    // away the other's answer. Nothing is flushed, saved or changed before the
    // lock is ours.
    bool waited = false;
    if (!LockPort(fd, waited)) {
        close(fd);
        mErrorMessage = KErrPortBusy;
        return -1;
    }
    // Read only now: while the lock was held elsewhere the line carried its
    // holder's settings, not the ones to put back.
    struct termios earlier;
    if (tcgetattr(fd, &earlier) != 0) {
        close(fd);
        mErrorMessage = KErrNotTerminal;
        return -1;
    }
    // The termios record holds speed codes only: a line at a rate without one
    // comes back at its exact rate through the driver's own record.
    LineRates earlierRates;
    SaveLineRates(fd, earlierRates);
    if (!SaveSettings(fd, earlier, earlierRates)) {
        close(fd);
        mErrorMessage = KErrOpenPort;
        return -1;
    }
    mFd = fd;
    mWaitedForLock = waited;

    speed_t speedCode = B9600;
    for (const BaudEntry* row = KBaudTable; row->text != nullptr; ++row) {
        if (SearchCfg(settings, row->text) != nullptr) {
            speedCode = row->code;
            mBaudRate = row->rate;
            break;
        }
    }
    tcflag_t framing = CS8;
    for (const ModeEntry* row = KModeTable; row->text != nullptr; ++row) {
        if (SearchCfg(settings, row->text) != nullptr) {
            framing = row->flags;
            mMode = row->text;
            break;
        }
    }

    // Raw: no echo, no line editing, no flow control, no translation, and with
    // VMIN and VTIME zero a read returns at once with whatever has arrived.
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tio.c_iflag = IGNPAR;
    tio.c_cflag = CLOCAL | CREAD | framing;

    tcflush(fd, TCIOFLUSH);
    if (speedCode == KNoSpeedCode) {
        SetRawLineAtRate(fd, tio.c_iflag, tio.c_cflag, static_cast<unsigned int>(mBaudRate));
    } else {
        tio.c_cflag |= speedCode;
        tcsetattr(fd, TCSANOW, &tio);
    }
    return 0;
}

void CSerial::Close()
{
    if (mFd == -1) {
        return;
    }
    tcflush(mFd, TCIOFLUSH);
    RestoreSettings(mFd);
    close(mFd);
    mFd = -1;
}

bool CSerial::WaitedForLock() const
{
    return mWaitedForLock;
}

bool CSerial::IsOpened() const
{
    return mFd != -1;
}

// A negative count would become a huge size and let the platform write past
// the caller's buffer.
int CSerial::Read(void* buffer, int32_t count)
{
    if (mFd == -1 || count < 0) {
        return -1;
    }
    return static_cast<int>(read(mFd, buffer, static_cast<size_t>(count)));
}

int CSerial::Write(const void* buffer, int32_t count)
{
    if (mFd == -1 || count < 0) {
        return -1;
    }
    return static_cast<int>(write(mFd, buffer, static_cast<size_t>(count)));
}

int CSerial::Puts(const char* text)
{
    return Write(text, static_cast<int32_t>(strlen(text)));
}

void CSerial::Flush()
{
    if (mFd != -1) {
        tcflush(mFd, TCIFLUSH);
    }
}

const char* CSerial::SearchCfg(const char* settings, const char* pattern)
{
    return strstr(settings, pattern);
}

int CSerial::Dtr(bool on)
{
    return SetModemLine(mFd, TIOCM_DTR, on);
}

int CSerial::Rts(bool on)
{
    return SetModemLine(mFd, TIOCM_RTS, on);
}

int CSerial::Dsr()
{
    return ModemLineUp(mFd, TIOCM_DSR);
}

int CSerial::Cts()
{
    return ModemLineUp(mFd, TIOCM_CTS);
}
