// The built program as a subprocess, against the simulated sensor unit: standard
// output compared byte for byte, and the exit status.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

ProcessResult Mirelo(const Args& args, const ProcessOptions& options = ProcessOptions())
{
    return RunProcess(MIRELO_BIN, args, options);
}

// The simulator, serving at a link in its own folder until the test ends.
class Sim {
public:
    explicit Sim(const Args& args = Args())
    {
        mLink = mDir.Path() + "/ttySIM";
        mLogPath = mDir.Path() + "/sim.log";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            const int log = open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out[1], STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            std::vector<std::string> words = {MIRELO_SIM_BIN, "-v", "-l", mLink};
            words.insert(words.end(), args.begin(), args.end());
            ExecProgram(MIRELO_SIM_BIN, words);
            _exit(127);
        }
        close(out[1]);
        // The first line it prints says it is ready.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 5000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        mReady = line == mLink;
    }
    ~Sim()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            int status = 0;
            while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    bool Ready() const { return mReady; }
    const std::string& Device() const { return mLink; }
    // What the simulated unit received and answered, one line per event.
    std::string Log() const
    {
        std::ifstream in(mLogPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    TempDir mDir;
    std::string mLink;
    std::string mLogPath;
    pid_t mPid = -1;
    bool mReady = false;
};

std::string Banner()
{
    static const std::string banner = [] {
        const std::string out = Mirelo({}).out;
        return out.substr(0, out.find('\n') + 1);
    }();
    return banner;
}

std::string Usage(const std::string& name)
{
    return Banner() + "\nUsage: " + name +
           " [options]\n"
           "Options:\n"
           "  --help                          Show this help.\n"
           "  -v, --verbose                   Verbose mode.\n"
           "  -d DEVICE, --device=DEVICE      Set device / port.\n"
           "  -t, --temperature               Read Temperature (default)\n"
           "  -h, --humidity                  Read Humidity\n"
           "  -p, --pressure                  Read Pressure\n"
           "  -a, --all                       Read Temperature, Humidity and Pressure\n"
           "  -j, --json                      Result in JSON string\n"
           "\n\n";
}

// ---------------------------------------------------------------------------
// Unusable command lines

TEST(CommandLine, BannerIsOneLineWithBuildStamp)
{
    const std::regex form(
        "mirelo V1\\.00\\.00 \\(build on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2}\\) [^\n]+\n");
    EXPECT_TRUE(std::regex_match(Banner(), form)) << Banner();
}

struct UsageCase {
    const char* name;
    Args args;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnusableCommandLine : public testing::TestWithParam<UsageCase> {};

TEST_P(UnusableCommandLine, PrintsBannerAndUsageAndExitsOne)
{
    const ProcessResult result = Mirelo(GetParam().args);
    EXPECT_EQ(result.out, Usage("mirelo"));
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableCommandLine,
    testing::Values(
        UsageCase{"NoArguments", {}},
        UsageCase{"Help", {"--help"}},
        UsageCase{"HelpAbbreviated", {"--he", "-d", "/dev/null"}},
        UsageCase{"AmbiguousAbbreviation", {"--h", "-d", "/dev/null"}},
        UsageCase{"UnknownLongOption", {"-v", "-d", "/dev/null", "--bogus", "-a"}},
        UsageCase{"UnknownShortOption", {"-d", "/dev/null", "-x"}},
        UsageCase{"ArgumentOnFlagOption", {"--json=yes", "-d", "/dev/null"}},
        UsageCase{"DeviceWithoutPath", {"-a", "-d"}},
        UsageCase{"LongDeviceWithoutPath", {"--device"}},
        UsageCase{"NoDevice", {"-a", "-j", "-v"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST(CommandLine, UsageNamesTheProgramByItsLastPathComponent)
{
    const struct {
        std::string argv0;
        std::string shown;
    } cases[] = {
        {"./tools/prog", "prog"},
        {"prog", "prog"},
        {"/prog", "/prog"},
        {"C:\\bin\\prog", "prog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        ProcessOptions options;
        options.argv0 = c.argv0;
        const ProcessResult result = Mirelo({"--help"}, options);
        EXPECT_EQ(result.out, Usage(c.shown));
        EXPECT_EQ(result.status, 1);
    }
}

TEST(CommandLine, EmptyArgumentVectorNamesTheTool)
{
    if (ThroughEmulator()) {
        GTEST_SKIP() << "the emulator always gives the program a name in its argument vector";
    }
    ProcessOptions options;
    options.emptyArgv = true;
    const ProcessResult result = Mirelo({}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, Usage("mirelo"));
    EXPECT_EQ(result.status, 1);
}

TEST(CommandLine, UsageErrorNeverTouchesTheDevice)
{
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    const ProcessResult result = Mirelo({"-v", "-d", sim.Device(), "--bogus"});
    EXPECT_EQ(result.out, Usage("mirelo"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(sim.Log().find(" < "), std::string::npos) << sim.Log();
}

// ---------------------------------------------------------------------------
// Reports from a working unit

struct ReportCase {
    const char* name;
    Args simArgs;
    Args args;        // the device option is added
    std::string out;  // "<banner>" at its start stands for the banner line
};

// Keeps test names and failure messages readable instead of a byte dump.
void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string Expand(const std::string& expected)
{
    const std::string token = "<banner>";
    if (expected.compare(0, token.size(), token) == 0) {
        return Banner() + expected.substr(token.size());
    }
    return expected;
}

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, PrintsExactlyAndExitsZero)
{
    Sim sim(GetParam().simArgs);
    ASSERT_TRUE(sim.Ready());
    Args args = GetParam().args;
    args.push_back("-d");
    args.push_back(sim.Device());
    const ProcessResult result = Mirelo(args);
    EXPECT_EQ(result.out, Expand(GetParam().out)) << sim.Log();
    EXPECT_EQ(result.status, 0);
}

const std::string KLongAnswer = "1." + std::string(125, '0') + "e-1";

INSTANTIATE_TEST_SUITE_P(
    Selection, Report,
    testing::Values(
        ReportCase{"DefaultIsPressureOnly", {}, {}, "1013.3\n"},
        ReportCase{"All", {}, {"-a"}, "21.4\n48.2\n1013.3\n"},
        ReportCase{"AllLong", {}, {"--all"}, "21.4\n48.2\n1013.3\n"},
        ReportCase{"LastSelectionWinsHumidity", {}, {"-t", "-h"}, "48.2\n"},
        ReportCase{"LastSelectionWinsPressure", {}, {"-a", "-p"}, "1013.3\n"},
        ReportCase{"AllAfterSingle", {}, {"-p", "-a"}, "21.4\n48.2\n1013.3\n"},
        ReportCase{"AbbreviatedLongOption", {}, {"--temp"}, "21.4\n"},
        ReportCase{"OperandsIgnored", {}, {"extra", "-h", "words"}, "48.2\n"},
        ReportCase{"JsonAll", {}, {"-a", "-j"},
                   "{ \"temperature\": 21.4, \"humidity\": 48.2, \"pressure\": 1013.3 }"},
        ReportCase{"JsonHumidityAlone", {}, {"--humidity", "--json"}, "{ \"humidity\": 48.2 }"},
        ReportCase{"JsonDefault", {"-P", "998.75"}, {"-j"}, "{ \"pressure\": 998.8 }"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Answers, Report,
    testing::Values(
        // The value passes through single precision before it is rounded.
        ReportCase{"SingleRoundsUp", {"-T", "23.45"}, {"-t"}, "23.5\n"},
        ReportCase{"SingleRoundsDown", {"-T", "21.05"}, {"-t"}, "21.0\n"},
        ReportCase{"Negative", {"-T", "-7.25"}, {"-t"}, "-7.2\n"},
        ReportCase{"LeadingBlanksAndUnit", {"-T", "  19.5 C"}, {"-t"}, "19.5\n"},
        ReportCase{"NotANumber", {"-T", "ERR"}, {"-t"}, "NaN\n"},
        ReportCase{"NotANumberVerbose", {"-T", "ERR"}, {"-t", "-v"},
                   "<banner>ERROR: Invalid response.\nNaN\n"},
        ReportCase{"NotANumberJson", {"-T", "ERR"}, {"-t", "-j"}, "{ \"temperature\": null }"},
        ReportCase{"NanWord", {"-H", "nan"}, {"-h"}, "NaN\n"},
        ReportCase{"NanWordJson", {"-H", "nan"}, {"-h", "-j"}, "{ \"humidity\": null }"},
        ReportCase{"Infinity", {"-P", "inf"}, {}, "inf\n"},
        ReportCase{"BeyondSinglePrecision", {"-P", "1e39"}, {}, "inf\n"},
        ReportCase{"BeyondSinglePrecisionNegative", {"-P", "-1e39"}, {}, "-inf\n"},
        ReportCase{"NonFiniteIsNullInJson", {"-T", "inf", "-H", "1e39"}, {"-a", "-j"},
                   "{ \"temperature\": null, \"humidity\": null, \"pressure\": 1013.3 }"},
        // Only the first 127 bytes count; the rest is thrown away before the
        // next command, so the next value is not disturbed.
        ReportCase{"OverlongAnswer", {"-T", KLongAnswer}, {"-a"}, "1.0\n48.2\n1013.3\n"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Silence, Report,
    testing::Values(
        ReportCase{"SilentPlain", {"-s"}, {"-a"}, "NaN\nNaN\nNaN\n"},
        ReportCase{"SilentJson", {"-s"}, {"-a", "-j"},
                   "{ \"temperature\": null, \"humidity\": null, \"pressure\": null }"},
        ReportCase{"SilentVerboseJson", {"-s"}, {"-v", "-j"},
                   "<banner>{ ERROR: No response.\n\"pressure\": null }"},
        // Each separator comes after its quantity's exchange, right before its member.
        ReportCase{"SilentVerboseJsonAll", {"-s"}, {"-v", "-j", "-a"},
                   "<banner>{ ERROR: No response.\n\"temperature\": null"
                   "ERROR: No response.\n, \"humidity\": null"
                   "ERROR: No response.\n, \"pressure\": null }"},
        ReportCase{"LateAnswer", {"-w", "700"}, {"-v", "-p"},
                   "<banner>ERROR: No response.\nERROR: Late response.\nNaN\n"},
        ReportCase{"LateAnswerJson", {"-r", "GT=700"}, {"-v", "-a", "-j"},
                   "<banner>{ ERROR: No response.\nERROR: Late response.\n\"temperature\": null"
                   ", \"humidity\": 48.2, \"pressure\": 1013.3 }"},
        // Silent is not late: no answer ever came.
        ReportCase{"SilentVerbose", {"-s"}, {"-v", "-t"}, "<banner>ERROR: No response.\nNaN\n"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Late and slow units: a value is the asked quantity's own, or missing, never
// another quantity's

struct LateCase {
    const char* name;
    Args simArgs;
    const char* present;  // quantities whose value must be there: 'T', 'H', 'P'
};

void PrintTo(const LateCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each quantity's own answer, so that a value printed for another is seen.
const char* const KOwnText[] = {"11.1", "22.2", "33.3"};
const char* const KJsonKey[] = {"temperature", "humidity", "pressure"};
const char KLetter[] = {'T', 'H', 'P'};

class LateUnit : public testing::TestWithParam<LateCase> {};

TEST_P(LateUnit, NeverPrintsOneQuantitysValueForAnother)
{
    Args simArgs = {"-T", KOwnText[0], "-H", KOwnText[1], "-P", KOwnText[2]};
    simArgs.insert(simArgs.end(), GetParam().simArgs.begin(), GetParam().simArgs.end());
    // Plain and JSON at the same time, each on a simulator of its own: a slow
    // unit's runs take seconds, and the suite also runs on emulated boards.
    std::unique_ptr<Sim> sims[2];
    RunningProcess runs[2];
    for (const bool json : {false, true}) {
        sims[json] = std::make_unique<Sim>(simArgs);
        ASSERT_TRUE(sims[json]->Ready());
        Args args = {"-a", "-d", sims[json]->Device()};
        if (json) args.push_back("-j");
        runs[json] = StartProcess(MIRELO_BIN, args);
        ASSERT_GT(runs[json].pid, 0);
    }
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "plain");
        const ProcessResult result = FinishProcess(runs[json]);
        EXPECT_EQ(result.status, 0);

        // The report, built with every value as its own or as missing; each
        // combination is tried, and the output must be one of them exactly.
        std::vector<std::string> allowed;
        for (int missing = 0; missing < 8; ++missing) {
            std::string out = json ? "{ " : "";
            bool fits = true;
            for (int q = 0; q < 3; ++q) {
                const bool isMissing = (missing & (1 << q)) != 0;
                fits = fits && !(isMissing && strchr(GetParam().present, KLetter[q]) != nullptr);
                const std::string value = isMissing ? (json ? "null" : "NaN") : KOwnText[q];
                if (json) {
                    out += std::string(q > 0 ? ", " : "") + "\"" + KJsonKey[q] + "\": " + value;
                } else {
                    out += value + "\n";
                }
            }
            if (json) out += " }";
            if (fits) allowed.push_back(out);
        }
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), result.out), allowed.end())
            << result.out << "\n" << sims[json]->Log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, LateUnit,
    testing::Values(
        LateCase{"Prompt", {"-w", "5"}, "THP"},
        LateCase{"JustInTime", {"-w", "450"}, "THP"},
        LateCase{"NoLineEnd", {"-n"}, "THP"},
        // Every answer misses its window: every value is missing, none shifted.
        LateCase{"Late600", {"-w", "600"}, ""},
        LateCase{"Late900", {"-w", "900"}, ""},
        LateCase{"Late600NoLineEnd", {"-w", "600", "-n"}, ""},
        // The temperature's first bytes come before the 500 ms mark, the rest
        // after it; the rest must not become the humidity.
        LateCase{"SplitAroundTheMark", {"-r", "GT=400:11.,650:1"}, "HP"},
        LateCase{"OneLate", {"-r", "GH=700"}, "TP"},
        LateCase{"OneSilent", {"-r", "GH=silent"}, "TP"},
        // A line end without a number does not end the answer: the number that
        // follows it, before the humidity's own answer, must not become the humidity.
        LateCase{"OkThenNumber", {"-r", "GT=100:OK\r,700:11.1", "-r", "GH=300"}, "HP"},
        LateCase{"BareLineEndThenNumber", {"-r", "GT=100:\r\n,700:11.1", "-r", "GH=300"}, "HP"},
        // Just inside the bounds: every answer ends 950 ms after its command;
        // one answer pauses 200 ms inside it and ends at 900 ms, before the
        // humidity's own answer would come.
        LateCase{"LateJustInsideTheBound", {"-w", "950"}, ""},
        LateCase{"PauseJustInsideTheBound", {"-r", "GT=700:11.,900:1", "-r", "GH=300"}, "HP"},
        // Bounded: a silent unit still gets its report, all values missing.
        LateCase{"Silent", {"-s"}, ""}),
    [](const testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Devices that cannot be used: every selected value is missing, status 0

TEST(UnusableDevice, MissingDevice)
{
    TempDir dir;
    const std::string missing = dir.Path() + "/ttyNONE";
    const struct {
        Args args;
        std::string out;
    } cases[] = {
        {{"-d", missing}, "NaN\n"},
        {{"-v", "-d", missing}, Banner() + missing + ": Error: Open Port\nNaN\n"},
        {{"-a", "-j", "-d", missing},
         "{ \"temperature\": null, \"humidity\": null, \"pressure\": null }"},
        {{"--device=", "-t"}, "NaN\n"},
        {{"-d", "", "-h", "-v"}, Banner() + ": Error: Open Port\nNaN\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProcessResult result = Mirelo(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, 0);
    }
}

TEST(UnusableDevice, OverlongPathIsRefusedWhole)
{
    // Cut to 63 characters this path would name a real device: it must not open.
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    std::string path = sim.Device();
    path.insert(path.rfind('/'), std::string(70, '/'));
    ASSERT_GT(path.size(), 63u);

    const ProcessResult result = Mirelo({"-v", "-a", "-j", "-d", path});
    EXPECT_EQ(result.out, Banner() + path + ": Error: Port Name Too Long\n" +
                              "{ \"temperature\": null, \"humidity\": null, \"pressure\": null }");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sim.Log().find(" < "), std::string::npos) << sim.Log();
}

TEST(UnusableDevice, FileThatIsNotATerminalIsNeverWritten)
{
    TempDir dir;
    const std::string file = dir.Path() + "/readings.txt";
    const std::string fifo = dir.Path() + "/fifo";
    {
        std::ofstream(file) << "keep me\n";
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {file, fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const ProcessResult result = Mirelo({"-v", "-a", "-d", path});
        EXPECT_EQ(result.out, Banner() + path + ": Error: Not a Terminal\nNaN\nNaN\nNaN\n");
        EXPECT_EQ(result.status, 0);
    }
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "keep me\n");
}

TEST(Device, LastDeviceOptionIsUsed)
{
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    const ProcessResult result =
        Mirelo({"-d", "/nonexistent/ttyX", "--device", sim.Device(), "-t"});
    EXPECT_EQ(result.out, "21.4\n");
    EXPECT_EQ(result.status, 0);
}

TEST(Device, ExchangeOnTheWire)
{
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ(Mirelo({"-p", "-t", "-a", "-d", sim.Device()}).status, 0);
    // A wake byte before each command, in the fixed order.
    EXPECT_EQ(sim.Log(),
              "mirelo-sim: < (wake)\nmirelo-sim: < GT\nmirelo-sim: > 21.4\n"
              "mirelo-sim: < (wake)\nmirelo-sim: < GH\nmirelo-sim: > 48.2\n"
              "mirelo-sim: < (wake)\nmirelo-sim: < GP\nmirelo-sim: > 1013.3\n");
}

TEST(Device, EarlierSettingsComeBackAtExit)
{
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    const int fd = open(sim.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    before.c_iflag = ICRNL;
    before.c_oflag = OPOST | ONLCR;
    before.c_lflag = ICANON | ECHO;
    cfsetispeed(&before, B4800);
    cfsetospeed(&before, B4800);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(fd, &before), 0);

    const ProcessResult result = Mirelo({"-t", "-d", sim.Device()});
    EXPECT_EQ(result.out, "21.4\n");

    termios after{};
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    close(fd);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B4800));
}

TEST(Device, HangUpWithoutControllingTerminalStillReports)
{
    // Started in a session of its own, as a service manager or cron starts it: the
    // device must not become its controlling terminal, or the hang-up kills it
    // before it reports.
    Sim sim({"-x", "GT"});
    ASSERT_TRUE(sim.Ready());
    ProcessOptions options;
    options.newSession = true;
    const ProcessResult result = Mirelo({"-a", "-d", sim.Device()}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "NaN\nNaN\nNaN\n");
}

TEST(Device, HangUpVerboseMessages)
{
    Sim sim({"-x", "GH"});
    ASSERT_TRUE(sim.Ready());
    const ProcessResult result = Mirelo({"-v", "-a", "-d", sim.Device()});
    EXPECT_EQ(result.status, 0);
    // Temperature is read; the hang-up leaves humidity unanswered, and the
    // command for pressure cannot be written any more.
    const std::string tail = "NaN\nERROR: Write\nNaN\n";
    const std::string noResponse = Banner() + "21.4\nERROR: No response.\n" + tail;
    const std::string readFailed = Banner() + "21.4\nERROR: Read\n" + tail;
    EXPECT_TRUE(result.out == noResponse || result.out == readFailed) << result.out;
}

// ---------------------------------------------------------------------------
// Several runs on one device, and runs stopped by a signal

// Guards a wait on something that must happen: only a broken program ever
// takes this long, so the wait is never what a test measures.
constexpr int KGuardMs = 20000;

void PauseBriefly()
{
    const struct timespec pause = {0, 10 * 1000000};
    nanosleep(&pause, nullptr);
}

// Waits until the simulated unit has logged text; false when it never does.
bool WaitForLog(const Sim& sim, const std::string& text)
{
    for (int waited = 0; waited < KGuardMs; waited += 10) {
        if (sim.Log().find(text) != std::string::npos) return true;
        PauseBriefly();
    }
    return false;
}

// The descriptor numbers by which process pid has the device open.
std::vector<int> DeviceDescriptors(pid_t pid, const std::string& device)
{
    std::vector<int> found;
    char target[256];
    const ssize_t n = readlink(device.c_str(), target, sizeof target - 1);
    if (n <= 0) return found;
    const std::string terminal(target, static_cast<size_t>(n));
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string link = fdDir + "/" + entry->d_name;
            const ssize_t m = readlink(link.c_str(), target, sizeof target - 1);
            if (m > 0 && std::string(target, static_cast<size_t>(m)) == terminal) {
                found.push_back(atoi(entry->d_name));
            }
        }
        closedir(dir);
    }
    return found;
}

// Waits until process pid has the device open; false when it never does.
bool WaitForOpen(pid_t pid, const std::string& device)
{
    for (int waited = 0; waited < KGuardMs; waited += 10) {
        if (!DeviceDescriptors(pid, device).empty()) return true;
        PauseBriefly();
    }
    return false;
}

// Gives the device settings nothing else would have: 9600 baud, canonical input
// with echo, output processing. Returns them as the driver then holds them.
termios SetDistinctiveSettings(int fd)
{
    termios tio{};
    tcgetattr(fd, &tio);
    tio.c_iflag = ICRNL | IXON;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ECHO | ISIG;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    tcgetattr(fd, &tio);
    return tio;
}

void ExpectSettings(int fd, const termios& expected)
{
    termios now{};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    EXPECT_EQ(now.c_iflag, expected.c_iflag);
    EXPECT_EQ(now.c_oflag, expected.c_oflag);
    EXPECT_EQ(now.c_lflag, expected.c_lflag);
    EXPECT_EQ(now.c_cflag, expected.c_cflag);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&expected));
}

// One run's whole exchange in the simulated unit's log.
const std::string KExchangeLog =
    "mirelo-sim: < (wake)\nmirelo-sim: < GT\nmirelo-sim: > 11.1\n"
    "mirelo-sim: < (wake)\nmirelo-sim: < GH\nmirelo-sim: > 22.2\n"
    "mirelo-sim: < (wake)\nmirelo-sim: < GP\nmirelo-sim: > 33.3\n";

// The test's own descriptor on the device, as a terminal program would hold it.
class Holder {
public:
    explicit Holder(const std::string& device)
        : mFd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~Holder()
    {
        if (mFd >= 0) close(mFd);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    int Fd() const { return mFd; }

private:
    int mFd;
};

TEST(SharedDevice, HeldLockMakesTheRunGiveUpUntouched)
{
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    const Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    const termios before = SetDistinctiveSettings(holder.Fd());
    ASSERT_EQ(flock(holder.Fd(), LOCK_EX | LOCK_NB), 0);

    const ProcessResult result = Mirelo({"-v", "-a", "-d", sim.Device()});
    EXPECT_EQ(result.out, Banner() + sim.Device() + ": Error: Port Busy\nNaN\nNaN\nNaN\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sim.Log().find(" < "), std::string::npos) << sim.Log();
    ExpectSettings(holder.Fd(), before);
}

TEST(SharedDevice, RunWaitsForTheHolderToLetGo)
{
    Sim sim({"-T", "11.1"});
    ASSERT_TRUE(sim.Ready());
    Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    ASSERT_EQ(flock(holder.Fd(), LOCK_EX | LOCK_NB), 0);

    RunningProcess run = StartProcess(MIRELO_BIN, {"-t", "-d", sim.Device()});
    ASSERT_GT(run.pid, 0);
    const bool opened = WaitForOpen(run.pid, sim.Device());
    // The run has the device open, and sends nothing while the lock is held.
    EXPECT_TRUE(opened);
    EXPECT_EQ(sim.Log().find(" < "), std::string::npos) << sim.Log();
    ASSERT_EQ(flock(holder.Fd(), LOCK_UN), 0);

    const ProcessResult result = FinishProcess(run);
    EXPECT_EQ(result.out, "11.1\n");
    EXPECT_EQ(result.status, 0);
}

// count runs of -a started together on one device: each reports every value,
// their exchanges follow one another whole, and the device ends with the
// settings it had before any of them.
void RunsStartedTogetherTakeTurns(int count)
{
    Sim sim({"-T", "11.1", "-H", "22.2", "-P", "33.3"});
    ASSERT_TRUE(sim.Ready());
    const Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    const termios before = SetDistinctiveSettings(holder.Fd());

    std::vector<RunningProcess> runs;
    for (int i = 0; i < count; ++i) {
        runs.push_back(StartProcess(MIRELO_BIN, {"-a", "-d", sim.Device()}));
    }
    std::string exchanges;
    for (RunningProcess& run : runs) {
        const ProcessResult result = FinishProcess(run);
        EXPECT_EQ(result.out, "11.1\n22.2\n33.3\n");
        EXPECT_EQ(result.status, 0);
        exchanges += KExchangeLog;
    }
    // Whole exchanges one after the other, never mixed.
    EXPECT_EQ(sim.Log(), exchanges);
    // Each later run saved the settings the device had before any run, not an
    // earlier run's line.
    ExpectSettings(holder.Fd(), before);
}

TEST(SharedDevice, TwoRunsStartedTogetherTakeTurns)
{
    RunsStartedTogetherTakeTurns(2);
}

// Three pollers firing on the same minute: the third waits about two full runs.
TEST(SharedDevice, ThreeRunsStartedTogetherAllReport)
{
    RunsStartedTogetherTakeTurns(3);
}

TEST(SharedDevice, LateAnswerNeverReachesTheNextRun)
{
    // The last answer of one run arrives after its read; a run that waited for
    // the device sends its first command as soon as it has it, and must not
    // take that answer for its temperature.
    Sim sim({"-T", "11.1", "-H", "22.2", "-P", "33.3", "-w", "600"});
    ASSERT_TRUE(sim.Ready());
    RunningProcess first = StartProcess(MIRELO_BIN, {"-a", "-d", sim.Device()});
    RunningProcess second = StartProcess(MIRELO_BIN, {"-a", "-d", sim.Device()});
    for (RunningProcess* run : {&first, &second}) {
        const ProcessResult result = FinishProcess(*run);
        EXPECT_EQ(result.out, "NaN\nNaN\nNaN\n") << sim.Log();
        EXPECT_EQ(result.status, 0);
    }
}

// ---------------------------------------------------------------------------
// A run stopped mid-exchange never hands the answer it asked for to the next run

struct StoppedRunCase {
    const char* name;
    int signalNumber;
    bool nextWaits;  // the next run waits for the device; else it starts once the stopped one has ended
};

const StoppedRunCase KStoppedRunCases[] = {
    {"Terminate", SIGTERM, true},
    {"Interrupt", SIGINT, true},
    {"HangUp", SIGHUP, true},
    // Nothing waits for the device: the stop itself must let the answer run out.
    {"TerminateThenNewRun", SIGTERM, false},
    // SIGKILL cannot be caught: the waiting run lets the line fall quiet first.
    {"Kill", SIGKILL, true},
};

void Pause(int ms)
{
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

TEST(StoppedRun, NextRunNeverTakesItsAnswer)
{
    // The unit answers in time, 300 ms after each command; the run that asked
    // for the temperature is stopped 100 ms after its command. Each case three
    // times, each on a simulator of its own, the scenes overlapping in time.
    struct Scene {
        const StoppedRunCase* c;
        int round;
        std::unique_ptr<Sim> sim;
        ProcessResult stopped;
        RunningProcess next;
    };
    std::vector<Scene> scenes;
    for (int round = 1; round <= 3; ++round) {
        for (const StoppedRunCase& c : KStoppedRunCases) {
            scenes.push_back(Scene{&c, round, nullptr, {}, {}});
        }
    }
    for (Scene& scene : scenes) {
        SCOPED_TRACE(testing::Message() << scene.c->name << ", round " << scene.round);
        scene.sim = std::make_unique<Sim>(Args{"-T", "11.1", "-P", "33.3", "-w", "300"});
        ASSERT_TRUE(scene.sim->Ready());
        const std::string& device = scene.sim->Device();
        RunningProcess stopped = StartProcess(MIRELO_BIN, {"-t", "-d", device});
        ASSERT_GT(stopped.pid, 0);
        if (scene.c->nextWaits) {
            ASSERT_TRUE(WaitForOpen(stopped.pid, device));
            scene.next = StartProcess(MIRELO_BIN, {"-p", "-d", device});
            ASSERT_GT(scene.next.pid, 0);
            // Open, it goes on to the lock at once, and finds it held.
            ASSERT_TRUE(WaitForOpen(scene.next.pid, device));
        }
        EXPECT_TRUE(WaitForLog(*scene.sim, "< GT\n")) << scene.sim->Log();
        Pause(100);
        kill(stopped.pid, scene.c->signalNumber);
        scene.stopped = FinishProcess(stopped);
        if (!scene.c->nextWaits) {
            scene.next = StartProcess(MIRELO_BIN, {"-p", "-d", device});
            ASSERT_GT(scene.next.pid, 0);
        }
    }
    for (Scene& scene : scenes) {
        SCOPED_TRACE(testing::Message() << scene.c->name << ", round " << scene.round);
        EXPECT_EQ(scene.stopped.signal, scene.c->signalNumber);
        const ProcessResult next = FinishProcess(scene.next);
        EXPECT_EQ(next.out, "33.3\n") << scene.sim->Log();
        EXPECT_EQ(next.status, 0);
    }
}

struct StopCase {
    const char* name;
    int signalNumber;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopSignal : public testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, PutsTheDeviceBackAndEndsBySignal)
{
    if (ThroughEmulator() && GetParam().signalNumber == SIGRTMAX) {
        // qemu-user keeps host real-time signals for itself, and the guest's
        // last one is never delivered; the native and board runs cover it.
        GTEST_SKIP() << "the emulator does not deliver the last real-time signal";
    }
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    const Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    const termios before = SetDistinctiveSettings(holder.Fd());

    RunningProcess run = StartProcess(MIRELO_BIN, {"-v", "-a", "-d", sim.Device()});
    ASSERT_GT(run.pid, 0);
    // Humidity asked for: temperature has been printed, and the run waits for
    // an answer with the line raw.
    const bool asked = WaitForLog(sim, "< GH\n");
    EXPECT_TRUE(asked) << sim.Log();
    kill(run.pid, GetParam().signalNumber);
    const ProcessResult result = FinishProcess(run);

    EXPECT_EQ(result.signal, GetParam().signalNumber);
    EXPECT_EQ(result.status, -1);
    const std::string printed = Banner() + "21.4\n";
    const std::string whole = printed + "48.2\n1013.3\n";
    EXPECT_EQ(result.out.compare(0, printed.size(), printed), 0) << result.out;
    EXPECT_EQ(whole.compare(0, result.out.size(), result.out), 0) << result.out;
    ExpectSettings(holder.Fd(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    testing::Values(StopCase{"Interrupt", SIGINT}, StopCase{"Terminate", SIGTERM},
                    StopCase{"HangUp", SIGHUP}, StopCase{"Quit", SIGQUIT},
                    StopCase{"BrokenPipe", SIGPIPE}, StopCase{"Alarm", SIGALRM},
                    StopCase{"User1", SIGUSR1}, StopCase{"User2", SIGUSR2},
                    StopCase{"CpuLimit", SIGXCPU}, StopCase{"FileSizeLimit", SIGXFSZ},
                    StopCase{"VirtualTimer", SIGVTALRM}, StopCase{"ProfilingTimer", SIGPROF},
                    StopCase{"Io", SIGIO}, StopCase{"Power", SIGPWR},
                    StopCase{"RealTime", SIGRTMIN + 1}, StopCase{"RealTimeLast", SIGRTMAX}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(StopSignalIgnored, HangUpIgnoredByTheStarterLetsTheRunFinish)
{
    // Started under nohup: a hang-up is no stop, the run reports in full.
    if (ThroughEmulator()) {
        // qemu-user catches a signal its guest inherited as ignored and cuts the
        // guest's sleep short with EINTR, which Linux never does for an ignored
        // signal; the native run of this test holds for the program itself.
        GTEST_SKIP() << "the emulator interrupts sleeps on ignored signals";
    }
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    const Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    const termios before = SetDistinctiveSettings(holder.Fd());

    ProcessOptions options;
    options.ignoreHangUp = true;
    RunningProcess run = StartProcess(MIRELO_BIN, {"-a", "-d", sim.Device()}, options);
    ASSERT_GT(run.pid, 0);
    EXPECT_TRUE(WaitForLog(sim, "< GH\n")) << sim.Log();
    kill(run.pid, SIGHUP);
    const ProcessResult result = FinishProcess(run);

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "21.4\n48.2\n1013.3\n");
    ExpectSettings(holder.Fd(), before);
}

TEST(StopSignal, ReaderLeavingThePipeEndsTheRunBySigpipe)
{
    // As `mirelo -a | head -c1`: the reader takes a byte and leaves; the next
    // value's write raises SIGPIPE, which puts the device back and ends the run.
    Sim sim({"-T", "11.1", "-H", "22.2", "-P", "33.3"});
    ASSERT_TRUE(sim.Ready());
    const Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    const termios before = SetDistinctiveSettings(holder.Fd());

    RunningProcess run = StartProcess(MIRELO_BIN, {"-a", "-d", sim.Device()});
    ASSERT_GT(run.pid, 0);
    char first = 0;
    pollfd p{run.outFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, KGuardMs), 1);
    EXPECT_EQ(read(run.outFd, &first, 1), 1);
    EXPECT_EQ(first, '1');
    close(run.outFd);
    run.outFd = -1;
    const ProcessResult result = FinishProcess(run);

    EXPECT_EQ(result.signal, SIGPIPE);
    ExpectSettings(holder.Fd(), before);
    // Humidity's value could not be written: pressure is never asked for.
    const std::string asked = sim.Log();
    EXPECT_EQ(asked.find("< GP"), std::string::npos) << asked;
}

// ---------------------------------------------------------------------------
// A report that cannot be written: status 74, the cause on stderr, the device
// put back, and nothing but the exchange ever reaches the unit

const std::string KTemperatureLog = "mirelo-sim: < (wake)\nmirelo-sim: < GT\nmirelo-sim: > 11.1\n";

struct WriteFailureCase {
    const char* name;
    ProcessOptions options;
    Args args;        // the device option is added
    int status;
    std::string err;  // standard error, byte for byte, unless it is closed
    std::string log;  // what the simulated unit received and answered
};

void PrintTo(const WriteFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

ProcessOptions Full()
{
    ProcessOptions options;
    options.stdoutPath = "/dev/full";
    return options;
}

ProcessOptions Closed()
{
    ProcessOptions options;
    options.closeStdout = true;
    return options;
}

ProcessOptions FullWithoutStderr()
{
    ProcessOptions options = Full();
    options.closeStderr = true;
    return options;
}

ProcessOptions ReaderGoneSigpipeIgnored()
{
    ProcessOptions options;
    options.readerGone = true;
    options.ignorePipe = true;
    return options;
}

const std::string KNoSpace = "mirelo: cannot write to standard output: No space left on device\n";
const std::string KBadFd = "mirelo: cannot write to standard output: Bad file descriptor\n";
const std::string KBrokenPipe = "mirelo: cannot write to standard output: Broken pipe\n";

class WriteFailure : public testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailure, IsNoSuccess)
{
    const WriteFailureCase& c = GetParam();
    Sim sim({"-T", "11.1", "-H", "22.2", "-P", "33.3"});
    ASSERT_TRUE(sim.Ready());
    const Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    const termios before = SetDistinctiveSettings(holder.Fd());

    Args args = c.args;
    args.push_back("-d");
    args.push_back(sim.Device());
    const ProcessResult result = Mirelo(args, c.options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, c.status);
    if (!c.options.closeStderr) {
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(sim.Log(), c.log);
    ExpectSettings(holder.Fd(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailure,
    testing::Values(
        // The first value cannot be written: nothing more is asked.
        WriteFailureCase{"FullPlain", Full(), {"-a"}, 74, KNoSpace, KTemperatureLog},
        WriteFailureCase{"FullJson", Full(), {"-a", "-j"}, 74, KNoSpace, KExchangeLog},
        // The banner cannot be written: the device is never opened.
        WriteFailureCase{"FullVerbose", Full(), {"-v", "-a"}, 74, KNoSpace, ""},
        // Closed, the device would take its number and get the report.
        WriteFailureCase{"ClosedPlain", Closed(), {"-a"}, 74, KBadFd, ""},
        WriteFailureCase{"ClosedJson", Closed(), {"-a", "-j"}, 74, KBadFd, ""},
        WriteFailureCase{"ReaderGone", ReaderGoneSigpipeIgnored(), {"-a"}, 74, KBrokenPipe,
                         KTemperatureLog},
        // The message must not reach the unit through a device that took number 2.
        WriteFailureCase{"FullStderrClosed", FullWithoutStderr(), {"-a"}, 74, "", KTemperatureLog},
        // The usage keeps its status 1 and says why it is missing.
        WriteFailureCase{"FullHelp", Full(), {"--help"}, 1, KNoSpace, ""}),
    [](const testing::TestParamInfo<WriteFailureCase>& info) {
        return std::string(info.param.name);
    });

TEST(WriteFailure, DeviceNeverTakesAStandardDescriptor)
{
    // With standard input and error closed the device would be opened as
    // number 0, and anything written to stderr would go down the line.
    Sim sim({"-T", "11.1", "-H", "22.2", "-P", "33.3"});
    ASSERT_TRUE(sim.Ready());
    ProcessOptions options;
    options.closeStdin = true;
    options.closeStderr = true;
    RunningProcess run = StartProcess(MIRELO_BIN, {"-a", "-d", sim.Device()}, options);
    ASSERT_GT(run.pid, 0);
    EXPECT_TRUE(WaitForOpen(run.pid, sim.Device()));
    for (const int fd : DeviceDescriptors(run.pid, sim.Device())) {
        EXPECT_GT(fd, STDERR_FILENO);
    }
    const ProcessResult result = FinishProcess(run);
    EXPECT_EQ(result.out, "11.1\n22.2\n33.3\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sim.Log(), KExchangeLog);
}

// ---------------------------------------------------------------------------
// The JSON object is written whole

TEST(JsonWhole, ArrivesInOneRead)
{
    // As a reader that takes the output as it comes (Node-RED's spawn mode).
    Sim sim({"-T", "11.1", "-H", "22.2", "-P", "33.3"});
    ASSERT_TRUE(sim.Ready());
    RunningProcess run = StartProcess(MIRELO_BIN, {"-a", "-j", "-d", sim.Device()});
    ASSERT_GT(run.pid, 0);
    pollfd p{run.outFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, KGuardMs), 1);
    char bytes[4096];
    const ssize_t n = read(run.outFd, bytes, sizeof bytes);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)),
              "{ \"temperature\": 11.1, \"humidity\": 22.2, \"pressure\": 33.3 }");
    const ProcessResult result = FinishProcess(run);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
}

TEST(JsonWhole, RunStoppedMidwayLeavesNothing)
{
    Sim sim;
    ASSERT_TRUE(sim.Ready());
    const Holder holder(sim.Device());
    ASSERT_GE(holder.Fd(), 0);
    const termios before = SetDistinctiveSettings(holder.Fd());

    RunningProcess run = StartProcess(MIRELO_BIN, {"-a", "-j", "-d", sim.Device()});
    ASSERT_GT(run.pid, 0);
    // The temperature is in, the humidity asked for.
    EXPECT_TRUE(WaitForLog(sim, "< GH\n")) << sim.Log();
    kill(run.pid, SIGTERM);
    const ProcessResult result = FinishProcess(run);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.out, "");
    ExpectSettings(holder.Fd(), before);
}

}  // namespace
