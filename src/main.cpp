// main.cpp - mirelo: reads temperature, humidity and pressure from a sensor unit
// on a serial line and prints them, one per line or as one JSON object.
#include "main.h"

#include "exchange.h"
#include "serial.h"
#include "stop_signals.h"
#include "utils.h"

#include <fcntl.h>
#include <getopt.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

int gArgCnt = 0;
char** gArgList = nullptr;

const char* gDevice = nullptr;
int gVerbose = 0;
bool gJsonFormat = false;
bool gReadTemperature = false;
bool gReadHumidity = false;
// Pressure alone is what a run without a selection option reads.
bool gReadPressure = true;

// Destroyed when the program ends, which puts the device's settings back.
CSerial gSerial;

// getopt_long returns '?' for --help as for any option it refuses: both end in
// the usage text.
const struct option KLongOptions[] = {
    {"help", no_argument, nullptr, '?'},
    {"verbose", no_argument, nullptr, 'v'},
    {"device", required_argument, nullptr, 'd'},
    {"temperature", no_argument, nullptr, 't'},
    {"humidity", no_argument, nullptr, 'h'},
    {"pressure", no_argument, nullptr, 'p'},
    {"all", no_argument, nullptr, 'a'},
    {"json", no_argument, nullptr, 'j'},
    {nullptr, 0, nullptr, 0},
};

const char* const KSettings = "115200 N81";

// errno of the first write to standard output that failed, 0 while all went out.
// Once set, nothing more is written and the unit is asked nothing more.
int gOutputError = 0;

// The JSON report, collected until it is whole unless -v writes it piecemeal.
// Three members of at most about 60 characters each fit with room to spare.
char gJsonText[512];
size_t gJsonLength = 0;

const char* const KOptionsText =
    "Options:\n"
    "  --help                          Show this help.\n"
    "  -v, --verbose                   Verbose mode.\n"
    "  -d DEVICE, --device=DEVICE      Set device / port.\n"
    "  -t, --temperature               Read Temperature (default)\n"
    "  -h, --humidity                  Read Humidity\n"
    "  -p, --pressure                  Read Pressure\n"
    "  -a, --all                       Read Temperature, Humidity and Pressure\n"
    "  -j, --json                      Result in JSON string";

struct Quantity {
    bool* selected;
    const char* command;
    const char* key;
};

// The report's fixed order, whatever the order of the options.
const Quantity KQuantities[] = {
    {&gReadTemperature, "GT\n", "temperature"},
    {&gReadHumidity, "GH\n", "humidity"},
    {&gReadPressure, "GP\n", "pressure"},
};

// Every write to standard output goes through here, so that a report that
// cannot be written (no space, a closed or broken pipe, an I/O error) is known.
void Emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Emit(const char* format, ...)
{
    if (gOutputError != 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    errno = 0;
    const int written = vprintf(format, args);
    va_end(args);
    if (written < 0) {
        gOutputError = errno != 0 ? errno : EIO;
    }
}

// The whole text in as few writes as the pipe or file takes it: one, as a rule.
void EmitWhole(const char* text, size_t length)
{
    while (length > 0 && gOutputError == 0) {
        const ssize_t n = write(STDOUT_FILENO, text, length);
        if (n > 0) {
            text += n;
            length -= static_cast<size_t>(n);
        } else if (n == 0) {
            gOutputError = EIO;
        } else if (errno != EINTR) {
            gOutputError = errno;
        }
    }
}

void TellOutputError()
{
    fprintf(stderr, "mirelo: cannot write to standard output: %s\n", strerror(gOutputError));
}

void ShowProgramInfo()
{
    Emit("mirelo V1.00.00");
    Emit(" (build on " __DATE__ " " __TIME__ ")");
    Emit(" Reads temperature, humidity and pressure from a serial sensor unit.\n");
}

void ShowHelp()
{
    // Without a program name (an empty argument vector) the usage names the tool.
    const char* name = "mirelo";
    if (gArgCnt > 0 && gArgList != nullptr && gArgList[0] != nullptr && gArgList[0][0] != '\0') {
        name = FileNameOnly(gArgList[0]);
    }
    Emit("\nUsage: %s [options]\n", name);
    Emit("%s\n", KOptionsText);
    Emit("\n\n");
}

void Select(bool temperature, bool humidity, bool pressure)
{
    gReadTemperature = temperature;
    gReadHumidity = humidity;
    gReadPressure = pressure;
}

// Reads the options into the flags; false when the command line is unusable.
bool ParseOptions()
{
    int opt;
    while ((opt = getopt_long(gArgCnt, gArgList, "vd:thpaj", KLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'v': gVerbose = 1; break;
        case 'd': gDevice = optarg; break;
        case 't': Select(true, false, false); break;
        case 'h': Select(false, true, false); break;
        case 'p': Select(false, false, true); break;
        case 'a': Select(true, true, true); break;
        case 'j': gJsonFormat = true; break;
        default: return false;
        }
    }
    return gDevice != nullptr;
}

void Trace(const char* message)
{
    if (gVerbose) {
        Emit("%s\n", message);
    }
}

void PrintPlain(float value)
{
    if (std::isnan(value)) {
        Emit("NaN\n");
    } else {
        Emit("%.1f\n", static_cast<double>(value));
    }
}

// JSON has no words for not-a-number or infinity: such a member is null.
void FormatJsonMember(char* text, size_t size, const char* key, float value)
{
    if (std::isfinite(value)) {
        snprintf(text, size, "\"%s\": %.1f", key, static_cast<double>(value));
    } else {
        snprintf(text, size, "\"%s\": null", key);
    }
}

// With -v a piece of the JSON report is written at once, in between the
// messages, as a person reads them; otherwise it is kept for the one write.
void JsonPut(const char* text)
{
    if (gVerbose) {
        Emit("%s", text);
        return;
    }
    const size_t length = strlen(text);
    if (gJsonLength + length < sizeof gJsonText) {
        memcpy(gJsonText + gJsonLength, text, length + 1);
        gJsonLength += length;
    }
}

// Reads the selected quantities and writes the report. Stops at the first
// write to standard output that fails: the unit is asked nothing more.
void Report()
{
    const bool usable = gSerial.Open(gDevice, KSettings) == 0;
    if (!usable && gVerbose) {
        Emit("%s: %s\n", gDevice, gSerial.mErrorMessage);
    }
    if (usable && gSerial.WaitedForLock()) {
        LetLineFallQuiet(gSerial);
    }
    if (gJsonFormat) {
        JsonPut("{ ");
    }
    bool first = true;
    for (const Quantity& quantity : KQuantities) {
        if (gOutputError != 0) {
            return;
        }
        if (!*quantity.selected) {
            continue;
        }
        const float value = usable ? Measure(gSerial, quantity.command, Trace) : NAN;
        if (!gJsonFormat) {
            PrintPlain(value);
            continue;
        }
        // After the exchange, so that its messages come before the separator.
        if (!first) {
            JsonPut(", ");
        }
        char member[96];
        FormatJsonMember(member, sizeof member, quantity.key, value);
        JsonPut(member);
        first = false;
    }
    if (gJsonFormat && gOutputError == 0) {
        JsonPut(" }");
        // In one write once complete: a reader gets the object whole, and a run
        // stopped before the end leaves nothing rather than half an object.
        if (!gVerbose) {
            EmitWhole(gJsonText, gJsonLength);
        }
    }
}

// With standard output closed the device would be given descriptor 1, and the
// report would go down the line to the unit. A closed standard input or error
// gets /dev/null, so that the device cannot take number 0 or 2 either.
bool StandardStreamsReady()
{
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
        gOutputError = EBADF;
        return false;
    }
    for (const int stream : {STDIN_FILENO, STDERR_FILENO}) {
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF) {
            int null = open("/dev/null", O_RDWR);
            // Without /dev/null (a bare chroot), a copy of standard output
            // still keeps the number from the device.
            if (null < 0) {
                null = dup(STDOUT_FILENO);
            }
            if (null >= 0 && null != stream) {
                dup2(null, stream);
                close(null);
            }
        }
    }
    return true;
}

// The run proper; its result is the exit status.
int Run()
{
    if (StandardStreamsReady()) {
        if (gVerbose) {
            ShowProgramInfo();
        }
        if (gOutputError == 0) {
            Report();
        }
    }
    if (gOutputError == 0) {
        return 0;
    }
    // Not a success: whoever reads the output would get nothing, or part of it.
    // The device gets its settings back before the message.
    gSerial.Close();
    TellOutputError();
    return EX_IOERR;
}

}  // namespace

int Go()
{
    if (!ParseOptions()) {
        ShowProgramInfo();
        ShowHelp();
        // The status stays 1: the command line was unusable whether or not the
        // usage could be shown.
        if (gOutputError != 0) {
            TellOutputError();
        }
        return 1;
    }
    CatchStopSignals();
    return Run();
}

// The fuzz targets build this file into themselves, with an entry point of their own.
#ifndef MIRELO_NO_ENTRY_POINT
int main(int argc, char* argv[])
{
    // Messages and results must appear in the order written, even when they
    // share a pipe with other output.
    setvbuf(stdout, nullptr, _IONBF, 0);
    gArgCnt = argc;
    gArgList = argv;
    return Go();
}
#endif
