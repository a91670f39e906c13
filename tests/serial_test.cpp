// CSerial against real pseudo-terminals: the test plays the device on the master
// side and looks at the line settings through the slave.
#include "serial.h"
#include "serial_rate.h"
#include "line_seam.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One pseudo-terminal pair. The slave stays open here too, so its settings can
// be read and set while CSerial has it open, and after it has closed it.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty()
    {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
        }
    }
    ~Pty()
    {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    termios Settings() const
    {
        termios tio{};
        EXPECT_EQ(tcgetattr(slave, &tio), 0);
        return tio;
    }
    // Bytes the port wrote, as they arrive on the device side.
    std::string ReadDevice() const
    {
        std::string got;
        char buf[256];
        while (WaitReadable(master, 200)) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    static bool WaitReadable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
    }
};

int OpenDescriptorCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

bool SameSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A recognisable state to come back to: cooked, echoing, 2400 baud, 7E1.
termios DistinctSettings(int fd, speed_t speed)
{
    termios tio{};
    tcgetattr(fd, &tio);
    tio.c_iflag = ICRNL | IXON;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ECHO | ISIG;
    tio.c_cflag = CS7 | PARENB | CREAD;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 5;
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    tcgetattr(fd, &tio);
    return tio;
}

// qemu-user 7.2, which runs the cross-built tests, does not carry Linux's
// termios2 requests and answers them with ENOSYS (Linux itself never does on a
// terminal): under it a line can be set and read back through speed codes only.
bool Termios2Carried()
{
    static const bool carried = [] {
        Pty pty;
        errno = 0;
        return !(GetLineRate(pty.slave) < 0 && errno == ENOSYS);
    }();
    return carried;
}

// The line runs at rate, whose speed code is code.
void ExpectLineRate(int fd, long rate, speed_t code)
{
    if (Termios2Carried()) {
        EXPECT_EQ(GetLineRate(fd), rate);
        return;
    }
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), code);
}

struct SettingsCase {
    const char* settings;
    int32_t rate;         // mBaudRate afterwards, and the rate on the line
    speed_t code;         // speed code applied, or 0 for a rate set exactly
    const char* mode;     // mMode afterwards
    tcflag_t framing;     // CSIZE, PARENB, PARODD and CSTOPB bits applied
};

const SettingsCase KSettingsCases[] = {
    {"115200 N81", 115200, B115200, "N81", CS8},
    {"9600 7E1", 9600, B9600, "7E1", CS7 | PARENB},
    {"1200 O82", 1200, B1200, "O82", CS8 | CSTOPB | PARENB | PARODD},
    {"57600 8O2", 57600, B57600, "8O2", CS8 | CSTOPB | PARENB | PARODD},
    {"38400 7N2", 38400, B38400, "7N2", CS7 | CSTOPB},
    {"19200 E81", 19200, B19200, "E81", CS8 | PARENB},
    // First row found wins, in table order: 1200 before 9600, N81 before 8N1.
    {"9600 1200", 1200, B1200, "N81", CS8},
    {"8N1 N71", 9600, B9600, "N71", CS7},
    // Nothing known in it: 9600 on the line, the object's fields untouched.
    {"fast please", 9600, B9600, "N81", CS8},
    {"", 9600, B9600, "N81", CS8},
    // Rates without a terminal speed code are set exactly.
    {"14400 8E1", 14400, 0, "8E1", CS8 | PARENB},
    {"28800 O72", 28800, 0, "O72", CS7 | CSTOPB | PARENB | PARODD},
};

TEST(SerialOpen, AppliesRateAndFramingFromSettingsString)
{
    for (const SettingsCase& c : KSettingsCases) {
        SCOPED_TRACE(std::string("settings \"") + c.settings + "\"");
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        CSerial port;
        ForgetAppliedLines();
        ASSERT_EQ(port.Open(pty.path.c_str(), c.settings), 0);
        EXPECT_EQ(port.mBaudRate, c.rate);
        EXPECT_STREQ(port.mMode, c.mode);
        if (c.code == 0 && !Termios2Carried()) {
            continue;
        }
        ExpectLineRate(pty.slave, c.rate, c.code);

        // A pseudo-terminal forces 8 data bits without parity, so the framing
        // is checked on the record the port applied.
        const AppliedLine applied = LastAppliedLine();
        EXPECT_EQ(applied.fd, port.mFd);
        EXPECT_EQ(applied.controlFlags & (CSIZE | PARENB | PARODD | CSTOPB), c.framing);
        EXPECT_EQ(applied.controlFlags & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(applied.inputFlags, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(applied.arbitraryRate, c.code == 0);
        if (c.code == 0) {
            EXPECT_EQ(applied.rate, static_cast<unsigned int>(c.rate));
        } else {
            EXPECT_EQ(applied.controlFlags & CBAUD, c.code);
        }

        const termios tio = pty.Settings();
        // Raw: nothing but IGNPAR on input, no output or local processing, reads
        // that return at once, no hardware flow control.
        EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(tio.c_oflag, 0u);
        EXPECT_EQ(tio.c_lflag, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_NE(fcntl(port.mFd, F_GETFL) & O_NONBLOCK, 0);
    }
}

TEST(SerialOpen, FreshObjectDefaults)
{
    CSerial port;
    EXPECT_STREQ(port.mPortName, "COM1");
    EXPECT_EQ(port.mBaudRate, 9600);
    EXPECT_STREQ(port.mMode, "N81");
    EXPECT_EQ(port.mErrorMessage, nullptr);
    EXPECT_EQ(port.mFd, -1);
    EXPECT_FALSE(port.IsOpened());
}

TEST(SerialOpen, FailuresLeaveThePortClosed)
{
    char dir[] = "/tmp/mirelo-serial-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/not-a-device";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const struct {
        std::string path;
        const char* error;
    } cases[] = {
        {std::string(dir) + "/missing", "Error: Open Port"},
        {file, "Error: Not a Terminal"},
        {fifo, "Error: Not a Terminal"},
        {"/dev/null", "Error: Not a Terminal"},
    };
    const int descriptorsBefore = OpenDescriptorCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CSerial port;
        EXPECT_EQ(port.Open(c.path.c_str(), "115200 N81"), -1);
        EXPECT_STREQ(port.mErrorMessage, c.error);
        EXPECT_FALSE(port.IsOpened());
        EXPECT_STREQ(port.mPortName, c.path.c_str());
        EXPECT_EQ(port.Write("GT\n", 3), -1);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);

    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a file that is not a terminal was written to";

    unlink(fifo.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

TEST(SerialOpen, PathLengthLimit)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    char dir[] = "/tmp/mirelo-len-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);

    // A link to the pty whose path is exactly 63 characters opens; one character
    // more is refused whole, never opened cut to some other path.
    std::string prefix = std::string(dir) + "/";
    const std::string fits = prefix + std::string(63 - prefix.size(), 'p');
    const std::string tooLong = fits + "q";
    ASSERT_EQ(symlink(pty.path.c_str(), fits.c_str()), 0);

    CSerial port;
    EXPECT_EQ(port.Open(tooLong.c_str(), "115200 N81"), -1);
    EXPECT_STREQ(port.mErrorMessage, "Error: Port Name Too Long");
    EXPECT_FALSE(port.IsOpened());
    EXPECT_EQ(std::string(port.mPortName), fits) << "kept cut to 63 characters";

    EXPECT_EQ(port.Open(fits.c_str(), "115200 N81"), 0);
    EXPECT_TRUE(port.IsOpened());
    port.Close();
    unlink(fits.c_str());
    rmdir(dir);
}

TEST(SerialOpen, SecondOpenFailsAndKeepsTheFirstDescriptor)
{
    Pty first, second;
    CSerial port;
    ASSERT_EQ(port.Open(first.path.c_str(), "115200 N81"), 0);
    const int fd = port.mFd;

    EXPECT_EQ(port.Open(second.path.c_str(), "9600 7E1"), -1);
    EXPECT_STREQ(port.mErrorMessage, "Error: Already Open");
    EXPECT_EQ(port.mFd, fd);
    EXPECT_EQ(port.mBaudRate, 115200);
    ExpectLineRate(first.slave, 115200, B115200);

    ASSERT_EQ(port.Puts("GT\n"), 3);
    EXPECT_EQ(first.ReadDevice(), "GT\n");

    // A later success does not clear the earlier reason.
    port.Close();
    EXPECT_EQ(port.Open(second.path.c_str(), "9600 7E1"), 0);
    EXPECT_STREQ(port.mErrorMessage, "Error: Already Open");
}

TEST(SerialClose, PutsEarlierSettingsBackAndMayBeRepeated)
{
    Pty pty;
    const termios before = DistinctSettings(pty.slave, B2400);
    {
        CSerial port;
        port.Close();
        EXPECT_FALSE(port.IsOpened());

        ASSERT_EQ(port.Open(pty.path.c_str(), "115200 N81"), 0);
        EXPECT_FALSE(SameSettings(pty.Settings(), before));
        port.Close();
        EXPECT_FALSE(port.IsOpened());
        EXPECT_TRUE(SameSettings(pty.Settings(), before));
        EXPECT_EQ(cfgetospeed(&before), static_cast<speed_t>(B2400));

        port.Close();
        EXPECT_EQ(port.mFd, -1);
        EXPECT_TRUE(SameSettings(pty.Settings(), before));

        // Reopened, and this time closed by the destructor.
        ASSERT_EQ(port.Open(pty.path.c_str(), "14400 N81"), 0);
    }
    EXPECT_TRUE(SameSettings(pty.Settings(), before));
}

TEST(SerialClose, EachOfSeveralPortsGetsItsOwnSettingsBack)
{
    Pty a, b, c;
    const termios beforeA = DistinctSettings(a.slave, B1200);
    const termios beforeB = DistinctSettings(b.slave, B4800);
    const termios beforeC = DistinctSettings(c.slave, B19200);
    ASSERT_FALSE(SameSettings(beforeA, beforeB));

    CSerial portA, portB, portC;
    ASSERT_EQ(portA.Open(a.path.c_str(), "115200 N81"), 0);
    ASSERT_EQ(portB.Open(b.path.c_str(), "115200 N81"), 0);
    ASSERT_EQ(portC.Open(c.path.c_str(), "115200 N81"), 0);

    // Closed in an order that is neither the order of opening nor its reverse.
    portB.Close();
    EXPECT_TRUE(SameSettings(b.Settings(), beforeB));
    EXPECT_FALSE(SameSettings(a.Settings(), beforeA));
    portA.Close();
    EXPECT_TRUE(SameSettings(a.Settings(), beforeA));
    EXPECT_FALSE(SameSettings(c.Settings(), beforeC));

    // The first slot is free again while portC still holds its record.
    ASSERT_EQ(portA.Open(a.path.c_str(), "9600 N81"), 0);
    portC.Close();
    EXPECT_TRUE(SameSettings(c.Settings(), beforeC));
    portA.Close();
    EXPECT_TRUE(SameSettings(a.Settings(), beforeA));
}

// A line some other program left at a rate without a speed code (set with
// BOTHER), or with input and output at different rates, gets those exact rates
// back, whichever way its settings are put back.
TEST(SerialClose, EarlierRateWithoutSpeedCodeComesBackExactly)
{
    if (!Termios2Carried()) {
        GTEST_SKIP() << "the emulator does not carry the termios2 requests";
    }
    const struct {
        const char* name;
        unsigned int output;
        unsigned int input;
    } cases[] = {
        {"28800 both ways", 28800, 28800},
        // The output at a speed code, the input apart from it.
        {"9600 out, 14400 in", 9600, 14400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expectRates = [&c](int fd) {
            unsigned int output = 0;
            unsigned int input = 0;
            ASSERT_TRUE(GetSplitRates(fd, &output, &input));
            EXPECT_EQ(output, c.output);
            EXPECT_EQ(input, c.input);
        };
        Pty first, second;
        // The second port keeps its record on the list, the first in the slot.
        const termios flags = DistinctSettings(first.slave, B2400);
        for (Pty* pty : {&first, &second}) {
            if (c.output == c.input) {
                ASSERT_EQ(SetRawLineAtRate(pty->slave, flags.c_iflag, flags.c_cflag & ~CBAUD,
                                           c.output), 0);
            } else {
                DistinctSettings(pty->slave, B9600);
                ASSERT_EQ(SetInputRateApart(pty->slave, c.input), 0);
            }
            expectRates(pty->slave);
        }
        const termios before = first.Settings();

        CSerial portA, portB;
        ASSERT_EQ(portA.Open(first.path.c_str(), "115200 N81"), 0);
        ASSERT_EQ(portB.Open(second.path.c_str(), "115200 N81"), 0);
        ASSERT_EQ(GetLineRate(first.slave), 115200);

        RestoreAllSettings();
        expectRates(first.slave);
        expectRates(second.slave);

        ASSERT_EQ(SetRawLineAtRate(first.slave, 0, CS8 | CREAD | CLOCAL, 115200), 0);
        ASSERT_EQ(SetRawLineAtRate(second.slave, 0, CS8 | CREAD | CLOCAL, 115200), 0);
        portB.Close();
        portA.Close();
        expectRates(first.slave);
        expectRates(second.slave);
        EXPECT_TRUE(SameSettings(first.Settings(), before));
        EXPECT_TRUE(SameSettings(second.Settings(), before));
    }
}

// Input left queued when the line is put back would reach the next program that
// opens the device, which may not flush it.
TEST(SerialClose, PuttingTheLineBackDiscardsQueuedInput)
{
    const struct {
        const char* name;
        void (*putBack)(CSerial& port);
    } cases[] = {
        {"Close", [](CSerial& port) { port.Close(); }},
        {"RestoreAllSettings", [](CSerial&) { RestoreAllSettings(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        // Raw before and after, so that the count is of every byte queued, not
        // of whole lines only.
        termios raw = pty.Settings();
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
        CSerial port;
        ASSERT_EQ(port.Open(pty.path.c_str(), "115200 N81"), 0);
        ASSERT_EQ(write(pty.master, "21.4\r\n", 6), 6);
        ASSERT_TRUE(Pty::WaitReadable(pty.slave, 1000));
        c.putBack(port);
        int queued = -1;
        ASSERT_EQ(ioctl(pty.slave, FIONREAD, &queued), 0);
        EXPECT_EQ(queued, 0);
    }
}

TEST(SerialLock, BusyPortIsLeftAloneAndTheLockLastsUntilClose)
{
    Pty pty;
    const termios before = DistinctSettings(pty.slave, B2400);
    // A second open of the same path, as another program holds the device.
    const int holder = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    CSerial port;
    const int descriptors = OpenDescriptorCount();
    EXPECT_EQ(port.Open(pty.path.c_str(), "115200 N81"), -1);
    EXPECT_STREQ(port.mErrorMessage, "Error: Port Busy");
    EXPECT_FALSE(port.IsOpened());
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_TRUE(SameSettings(pty.Settings(), before));

    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    ASSERT_EQ(port.Open(pty.path.c_str(), "115200 N81"), 0);
    EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    port.Close();
    EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(SameSettings(pty.Settings(), before));
    close(holder);
}

TEST(SerialRestoreAll, PutsEveryOpenPortBackAndKeepsTheRecords)
{
    // The first port's record is the single slot, the second one's is in the list.
    Pty a, b;
    const termios beforeA = DistinctSettings(a.slave, B1200);
    const termios beforeB = DistinctSettings(b.slave, B4800);
    CSerial portA, portB;
    ASSERT_EQ(portA.Open(a.path.c_str(), "115200 N81"), 0);
    ASSERT_EQ(portB.Open(b.path.c_str(), "19200 N81"), 0);
    ASSERT_FALSE(SameSettings(a.Settings(), beforeA));
    ASSERT_FALSE(SameSettings(b.Settings(), beforeB));

    RestoreAllSettings();
    EXPECT_TRUE(SameSettings(a.Settings(), beforeA));
    EXPECT_TRUE(SameSettings(b.Settings(), beforeB));
    EXPECT_TRUE(portA.IsOpened());
    EXPECT_TRUE(portB.IsOpened());

    // A Close after it still finds its record.
    ASSERT_EQ(tcsetattr(b.slave, TCSANOW, &beforeA), 0);
    portB.Close();
    EXPECT_TRUE(SameSettings(b.Settings(), beforeB));
    portA.Close();
    EXPECT_TRUE(SameSettings(a.Settings(), beforeA));
}

TEST(SerialTransfer, BytesPassUntranslatedBothWays)
{
    Pty pty;
    CSerial port;
    ASSERT_EQ(port.Open(pty.path.c_str(), "115200 N81"), 0);

    char buf[64] = {};
    EXPECT_EQ(port.Read(buf, sizeof buf), 0) << "nothing has arrived: no wait, no error";

    ASSERT_EQ(port.Write("\nGT\n", 4), 4);
    EXPECT_EQ(pty.ReadDevice(), "\nGT\n") << "no output processing";

    ASSERT_EQ(write(pty.master, "21.5\r\n", 6), 6);
    ASSERT_TRUE(Pty::WaitReadable(port.mFd, 1000));
    EXPECT_EQ(port.Read(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "21.5\r\n") << "no input processing";

    EXPECT_EQ(port.Read(buf, -1), -1) << "a negative count must not become a huge one";
    EXPECT_EQ(port.Write(buf, -1), -1);
}

TEST(SerialTransfer, FlushDiscardsUnreadInputOnly)
{
    Pty pty;
    CSerial port;
    ASSERT_EQ(port.Open(pty.path.c_str(), "115200 N81"), 0);

    ASSERT_EQ(write(pty.master, "stale answer\r\n", 14), 14);
    ASSERT_TRUE(Pty::WaitReadable(port.mFd, 1000));
    port.Flush();
    char buf[64];
    EXPECT_EQ(port.Read(buf, sizeof buf), 0);

    ASSERT_EQ(port.Write("GH\n", 3), 3);
    port.Flush();
    EXPECT_EQ(pty.ReadDevice(), "GH\n");
}

TEST(SerialTransfer, ReadAndWriteFailAfterTheDeviceHangsUp)
{
    Pty pty;
    CSerial port;
    ASSERT_EQ(port.Open(pty.path.c_str(), "115200 N81"), 0);
    close(pty.master);
    pty.master = -1;
    // A hung-up terminal reads as end of file (0) or fails; either way no bytes.
    char buf[16];
    EXPECT_LE(port.Read(buf, sizeof buf), 0);
    EXPECT_EQ(port.Write("GT\n", 3), -1);
}

TEST(SerialClosedObject, EveryOperationReturnsAtOnce)
{
    CSerial port;
    char buf[8];
    EXPECT_EQ(port.Read(buf, sizeof buf), -1);
    EXPECT_EQ(port.Write("x", 1), -1);
    EXPECT_EQ(port.Puts("x"), -1);
    port.Flush();
    EXPECT_EQ(port.Dtr(true), -1);
    EXPECT_EQ(port.Rts(false), -1);
    EXPECT_EQ(port.Dsr(), 0);
    EXPECT_EQ(port.Cts(), 0);
    EXPECT_FALSE(port.IsOpened());
}

TEST(SerialModem, UnreadableLineWordIsNeitherWrittenNorReportedUp)
{
    // A pseudo-terminal has no modem lines: reading the line word fails.
    Pty pty;
    CSerial port;
    ASSERT_EQ(port.Open(pty.path.c_str(), "115200 N81"), 0);
    EXPECT_EQ(port.Dtr(true), -1);
    EXPECT_EQ(port.Rts(true), -1);
    EXPECT_EQ(port.Dsr(), 0);
    EXPECT_EQ(port.Cts(), 0);
}

class SerialModemLines : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mPort.Open(mPty.path.c_str(), "115200 N81"), 0);
    }
    void TearDown() override
    {
        StopFakingModemLines();
    }
    Pty mPty;
    CSerial mPort;
};

// Bits of the line word that neither Dtr nor Rts may touch.
const int KOtherLines = TIOCM_LE | TIOCM_ST | TIOCM_SR | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG |
                        TIOCM_DSR;

TEST_F(SerialModemLines, DtrAndRtsChangeOnlyTheirOwnBit)
{
    const struct {
        const char* what;
        int before;
        int (CSerial::*set)(bool);
        bool on;
        int after;
    } cases[] = {
        {"DTR up", 0, &CSerial::Dtr, true, TIOCM_DTR},
        {"DTR down, RTS stays up", TIOCM_DTR | TIOCM_RTS, &CSerial::Dtr, false, TIOCM_RTS},
        {"RTS up, DTR stays up", TIOCM_DTR, &CSerial::Rts, true, TIOCM_DTR | TIOCM_RTS},
        {"RTS down, DTR stays as it was", TIOCM_DTR | TIOCM_RTS, &CSerial::Rts, false, TIOCM_DTR},
        {"DTR up when already up", TIOCM_DTR, &CSerial::Dtr, true, TIOCM_DTR},
        {"RTS down when already down", 0, &CSerial::Rts, false, 0},
        {"other lines kept", KOtherLines, &CSerial::Dtr, true, KOtherLines | TIOCM_DTR},
        {"other lines kept when clearing", KOtherLines | TIOCM_RTS, &CSerial::Rts, false,
         KOtherLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeModemLines(mPort.mFd, c.before, true);
        EXPECT_EQ((mPort.*c.set)(c.on), 0);
        EXPECT_EQ(FakedModemWord(), c.after);
        EXPECT_EQ(FakedModemWrites(), 1);
    }
}

TEST_F(SerialModemLines, DsrAndCtsReportTheirBits)
{
    const struct {
        int word;
        int dsr;
        int cts;
    } cases[] = {
        {0, 0, 0},
        {TIOCM_DSR, 1, 0},
        {TIOCM_CTS, 0, 1},
        {TIOCM_DSR | TIOCM_CTS, 1, 1},
        {~(TIOCM_DSR | TIOCM_CTS), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        FakeModemLines(mPort.mFd, c.word, true);
        EXPECT_EQ(mPort.Dsr(), c.dsr);
        EXPECT_EQ(mPort.Cts(), c.cts);
        EXPECT_EQ(FakedModemWrites(), 0);
    }
}

TEST_F(SerialModemLines, UnreadableWordIsNeverWrittenBack)
{
    FakeModemLines(mPort.mFd, TIOCM_DSR | TIOCM_CTS, false);
    EXPECT_EQ(mPort.Dtr(true), -1);
    EXPECT_EQ(mPort.Rts(false), -1);
    EXPECT_EQ(mPort.Dsr(), 0);
    EXPECT_EQ(mPort.Cts(), 0);
    EXPECT_EQ(FakedModemWrites(), 0);
}

TEST(SerialSearchCfg, FindsFirstOccurrence)
{
    const char* settings = "9600 N81 9600";
    EXPECT_EQ(CSerial::SearchCfg(settings, "9600"), settings);
    EXPECT_EQ(CSerial::SearchCfg(settings, "N81"), settings + 5);
    EXPECT_EQ(CSerial::SearchCfg(settings, "115200"), nullptr);
}

}  // namespace
