// serial_board_test.cpp - CSerial on a real UART driver.
//
// Runs on the emulated Raspberry Pi Zero against its PL011 (amba-pl011) and,
// in the usb boot, against an FTDI adapter on its USB (ftdi_sio), where the
// driver, unlike a pseudo-terminal, keeps 7 data bits, parity and two stop
// bits, takes any rate through termios2 and drives DTR and RTS. Every look at
// the line goes to the driver itself (termios2, the modem word), past CSerial.
// Both drivers hold every row here alike, so the expectations are one set;
// they part only outside the rows (5 and 6 data bits, rates above 3 Mbaud).
#include "driver_line.h"
#include "serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const char* Device()
{
    const char* device = getenv("MIRELO_BOARD_DEVICE");
    return device != nullptr ? device : "/dev/ttyAMA0";
}

// Holds the device open for the whole test, so that the line keeps its settings
// between CSerial's opens, and puts back the line it found when the test ends.
class BoardLine : public testing::Test {
protected:
    void SetUp() override
    {
        witness = open(Device(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        ASSERT_GE(witness, 0) << Device();
        ASSERT_TRUE(ReadDriverLine(witness, found));
    }

    void TearDown() override
    {
        if (witness >= 0) {
            WriteDriverLine(witness, found);
            close(witness);
        }
    }

    DriverLine Line() const
    {
        DriverLine line;
        EXPECT_TRUE(ReadDriverLine(witness, line));
        return line;
    }

    int witness = -1;
    DriverLine found;
};

constexpr unsigned int KFraming = CSIZE | PARENB | PARODD | CSTOPB;

// What Open leaves on the line, apart from the rate and the framing.
void ExpectRaw(const DriverLine& line)
{
    EXPECT_EQ(line.inputFlags, static_cast<unsigned int>(IGNPAR));
    EXPECT_EQ(line.outputFlags, 0u);
    EXPECT_EQ(line.localFlags, 0u);
    EXPECT_EQ(line.controlFlags & (CLOCAL | CREAD), static_cast<unsigned int>(CLOCAL | CREAD));
    EXPECT_EQ(line.controlFlags & CRTSCTS, 0u);
    EXPECT_EQ(line.controlChars[VMIN], 0);
    EXPECT_EQ(line.controlChars[VTIME], 0);
}

struct RateCase {
    const char* text;
    unsigned int rate;
    unsigned int code;  // the speed code the driver holds, or 0 for an exact rate
};

class Rate : public BoardLine, public testing::WithParamInterface<RateCase> {};

TEST_P(Rate, SetOnTheDriverAndReadBack)
{
    const RateCase& c = GetParam();
    CSerial port;
    ASSERT_EQ(port.Open(Device(), (std::string(c.text) + " N81").c_str()), 0);
    EXPECT_EQ(port.mBaudRate, static_cast<int32_t>(c.rate));
    const DriverLine line = Line();
    EXPECT_EQ(line.outputRate, c.rate) << line.Describe();
    EXPECT_EQ(line.inputRate, c.rate) << line.Describe();
    EXPECT_EQ(RateCodeOf(line.controlFlags), c.code != 0 ? c.code : ExactRateCode());
    EXPECT_EQ(line.controlFlags & KFraming, static_cast<unsigned int>(CS8));
    ExpectRaw(line);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, Rate,
    testing::Values(RateCase{"1200", 1200, B1200}, RateCase{"2400", 2400, B2400},
                    RateCase{"4800", 4800, B4800}, RateCase{"9600", 9600, B9600},
                    RateCase{"14400", 14400, 0}, RateCase{"19200", 19200, B19200},
                    RateCase{"28800", 28800, 0}, RateCase{"38400", 38400, B38400},
                    RateCase{"57600", 57600, B57600}, RateCase{"115200", 115200, B115200}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string("R") + info.param.text; });

struct FramingCase {
    const char* text;
    unsigned int flags;
};

// Each framing at a rate with a speed code and at one set exactly.
class Framing : public BoardLine,
                public testing::WithParamInterface<std::tuple<FramingCase, const char*>> {};

TEST_P(Framing, KeptByTheDriver)
{
    const FramingCase& c = std::get<0>(GetParam());
    const std::string rate = std::get<1>(GetParam());
    CSerial port;
    ASSERT_EQ(port.Open(Device(), (rate + " " + c.text).c_str()), 0);
    EXPECT_STREQ(port.mMode, c.text);
    const DriverLine line = Line();
    EXPECT_EQ(line.controlFlags & KFraming, c.flags) << line.Describe();
    EXPECT_EQ(line.outputRate, static_cast<unsigned int>(std::stoul(rate)));
    ExpectRaw(line);
}

constexpr FramingCase KFramings[] = {
    {"N81", CS8}, {"E81", CS8 | PARENB}, {"O81", CS8 | PARENB | PARODD},
    {"N71", CS7}, {"E71", CS7 | PARENB}, {"O71", CS7 | PARENB | PARODD},
    {"N82", CS8 | CSTOPB}, {"E82", CS8 | CSTOPB | PARENB},
    {"O82", CS8 | CSTOPB | PARENB | PARODD}, {"N72", CS7 | CSTOPB},
    {"E72", CS7 | CSTOPB | PARENB}, {"O72", CS7 | CSTOPB | PARENB | PARODD},
    {"8N1", CS8}, {"8E1", CS8 | PARENB}, {"8O1", CS8 | PARENB | PARODD},
    {"7N1", CS7}, {"7E1", CS7 | PARENB}, {"7O1", CS7 | PARENB | PARODD},
    {"8N2", CS8 | CSTOPB}, {"8E2", CS8 | CSTOPB | PARENB},
    {"8O2", CS8 | CSTOPB | PARENB | PARODD}, {"7N2", CS7 | CSTOPB},
    {"7E2", CS7 | CSTOPB | PARENB}, {"7O2", CS7 | CSTOPB | PARENB | PARODD},
};

INSTANTIATE_TEST_SUITE_P(
    EveryRow, Framing,
    testing::Combine(testing::ValuesIn(KFramings), testing::Values("115200", "14400")),
    [](const testing::TestParamInfo<Framing::ParamType>& info) {
        return std::string(std::get<0>(info.param).text) + "_" + std::get<1>(info.param);
    });

int ModemWord(int fd)
{
    int word = 0;
    EXPECT_EQ(ioctl(fd, TIOCMGET, &word), 0);
    return word & (TIOCM_DTR | TIOCM_RTS);
}

TEST_F(BoardLine, DtrAndRtsDrivenAndReadBack)
{
    CSerial port;
    ASSERT_EQ(port.Open(Device(), "115200 N81"), 0);
    const struct {
        bool dtr;  // true: drive DTR, false: drive RTS
        bool on;
        int word;  // DTR and RTS bits afterwards
    } steps[] = {
        {true, false, -1}, {false, false, 0}, {true, true, TIOCM_DTR},
        {false, true, TIOCM_DTR | TIOCM_RTS}, {true, false, TIOCM_RTS}, {false, false, 0},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.dtr ? port.Dtr(step.on) : port.Rts(step.on), 0);
        if (step.word >= 0) {
            EXPECT_EQ(ModemWord(witness), step.word)
                << (step.dtr ? "DTR " : "RTS ") << (step.on ? "on" : "off");
        }
    }
}

struct EarlierCase {
    const char* name;
    unsigned int rate;
    unsigned int code;          // its speed code, or 0 for a rate set exactly
    unsigned int controlFlags;  // without the rate
    unsigned int inputFlags;
    unsigned int outputFlags;
    unsigned int localFlags;
};

class Restore : public BoardLine,
                public testing::WithParamInterface<std::tuple<EarlierCase, const char*>> {};

// Close puts back every flag, every control character and the exact rate the
// line had before Open, whichever way Open set its own rate.
TEST_P(Restore, CloseGivesTheEarlierLineBack)
{
    const EarlierCase& c = std::get<0>(GetParam());
    const char* settings = std::get<1>(GetParam());
    DriverLine earlier = found;
    earlier.controlFlags = c.controlFlags | (c.code != 0 ? c.code : ExactRateCode());
    earlier.inputFlags = c.inputFlags;
    earlier.outputFlags = c.outputFlags;
    earlier.localFlags = c.localFlags;
    earlier.controlChars[VMIN] = 1;
    earlier.controlChars[VTIME] = 3;
    earlier.inputRate = earlier.outputRate = c.rate;
    ASSERT_TRUE(WriteDriverLine(witness, earlier));
    const DriverLine before = Line();
    ASSERT_EQ(before.outputRate, c.rate) << before.Describe();

    CSerial port;
    ASSERT_EQ(port.Open(Device(), settings), 0);
    const DriverLine during = Line();
    EXPECT_FALSE(during == before) << during.Describe();
    port.Close();
    const DriverLine after = Line();
    EXPECT_TRUE(after == before) << "before: " << before.Describe() << "\nafter:  " << after.Describe();
}

std::string RestoreName(const testing::TestParamInfo<Restore::ParamType>& info)
{
    std::string opened = std::get<1>(info.param);
    for (char& ch : opened) {
        if (ch == ' ') ch = '_';
    }
    return std::string(std::get<0>(info.param).name) + "_" + opened;
}

const auto KOpenedWith = testing::Values("115200 N81", "28800 7E2", "1200 8O1");

constexpr EarlierCase KEarlierLines[] = {
    // A terminal as Linux opens it first: cooked, echo, 7 bits even parity.
    {"Cooked38400", 38400, B38400, CS7 | PARENB | CREAD | HUPCL, ICRNL | IXON, OPOST | ONLCR,
     ISIG | ICANON | ECHO | ECHOE},
    {"Flow4800", 4800, B4800, CS8 | PARENB | PARODD | CSTOPB | CREAD | CRTSCTS, IGNBRK, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(EarlierLines, Restore,
                         testing::Combine(testing::ValuesIn(KEarlierLines), KOpenedWith),
                         RestoreName);

// Another program's line at a rate without a speed code: the C library's
// termios carries no exact rate, so Close puts the rate back through the
// driver's own record.
constexpr EarlierCase KEarlierExactLines[] = {
    {"Raw28800", 28800, 0, CS8 | CSTOPB | CREAD | CLOCAL, 0, 0, 0},
    {"Flow14400", 14400, 0, CS8 | PARENB | PARODD | CREAD | CRTSCTS, IGNBRK, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(EarlierExactLines, Restore,
                         testing::Combine(testing::ValuesIn(KEarlierExactLines), KOpenedWith),
                         RestoreName);

}  // namespace
