// mirelo-sim.cpp - a pseudo-terminal that answers like the sensor unit.
//
// Gives mirelo and its tests a device to talk to without hardware: the slave end
// stands in for the serial port, and this program plays the unit on the master
// end. Timing, silence and a unit that drops off the line can all be staged.
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// One write the unit has yet to make: a whole answer or one part of one.
struct SAnswer {
    int64_t due;    // monotonic milliseconds
    std::string text;
    bool lineEnd;   // the answer's last write, followed by "\r\n" unless -n
};

// A part of a staged answer: text written at this many milliseconds after the command.
struct SPart {
    long at;
    std::string text;
};

// How one command is answered when -r stages it; without -r the command
// follows -s and -w like the others.
struct SPlan {
    bool given = false;
    bool silent = false;
    long delay = 0;            // when there are no parts: the whole answer's delay
    std::vector<SPart> parts;  // the answer as sent, in place of the option text
};

enum ECommand { KTemperature, KHumidity, KPressure, KCommandCount, KNoCommand = -1 };

static const char* const KProgram = "mirelo-sim";
static const size_t KLineMax = 256;
// Each command can queue several parts; a client that floods the unit with
// commands faster than they are answered loses the excess.
static const size_t KPendingMax = 256;
static const long KDelayMaxMs = 3600000;
static const char* const KCommandNames[KCommandCount] = {"GT", "GH", "GP"};
// Past this much unsent output the client is not reading; more would only pile up.
static const size_t KOutputMax = size_t{64} * 1024;

static const struct option KLongOptions[] = {
    {"link", required_argument, nullptr, 'l'},
    {"temperature", required_argument, nullptr, 'T'},
    {"humidity", required_argument, nullptr, 'H'},
    {"pressure", required_argument, nullptr, 'P'},
    {"silent", no_argument, nullptr, 's'},
    {"delay", required_argument, nullptr, 'w'},
    {"hangup-after", required_argument, nullptr, 'x'},
    {"reply", required_argument, nullptr, 'r'},
    {"no-line-end", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"group", required_argument, nullptr, 'g'},
    {"mode", required_argument, nullptr, 'm'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

static const char* gLinkPath = nullptr;
// The -T, -H and -P texts, by command.
static const char* gTexts[KCommandCount] = {"21.4", "48.2", "1013.3"};
static SPlan gPlans[KCommandCount];
static int gHangupCommand = KNoCommand;
static bool gSilent = false;
static bool gNoLineEnd = false;
static bool gVerbose = false;
static long gDelayMs = 5;
static char** gCommand = nullptr;
// -g and -m: the device's group and mode, for a client that is not its owner
// (a service's own user in dialout, as with a real port); -1 leaves them.
static gid_t gDeviceGroup = static_cast<gid_t>(-1);
static long gDeviceMode = -1;

static int gMaster = -1;
static int gSlave = -1;
static char gSlaveName[128];
static bool gLinkMade = false;
// The link as made: a link at the same path with another inode is someone else's.
static dev_t gLinkDevice = 0;
static ino_t gLinkInode = 0;
static pid_t gChild = -1;
static sigset_t gWakeSignals;  // SIGINT, SIGTERM, SIGCHLD
static sigset_t gWaitMask;     // the mask ppoll waits with: gWakeSignals let through

static char gLine[KLineMax];
static size_t gLineLen = 0;
static bool gDiscarding = false;

static std::vector<SAnswer> gPending;  // by due time; equal times in the order queued
static std::string gOutput;

static volatile sig_atomic_t gStopRequested = 0;
static bool gLogStuck = false;  // a stop broke a log write: stderr is not being drained

static void OnStopSignal(int /*signalNumber*/)
{
    gStopRequested = 1;
}

// Only here so that SIGCHLD interrupts ppoll; the loop reaps with WNOHANG.
static void OnChildSignal(int /*signalNumber*/)
{
}

// One write per line, straight to the descriptor: lines stay whole next to the
// COMMAND's own output, and a stop signal that breaks a write into a pipe nobody
// drains is not followed by another write that blocks again.
static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    std::string line = KProgram;
    line += ": ";
    size_t prefix = line.size();
    int n = vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        line.resize(prefix + static_cast<size_t>(n) + 1);
        vsnprintf(&line[prefix], static_cast<size_t>(n) + 1, format, again);
        line.resize(prefix + static_cast<size_t>(n));
    }
    va_end(again);
    va_end(args);
    line += '\n';

    size_t done = 0;
    while (done < line.size() && !gLogStuck) {
        ssize_t w = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            gLogStuck = gStopRequested != 0;
        } else {
            return;
        }
    }
}

static void Usage(FILE* out)
{
    fprintf(out,
            "Usage: %s [options] [-- COMMAND [ARG...]]\n"
            "Plays the sensor unit on a pseudo-terminal and prints its device path.\n"
            "With a COMMAND, runs it instead of printing the path and exits with its status.\n"
            "Every answer ends with \"\\r\\n\" unless -n is given.\n"
            "\n"
            "  -l, --link PATH          make PATH a symlink to the device; PATH must not\n"
            "                           exist yet; the link is removed at exit unless it\n"
            "                           has been replaced\n"
            "  -T, --temperature TEXT   answer to GT (default 21.4)\n"
            "  -H, --humidity TEXT      answer to GH (default 48.2)\n"
            "  -P, --pressure TEXT      answer to GP (default 1013.3)\n"
            "  -s, --silent             never answer\n"
            "  -w, --delay MS           answer MS milliseconds after the command (default 5)\n"
            "  -r, --reply CMD=PLAN     answer CMD (GT, GH or GP) by PLAN instead of by -s\n"
            "                           and -w; repeatable, the last one for a CMD counts:\n"
            "                             silent     never answer CMD\n"
            "                             MS         answer MS milliseconds after CMD\n"
            "                             MS:TEXT[,MS:TEXT...]\n"
            "                                        send each TEXT (no ',' in it, may be\n"
            "                                        empty) MS milliseconds after CMD, in\n"
            "                                        place of the answer, times in order;\n"
            "                                        the line end follows the last one\n"
            "  -n, --no-line-end        send every answer without its \"\\r\\n\"\n"
            "  -x, --hangup-after CMD   on CMD (GT, GH or GP), close the device instead of\n"
            "                           answering and serve no more: exit at once, or with\n"
            "                           a COMMAND, when it ends, with its status\n"
            "  -g, --group GROUP        give the device to GROUP (a name or a number)\n"
            "  -m, --mode MODE          set the device's mode, octal, at most 0777\n"
            "  -v, --verbose            log received lines and answers on stderr\n"
            "      --help               show this text\n"
            "A bad option value ends it with status 2 before the device is made.\n",
            KProgram);
}

static int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// GT, GH or GP, the first len bytes of text; KNoCommand for anything else.
static int CommandOf(const char* text, size_t len)
{
    for (int i = 0; i < KCommandCount; i++) {
        if (strlen(KCommandNames[i]) == len && memcmp(text, KCommandNames[i], len) == 0) {
            return i;
        }
    }
    return KNoCommand;
}

// Digits only, no sign or blanks: a plan such as "GT= 5" or "GT=+5" is a typo.
static bool ParseMs(const std::string& text, long* ms)
{
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *ms = strtol(text.c_str(), nullptr, 10);
    return *ms <= KDelayMaxMs;
}

static bool ParsePlan(const std::string& text, SPlan* plan)
{
    plan->given = true;
    if (text == "silent") {
        plan->silent = true;
        return true;
    }
    if (text.find(':') == std::string::npos) {
        return ParseMs(text, &plan->delay);
    }
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        size_t colon = item.find(':');
        SPart part;
        if (colon == std::string::npos || !ParseMs(item.substr(0, colon), &part.at) ||
            (!plan->parts.empty() && part.at < plan->parts.back().at)) {
            return false;
        }
        part.text = item.substr(colon + 1);
        plan->parts.push_back(part);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

static bool ParseReply(const char* argument)
{
    const char* equals = strchr(argument, '=');
    int command = equals != nullptr
                      ? CommandOf(argument, static_cast<size_t>(equals - argument))
                      : KNoCommand;
    if (command == KNoCommand) {
        Log("bad reply '%s': expected GT, GH or GP, then '=' and a plan", argument);
        return false;
    }
    SPlan plan;
    if (!ParsePlan(equals + 1, &plan)) {
        Log("bad reply plan '%s': expected silent, MS or MS:TEXT[,MS:TEXT...] "
            "with MS from 0 to %ld in order", equals + 1, KDelayMaxMs);
        return false;
    }
    gPlans[command] = plan;
    return true;
}

static bool ParseOptions(int argc, char** argv)
{
    int c;
    // '+' keeps getopt from taking the COMMAND's own options for ours.
    while ((c = getopt_long(argc, argv, "+l:T:H:P:sw:x:r:nvg:m:", KLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'l': gLinkPath = optarg; break;
        case 'T': gTexts[KTemperature] = optarg; break;
        case 'H': gTexts[KHumidity] = optarg; break;
        case 'P': gTexts[KPressure] = optarg; break;
        case 's': gSilent = true; break;
        case 'n': gNoLineEnd = true; break;
        case 'v': gVerbose = true; break;
        case 'x':
            gHangupCommand = CommandOf(optarg, strlen(optarg));
            if (gHangupCommand == KNoCommand) {
                Log("bad hang-up command '%s': expected GT, GH or GP", optarg);
                return false;
            }
            break;
        case 'r':
            if (!ParseReply(optarg)) {
                return false;
            }
            break;
        case 'g': {
            const struct group* entry = getgrnam(optarg);
            char* end = nullptr;
            errno = 0;
            const long number = strtol(optarg, &end, 10);
            if (entry != nullptr) {
                gDeviceGroup = entry->gr_gid;
            } else if (errno == 0 && end != optarg && *end == '\0' && number >= 0) {
                gDeviceGroup = static_cast<gid_t>(number);
            } else {
                Log("bad group '%s': no such group", optarg);
                return false;
            }
            break;
        }
        case 'm': {
            char* end = nullptr;
            errno = 0;
            const long mode = strtol(optarg, &end, 8);
            if (errno != 0 || end == optarg || *end != '\0' || mode < 0 || mode > 0777) {
                Log("bad mode '%s': expected octal, at most 0777", optarg);
                return false;
            }
            gDeviceMode = mode;
            break;
        }
        case 'w': {
            char* end = nullptr;
            errno = 0;
            long ms = strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || ms < 0 || ms > KDelayMaxMs) {
                Log("bad delay '%s'", optarg);
                return false;
            }
            gDelayMs = ms;
            break;
        }
        case 'h':
            Usage(stdout);
            exit(0);
        default:
            return false;
        }
    }
    if (gLinkPath != nullptr && gLinkPath[0] == '\0') {
        Log("empty link path");
        return false;
    }
    if (optind < argc) {
        gCommand = argv + optind;
    }
    return true;
}

// Non-printing bytes are shown as \xNN so that a stray control byte from a client
// cannot garble the terminal the log goes to.
static void LogReceived(const char* line, size_t len)
{
    if (len == 0) {
        Log("< (wake)");
        return;
    }
    std::string shown;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(line[i]);
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            shown += static_cast<char>(ch);
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", ch);
            shown += hex;
        }
    }
    Log("< %s", shown.c_str());
}

static void CloseTerminal()
{
    if (gMaster >= 0) {
        close(gMaster);
        gMaster = -1;
    }
    if (gSlave >= 0) {
        close(gSlave);
        gSlave = -1;
    }
}

// Removes the link only while it is still the one made here and points at our
// device: if someone has put something else there in the meantime, it is theirs.
static void RemoveLink()
{
    if (!gLinkMade) {
        return;
    }
    gLinkMade = false;
    struct stat st;
    if (lstat(gLinkPath, &st) < 0 || !S_ISLNK(st.st_mode) || st.st_dev != gLinkDevice ||
        st.st_ino != gLinkInode) {
        return;
    }
    char target[sizeof(gSlaveName)];
    ssize_t n = readlink(gLinkPath, target, sizeof(target) - 1);
    if (n < 0) {
        return;
    }
    target[n] = '\0';
    if (strcmp(target, gSlaveName) == 0 && unlink(gLinkPath) < 0) {
        Log("cannot remove %s: %s", gLinkPath, strerror(errno));
    }
}

static int StatusOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

// A COMMAND that ignores SIGTERM gets two seconds before it is killed, so that a
// stuck child never keeps the simulator from exiting.
static void StopChild()
{
    if (gChild < 0) {
        return;
    }
    kill(gChild, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(gChild, nullptr, WNOHANG) != 0) {
            gChild = -1;
            return;
        }
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    kill(gChild, SIGKILL);
    while (waitpid(gChild, nullptr, 0) < 0 && errno == EINTR) {
    }
    gChild = -1;
}

[[noreturn]] static void Finish(int status)
{
    StopChild();
    CloseTerminal();
    RemoveLink();
    exit(status);
}

static void SetCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

static bool OpenTerminal()
{
    if (openpty(&gMaster, &gSlave, gSlaveName, nullptr, nullptr) < 0) {
        Log("openpty: %s", strerror(errno));
        return false;
    }
    SetCloseOnExec(gMaster);
    SetCloseOnExec(gSlave);
    int flags = fcntl(gMaster, F_GETFL);
    if (flags < 0 || fcntl(gMaster, F_SETFL, flags | O_NONBLOCK) < 0) {
        Log("cannot make the master non-blocking: %s", strerror(errno));
        return false;
    }
    // A real port neither echoes nor turns line ends around, and a client that
    // forgets a flag should see that, not a friendly tty.
    struct termios tio;
    if (tcgetattr(gSlave, &tio) < 0) {
        Log("tcgetattr: %s", strerror(errno));
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(gSlave, TCSANOW, &tio) < 0) {
        Log("tcsetattr: %s", strerror(errno));
        return false;
    }
    // On the descriptor, before the link exists: a client never sees the
    // device with the owner's default group and mode.
    if (gDeviceGroup != static_cast<gid_t>(-1) && fchown(gSlave, static_cast<uid_t>(-1), gDeviceGroup) < 0) {
        Log("cannot give %s to group %ld: %s", gSlaveName, static_cast<long>(gDeviceGroup), strerror(errno));
        return false;
    }
    if (gDeviceMode >= 0 && fchmod(gSlave, static_cast<mode_t>(gDeviceMode)) < 0) {
        Log("cannot set the mode of %s: %s", gSlaveName, strerror(errno));
        return false;
    }
    return true;
}

// Returns 0, 1 on a failure, or 2 when something is at the path already: a file,
// another simulator's link or a dangling one, it is not ours to replace.
static int MakeLink()
{
    if (gLinkPath == nullptr) {
        return 0;
    }
    if (symlink(gSlaveName, gLinkPath) < 0) {
        if (errno == EEXIST) {
            Log("%s exists; not replacing it", gLinkPath);
            return 2;
        }
        Log("cannot link %s: %s", gLinkPath, strerror(errno));
        return 1;
    }
    struct stat st;
    if (lstat(gLinkPath, &st) < 0) {
        Log("cannot find the link %s just made: %s", gLinkPath, strerror(errno));
        return 1;
    }
    gLinkMade = true;
    gLinkDevice = st.st_dev;
    gLinkInode = st.st_ino;
    return 0;
}

static bool InstallSignals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART, so a stop also breaks a write to a log pipe nobody drains.
    sa.sa_handler = OnStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnChildSignal;
    sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sigemptyset(&gWakeSignals);
    sigaddset(&gWakeSignals, SIGINT);
    sigaddset(&gWakeSignals, SIGTERM);
    sigaddset(&gWakeSignals, SIGCHLD);
    if (sigprocmask(SIG_SETMASK, nullptr, &gWaitMask) < 0) {
        return false;
    }
    sigdelset(&gWaitMask, SIGINT);
    sigdelset(&gWaitMask, SIGTERM);
    sigdelset(&gWaitMask, SIGCHLD);
    return true;
}

static bool StartCommand()
{
    fflush(nullptr);
    gChild = fork();
    if (gChild < 0) {
        Log("fork: %s", strerror(errno));
        return false;
    }
    if (gChild == 0) {
        // An ignored signal stays ignored across exec; the command should not inherit that.
        signal(SIGPIPE, SIG_DFL);
        execvp(gCommand[0], gCommand);
        Log("cannot run %s: %s", gCommand[0], strerror(errno));
        _exit(127);
    }
    return true;
}

static void QueueAnswer(int64_t due, const std::string& text, bool lineEnd)
{
    if (gPending.size() == KPendingMax) {
        Log("too many answers pending, dropping one");
        return;
    }
    auto later = gPending.end();
    while (later != gPending.begin() && (later - 1)->due > due) {
        --later;
    }
    gPending.insert(later, SAnswer{due, text, lineEnd});
}

static void HangUp()
{
    if (gVerbose) {
        Log("hanging up");
    }
    CloseTerminal();
    RemoveLink();
    gPending.clear();
    gOutput.clear();
}

static void HandleLine(const char* line, size_t len)
{
    if (gVerbose) {
        LogReceived(line, len);
    }
    int command = CommandOf(line, len);
    if (command == KNoCommand) {
        return;
    }
    if (command == gHangupCommand) {
        HangUp();
        return;
    }
    // Every part is timed from the command, not from the part before it.
    int64_t now = NowMs();
    const SPlan& plan = gPlans[command];
    if (!plan.given) {
        if (!gSilent) {
            QueueAnswer(now + gDelayMs, gTexts[command], true);
        }
    } else if (plan.silent) {
        return;
    } else if (plan.parts.empty()) {
        QueueAnswer(now + plan.delay, gTexts[command], true);
    } else {
        for (size_t i = 0; i < plan.parts.size(); i++) {
            QueueAnswer(now + plan.parts[i].at, plan.parts[i].text, i + 1 == plan.parts.size());
        }
    }
}

static void HandleBytes(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count && gMaster >= 0; i++) {
        char ch = bytes[i];
        if (ch == '\n') {
            if (!gDiscarding) {
                HandleLine(gLine, gLineLen);
            }
            gLineLen = 0;
            gDiscarding = false;
        } else if (ch == '\r' || gDiscarding) {
            continue;
        } else if (gLineLen == KLineMax) {
            if (gVerbose) {
                Log("< (line too long, dropped)");
            }
            gDiscarding = true;
        } else {
            gLine[gLineLen++] = ch;
        }
    }
}

static void ReadMaster()
{
    char buffer[512];
    ssize_t n = read(gMaster, buffer, sizeof(buffer));
    if (n > 0) {
        HandleBytes(buffer, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    Log("read: %s", n == 0 ? "end of file" : strerror(errno));
    Finish(1);
}

// Only what is due goes out, so the parts of a staged answer reach the device
// as separate writes at their own times.
static void MoveDueAnswers()
{
    int64_t now = NowMs();
    size_t due = 0;
    while (due < gPending.size() && gPending[due].due <= now) {
        const SAnswer& answer = gPending[due++];
        if (gOutput.size() > KOutputMax) {
            Log("client is not reading, dropping an answer");
            continue;
        }
        bool lineEnd = answer.lineEnd && !gNoLineEnd;
        if (gVerbose) {
            Log("> %s%s", answer.text.c_str(), lineEnd ? "" : " (no line end)");
        }
        gOutput.append(answer.text);
        if (lineEnd) {
            gOutput.append("\r\n");
        }
    }
    gPending.erase(gPending.begin(), gPending.begin() + static_cast<std::ptrdiff_t>(due));
}

static void WriteOutput()
{
    while (!gOutput.empty()) {
        ssize_t n = write(gMaster, gOutput.data(), gOutput.size());
        if (n > 0) {
            gOutput.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;  // the rest goes out when poll reports room
        } else {
            Log("write: %s", n == 0 ? "nothing written" : strerror(errno));
            Finish(1);
        }
    }
}

static void ReapChild()
{
    if (gChild < 0) {
        return;
    }
    int status = 0;
    pid_t pid = waitpid(gChild, &status, WNOHANG);
    if (pid == gChild) {
        gChild = -1;
        Finish(StatusOf(status));
    }
}

static void ServeLoop()
{
    for (;;) {
        // Held back from the flag check until ppoll lets them in, so that one landing
        // in between still wakes the wait instead of being noticed a timeout later.
        sigprocmask(SIG_BLOCK, &gWakeSignals, nullptr);
        if (gStopRequested) {
            Finish(0);
        }
        ReapChild();
        if (gMaster < 0 && gChild < 0) {
            Finish(0);  // hung up and nobody left to wait for
        }

        struct timespec wait;
        struct timespec* timeout = nullptr;
        if (!gPending.empty()) {
            int64_t left = gPending.front().due - NowMs();
            if (left < 0) {
                left = 0;
            }
            wait.tv_sec = static_cast<time_t>(left / 1000);
            wait.tv_nsec = static_cast<long>(left % 1000) * 1000000;
            timeout = &wait;
        }

        struct pollfd pfd = {gMaster, POLLIN, 0};
        if (!gOutput.empty()) {
            pfd.events |= POLLOUT;
        }
        nfds_t count = gMaster >= 0 ? 1 : 0;
        int ready = ppoll(count > 0 ? &pfd : nullptr, count, timeout, &gWaitMask);
        int pollError = errno;
        sigprocmask(SIG_UNBLOCK, &gWakeSignals, nullptr);
        if (ready < 0) {
            if (pollError == EINTR || pollError == EAGAIN) {
                continue;
            }
            Log("poll: %s", strerror(pollError));
            Finish(1);
        }
        if (count > 0 && (pfd.revents & POLLNVAL)) {
            Log("poll: master is not open");
            Finish(1);
        }
        if (count > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            ReadMaster();
        }
        if (gMaster >= 0) {
            MoveDueAnswers();
            WriteOutput();
        }
    }
}

int main(int argc, char** argv)
{
    if (!ParseOptions(argc, argv)) {
        Usage(stderr);
        return 2;
    }
    if (!InstallSignals()) {
        Log("sigprocmask: %s", strerror(errno));
        return 1;
    }
    if (!OpenTerminal()) {
        Finish(1);
    }
    int linked = MakeLink();
    if (linked != 0) {
        Finish(linked);
    }
    if (gCommand != nullptr) {
        if (!StartCommand()) {
            Finish(1);
        }
    } else {
        printf("%s\n", gLinkPath != nullptr ? gLinkPath : gSlaveName);
        fflush(stdout);
    }
    ServeLoop();
    return 0;
}
