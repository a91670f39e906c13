// main.cpp - mirelo: reads temperature, humidity and pressure from a sensor unit
// on a serial line and prints them, one per line or as one JSON object.
#include "main.h"

#include "serial.h"
#include "utils.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
const char KWakeByte = '\n';
const useconds_t KAnswerWait = 500000;
const int KMaxAnswer = 127;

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

void ShowProgramInfo()
{
    printf("mirelo V1.00.00");
    printf(" (build on " __DATE__ " " __TIME__ ")");
    puts(" Reads temperature, humidity and pressure from a serial sensor unit.");
}

void ShowHelp()
{
    // Without a program name (an empty argument vector) the usage names the tool.
    const char* name = "mirelo";
    if (gArgCnt > 0 && gArgList != nullptr && gArgList[0] != nullptr && gArgList[0][0] != '\0') {
        name = FileNameOnly(gArgList[0]);
    }
    putchar('\n');
    printf("Usage: %s [options]\n", name);
    puts(KOptionsText);
    printf("\n\n");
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

// Narrowing a double beyond the float range is undefined; such values are
// infinite as far as the report goes.
float ToSingle(double value)
{
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);
}

void Trace(const char* message)
{
    if (gVerbose) {
        puts(message);
    }
}

// The value an answer begins with; not-a-number when it begins with none.
float ValueOf(const char* answer)
{
    char* end = nullptr;
    const double value = strtod(answer, &end);
    // Garbage is a missing value, never a reading of 0.0.
    if (end == answer) {
        Trace("ERROR: Invalid response.");
        return NAN;
    }
    return ToSingle(value);
}

// One exchange with the sensor unit; not-a-number when no value can be had.
float Measure(const char* command)
{
    gSerial.Write(&KWakeByte, 1);
    // Whatever arrived before this command, a late answer to the previous one
    // included, must not be taken for its answer.
    gSerial.Flush();
    if (gSerial.Write(command, static_cast<int32_t>(strlen(command))) < 0) {
        Trace("ERROR: Write");
        return NAN;
    }
    usleep(KAnswerWait);

    char answer[KMaxAnswer + 1];
    memset(answer, 0, sizeof answer);
    const int count = gSerial.Read(answer, KMaxAnswer);
    if (count < 0) {
        Trace("ERROR: Read");
        return NAN;
    }
    if (count == 0) {
        Trace("ERROR: No response.");
        return NAN;
    }
    answer[count] = '\0';
    return ValueOf(answer);
}

void PrintPlain(float value)
{
    if (std::isnan(value)) {
        puts("NaN");
    } else {
        printf("%.1f\n", static_cast<double>(value));
    }
}

// JSON has no words for not-a-number or infinity: such a member is null.
void PrintJsonMember(const char* key, float value)
{
    if (std::isfinite(value)) {
        printf("\"%s\": %.1f", key, static_cast<double>(value));
    } else {
        printf("\"%s\": null", key);
    }
}

void Run()
{
    if (gVerbose) {
        ShowProgramInfo();
    }
    const bool usable = gSerial.Open(gDevice, KSettings) == 0;
    if (!usable && gVerbose) {
        printf("%s: %s\n", gDevice, gSerial.mErrorMessage);
    }
    if (gJsonFormat) {
        printf("{ ");
    }
    bool first = true;
    for (const Quantity& quantity : KQuantities) {
        if (!*quantity.selected) {
            continue;
        }
        const float value = usable ? Measure(quantity.command) : NAN;
        if (!gJsonFormat) {
            PrintPlain(value);
            continue;
        }
        // After the exchange, so that its messages come before the separator.
        if (!first) {
            printf(", ");
        }
        PrintJsonMember(quantity.key, value);
        first = false;
    }
    if (gJsonFormat) {
        printf(" }");
    }
}

// Ctrl-C, kill or a hang-up mid-run: the device gets its earlier settings back,
// then the program ends by the same signal, so that a shell or service manager
// sees the true cause. What was printed is already out: stdout is unbuffered.
void OnStopSignal(int signalNumber)
{
    RestoreAllSettings();
    signal(signalNumber, SIG_DFL);
    // Still blocked inside the handler; delivered, and fatal, as the handler returns.
    raise(signalNumber);
}

const int KStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// No SA_RESTART: nothing is resumed after a stop signal, as its handler never
// returns to the run. Each stop signal is held off while another one's handler
// runs, so the restore happens once and is not cut short.
void CatchStopSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : KStopSignals) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    for (const int signalNumber : KStopSignals) {
        struct sigaction earlier;
        // A signal ignored by whoever started the program (nohup, a shell's
        // background job) stays ignored.
        if (sigaction(signalNumber, nullptr, &earlier) == 0 && earlier.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signalNumber, &action, nullptr);
    }
}

}  // namespace

int Go()
{
    if (!ParseOptions()) {
        ShowProgramInfo();
        ShowHelp();
        return 1;
    }
    CatchStopSignals();
    Run();
    return 0;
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
