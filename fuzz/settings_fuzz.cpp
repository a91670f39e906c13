// settings_fuzz.cpp - any settings string through Open's rate and framing lookup.
//
// Each input is opened as the settings of a real pseudo-terminal: the port must
// open, report the rate and framing the lookup rules give, run the line at that
// rate, and put the earlier settings back on Close.
#include "serial.h"
#include "serial_rate.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int gMaster = -1;
int gSlave = -1;
char gSlaveName[128];

// Ascending, as the rate table is searched: the first found wins.
const int32_t KRates[] = {1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600, 115200};

const char* const KParityFirst[] = {"N81", "E81", "O81", "N71", "E71", "O71",
                                    "N82", "E82", "O82", "N72", "E72", "O72"};
const char* const KDataFirst[] = {"8N1", "8E1", "8O1", "7N1", "7E1", "7O1",
                                  "8N2", "8E2", "8O2", "7N2", "7E2", "7O2"};

void Require(bool holds, const char* what)
{
    if (!holds) {
        fprintf(stderr, "settings_fuzz: %s\n", what);
        abort();
    }
}

bool Holds(const std::string& settings, const char* text)
{
    return settings.find(text) != std::string::npos;
}

bool AnyOf(const std::string& settings, const char* const (&names)[12], const char* mode,
           bool& isMember)
{
    bool any = false;
    for (const char* name : names) {
        any = any || Holds(settings, name);
        isMember = isMember || strcmp(name, mode) == 0;
    }
    return any;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    if (openpty(&gMaster, &gSlave, gSlaveName, nullptr, nullptr) != 0) {
        abort();
    }
    // Earlier settings nothing in Open would produce: canonical, echoing, 4800.
    struct termios tio;
    tcgetattr(gSlave, &tio);
    tio.c_lflag = ICANON | ECHO;
    cfsetispeed(&tio, B4800);
    cfsetospeed(&tio, B4800);
    tcsetattr(gSlave, TCSANOW, &tio);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Open sees a zero-terminated text: whatever follows a zero byte is not in it.
    const char* text = reinterpret_cast<const char*>(data);
    const std::string settings(text, strnlen(text, size));

    struct termios before;
    Require(tcgetattr(gSlave, &before) == 0, "the terminal has settings");
    const long rateBefore = GetLineRate(gSlave);

    CSerial port;
    Require(port.Open(gSlaveName, settings.c_str()) == 0, "a terminal opens whatever the settings");

    int32_t rate = 9600;  // a fresh port's rate, kept when no rate is named
    for (const int32_t candidate : KRates) {
        if (Holds(settings, std::to_string(candidate).c_str())) {
            rate = candidate;
            break;
        }
    }
    Require(port.mBaudRate == rate, "the first rate in the table that the text holds");
    Require(GetLineRate(port.mFd) == rate, "the line runs at the reported rate");

    bool isParityFirst = false;
    bool isDataFirst = false;
    const bool anyParityFirst = AnyOf(settings, KParityFirst, port.mMode, isParityFirst);
    const bool anyDataFirst = AnyOf(settings, KDataFirst, port.mMode, isDataFirst);
    if (!anyParityFirst && !anyDataFirst) {
        Require(strcmp(port.mMode, "N81") == 0, "no framing named: a fresh port's N81");
    } else {
        Require(Holds(settings, port.mMode), "the framing reported is in the text");
        Require(isParityFirst || isDataFirst, "the framing reported is a table row");
        Require(isParityFirst || !anyParityFirst, "parity-first names are searched first");
    }

    port.Close();
    struct termios after;
    Require(tcgetattr(gSlave, &after) == 0, "the terminal still has settings");
    Require(after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
                after.c_lflag == before.c_lflag && after.c_cflag == before.c_cflag,
            "Close puts the earlier settings back");
    Require(GetLineRate(gSlave) == rateBefore, "Close puts the earlier rate back");
    return 0;
}
