// The simulator itself, as its users meet it: the built program started as a
// subprocess, played against through its pseudo-terminal, and its link path.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Guards a wait on something that must happen: only a broken simulator ever
// takes this long, so the wait is never what a test measures.
constexpr int KGuardMs = 20000;
// A line this long without a byte counts as done: longer than any gap the
// cases leave between an answer's parts, so only a stalled unit reaches it.
constexpr int KQuietMs = 500;

Args Concat(Args first, const Args& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Collects the rest of a process's output and its status, killing it when it
// has not ended within the guard.
ProcessResult Finish(RunningProcess& running)
{
    pollfd p{running.outFd, POLLIN, 0};
    if (poll(&p, 1, KGuardMs) != 1) {
        ADD_FAILURE() << "the simulator did not end";
        kill(running.pid, SIGKILL);
    }
    return FinishProcess(running);
}

// The simulator serving at link until Stop or the end of the test.
class Sim {
public:
    Sim(const std::string& link, const Args& args)
    {
        mRunning = StartProcess(MIRELO_SIM_BIN, Concat({"-l", link}, args));
        // The first line it prints says it is ready.
        std::string line;
        pollfd p{mRunning.outFd, POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, KGuardMs) == 1 && read(mRunning.outFd, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        mReady = line == link;
    }
    ~Sim()
    {
        if (mRunning.pid > 0) Stop();
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    bool Ready() const { return mReady; }
    ProcessResult Stop()
    {
        kill(mRunning.pid, SIGTERM);
        return Finish(mRunning);
    }
    // For a simulator that is to end by itself.
    ProcessResult Wait() { return Finish(mRunning); }

private:
    RunningProcess mRunning;
    bool mReady = false;
};

// The client's end of the line, opened through the link like a serial port.
class Port {
public:
    explicit Port(const std::string& path) : mFd(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Port()
    {
        if (mFd >= 0) close(mFd);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool Open() const { return mFd >= 0; }
    bool Send(const std::string& command) const
    {
        const std::string line = command + "\n";
        return write(mFd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // What arrives, one entry per read, until a line end ends it, the line has
    // been quiet for KQuietMs, or the unit hangs up.
    std::vector<std::string> Receive()
    {
        std::vector<std::string> reads;
        std::string all;
        pollfd p{mFd, POLLIN, 0};
        while (poll(&p, 1, KQuietMs) == 1) {
            char buf[256];
            const ssize_t n = read(mFd, buf, sizeof buf);
            if (n <= 0) {
                mHungUp = n == 0 || errno == EIO;
                break;
            }
            reads.emplace_back(buf, static_cast<size_t>(n));
            all += reads.back();
            if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\n") == 0) break;
        }
        return reads;
    }
    bool HungUp() const { return mHungUp; }

private:
    int mFd;
    bool mHungUp = false;
};

std::string Join(const std::vector<std::string>& parts)
{
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
}

std::string LinkTarget(const std::string& path)
{
    char target[256];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// What each command is answered with

struct AnswerCase {
    const char* name;
    Args args;
    std::string gt, gh, gp;  // all that arrives after each command; "" for nothing
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, EachCommandAsStaged)
{
    TempDir dir;
    Sim sim(dir / "tty", GetParam().args);
    ASSERT_TRUE(sim.Ready());
    Port port(dir / "tty");
    ASSERT_TRUE(port.Open());
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"GT", GetParam().gt}, {"GH", GetParam().gh}, {"GP", GetParam().gp}};
    for (const auto& [command, expected] : exchanges) {
        ASSERT_TRUE(port.Send(command));
        EXPECT_EQ(Join(port.Receive()), expected) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Answers,
    testing::Values(
        AnswerCase{"Default", {}, "21.4\r\n", "48.2\r\n", "1013.3\r\n"},
        AnswerCase{"SilentReplyMutesThatCommandOnly", {"-r", "GH=silent"},
                   "21.4\r\n", "", "1013.3\r\n"},
        AnswerCase{"DelayReplyAnswersDespiteSilent", {"-s", "-r", "GP=50", "-P", "1.5"},
                   "", "", "1.5\r\n"},
        AnswerCase{"PartsReplaceTheText", {"-T", "99.9", "-r", "GT=0:1,20:2.5"},
                   "12.5\r\n", "48.2\r\n", "1013.3\r\n"},
        AnswerCase{"EmptyPartStillEndsTheLine", {"-r", "GP=0:"}, "21.4\r\n", "48.2\r\n", "\r\n"},
        AnswerCase{"LaterReplyForSameCommandWins", {"-r", "GT=silent", "-r", "GT=10"},
                   "21.4\r\n", "48.2\r\n", "1013.3\r\n"},
        AnswerCase{"NoLineEnd", {"-n", "-r", "GH=0:4,10:8"}, "21.4", "48", "1013.3"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// An answer sent in parts

struct PartsCase {
    const char* name;
    Args args;
    std::string command;
    std::vector<std::string> writes;  // what the unit writes, in order
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

class Parts : public testing::TestWithParam<PartsCase> {};

// Each part must have been readable on its own, before any byte of the next:
// every end of a part is also the end of one of the client's reads. The parts
// are a quarter second apart, far more than a read takes to follow a write.
TEST_P(Parts, ArriveSeparatelyInOrder)
{
    TempDir dir;
    Sim sim(dir / "tty", GetParam().args);
    ASSERT_TRUE(sim.Ready());
    Port port(dir / "tty");
    ASSERT_TRUE(port.Open());
    ASSERT_TRUE(port.Send(GetParam().command));
    const std::vector<std::string> reads = port.Receive();
    EXPECT_EQ(Join(reads), Join(GetParam().writes));

    std::set<size_t> readEnds;
    size_t at = 0;
    for (const std::string& chunk : reads) readEnds.insert(at += chunk.size());
    at = 0;
    for (const std::string& part : GetParam().writes) {
        at += part.size();
        EXPECT_EQ(readEnds.count(at), 1U) << "part \"" << part << "\" ran into the next";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Parts,
    testing::Values(
        PartsCase{"Two", {"-r", "GT=0:21.,250:4"}, "GT", {"21.", "4\r\n"}},
        PartsCase{"Three", {"-r", "GH=0:4,250:8.,500:2"}, "GH", {"4", "8.", "2\r\n"}},
        PartsCase{"LineEndAfterEmptyLastPart", {"-r", "GP=0:1013.3,250:"}, "GP",
                  {"1013.3", "\r\n"}},
        PartsCase{"NoLineEnd", {"-n", "-r", "GT=0:2,250:1"}, "GT", {"2", "1"}}),
    [](const testing::TestParamInfo<PartsCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Option values

struct OptionCase {
    const char* name;
    Args args;
    int status;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, RefusedBeforeTheLinkIsMade)
{
    TempDir dir;
    const Args args = Concat(Concat({"-l", dir / "tty"}, GetParam().args), {"--", "true"});
    EXPECT_EQ(RunProcess(MIRELO_SIM_BIN, args).status, GetParam().status);
    EXPECT_FALSE(Exists(dir / "tty"));
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Options,
    testing::Values(
        OptionCase{"HangUpOnT", {"-x", "T"}, 2},
        OptionCase{"HangUpOnFoo", {"-x", "foo"}, 2},
        OptionCase{"HangUpOnNothing", {"-x", ""}, 2},
        OptionCase{"HangUpOnLowerCase", {"-x", "gt"}, 2},
        OptionCase{"ReplyToUnknownCommand", {"-r", "GX=5"}, 2},
        OptionCase{"ReplyWithoutPlan", {"-r", "GT"}, 2},
        OptionCase{"ReplyEmptyPlan", {"-r", "GT="}, 2},
        OptionCase{"ReplyWord", {"-r", "GT=soon"}, 2},
        OptionCase{"ReplySignedDelay", {"-r", "GT=-5"}, 2},
        OptionCase{"ReplyDelayTooLong", {"-r", "GT=3600001"}, 2},
        OptionCase{"ReplyPartsOutOfOrder", {"-r", "GT=500:2,400:1"}, 2},
        OptionCase{"ReplyPartWithoutTime", {"-r", "GT=:21.4"}, 2},
        OptionCase{"ReplyTrailingComma", {"-r", "GT=5:21.4,"}, 2},
        OptionCase{"HangUpOnGP", {"-x", "GP"}, 0},
        OptionCase{"ReplySilent", {"-r", "GH=silent"}, 0},
        OptionCase{"ReplyLongestDelay", {"-r", "GT=3600000"}, 0},
        OptionCase{"ReplyPartsSameTimeEmptyAndColon", {"-r", "GP=0:,0:a:b"}, 0}),
    [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The link path

struct Taken {
    const char* name;
    void (*make)(const std::string& path, const TempDir& dir);
};

void PrintTo(const Taken& c, std::ostream* os) { *os << c.name; }

class LinkPathTaken : public testing::TestWithParam<Taken> {};

TEST_P(LinkPathTaken, RefusedAndLeftAsItWas)
{
    TempDir dir;
    const std::string path = dir / "tty";
    GetParam().make(path, dir);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    const std::string targetBefore = LinkTarget(path);

    EXPECT_EQ(RunProcess(MIRELO_SIM_BIN, {"-l", path, "--", "true"}).status, 2);
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(LinkTarget(path), targetBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, LinkPathTaken,
    testing::Values(
        Taken{"File", [](const std::string& path, const TempDir&) {
                  std::ofstream(path) << "notes\n";
              }},
        Taken{"Folder", [](const std::string& path, const TempDir&) {
                  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
              }},
        Taken{"Symlink", [](const std::string& path, const TempDir& dir) {
                  std::ofstream(dir / "file") << "notes\n";
                  ASSERT_EQ(symlink((dir / "file").c_str(), path.c_str()), 0);
              }},
        Taken{"DanglingSymlink", [](const std::string& path, const TempDir& dir) {
                  ASSERT_EQ(symlink((dir / "gone").c_str(), path.c_str()), 0);
              }}),
    [](const testing::TestParamInfo<Taken>& info) { return info.param.name; });

TEST(LinkPath, SecondSimulatorLeavesTheFirstsLink)
{
    TempDir dir;
    const std::string link = dir / "tty";
    Sim first(link, {});
    ASSERT_TRUE(first.Ready());
    const std::string device = LinkTarget(link);
    ASSERT_FALSE(device.empty());

    EXPECT_EQ(RunProcess(MIRELO_SIM_BIN, {"-l", link, "--", "true"}).status, 2);
    EXPECT_EQ(LinkTarget(link), device);
    {
        Port port(link);
        ASSERT_TRUE(port.Open());
        ASSERT_TRUE(port.Send("GT"));
        EXPECT_EQ(Join(port.Receive()), "21.4\r\n");
    }
    EXPECT_EQ(first.Stop().status, 0);
    EXPECT_FALSE(Exists(link));
}

// Someone else's link put where ours was stays at exit, even one to our device.
class LinkReplaced : public testing::TestWithParam<bool> {};

TEST_P(LinkReplaced, LeftAtExit)
{
    TempDir dir;
    const std::string link = dir / "tty";
    Sim sim(link, {});
    ASSERT_TRUE(sim.Ready());
    const std::string target = GetParam() ? LinkTarget(link) : std::string("/dev/null");
    ASSERT_EQ(symlink(target.c_str(), (dir / "new").c_str()), 0);
    ASSERT_EQ(rename((dir / "new").c_str(), link.c_str()), 0);

    EXPECT_EQ(sim.Stop().status, 0);
    EXPECT_EQ(LinkTarget(link), target);
}

INSTANTIATE_TEST_SUITE_P(Sim, LinkReplaced, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ToOurDevice" : "ToAnotherFile";
                         });

// ---------------------------------------------------------------------------
// The hang-up

TEST(HangUp, ClosesTheDeviceAndEndsTheSimulator)
{
    TempDir dir;
    const std::string link = dir / "tty";
    Sim sim(link, {"-x", "GH"});
    ASSERT_TRUE(sim.Ready());
    Port port(link);
    ASSERT_TRUE(port.Open());
    ASSERT_TRUE(port.Send("GT"));
    EXPECT_EQ(Join(port.Receive()), "21.4\r\n");
    ASSERT_TRUE(port.Send("GH"));
    EXPECT_EQ(Join(port.Receive()), "");
    EXPECT_TRUE(port.HungUp());
    // No signal: it ends by itself, its link gone with it.
    EXPECT_EQ(sim.Wait().status, 0);
    EXPECT_FALSE(Exists(link));
}

}  // namespace
