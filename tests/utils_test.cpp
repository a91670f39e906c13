// Tests for utils: path names, the millisecond tick and date texts.
#include "utils.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

// The tick is read through gettimeofday, which the test build wraps at link time
// (--wrap) so that a test can choose the time. Builds with a 64-bit time_t on a
// 32-bit target call __gettimeofday64 instead, and that name is wrapped there.
namespace {
bool gFakeClock = false;
struct timeval gFakeNow = {};
int gClockReads = 0;
}  // namespace

#ifdef __USE_TIME_BITS64
#define MIRELO_CLOCK_WRAP __wrap___gettimeofday64
#define MIRELO_CLOCK_REAL __real___gettimeofday64
#else
#define MIRELO_CLOCK_WRAP __wrap_gettimeofday
#define MIRELO_CLOCK_REAL __real_gettimeofday
#endif

extern "C" int MIRELO_CLOCK_REAL(struct timeval* tv, void* tz);

extern "C" int MIRELO_CLOCK_WRAP(struct timeval* tv, void* tz)
{
    if (!gFakeClock) {
        return MIRELO_CLOCK_REAL(tv, tz);
    }
    ++gClockReads;
    *tv = gFakeNow;
    return 0;
}

namespace {

// ---------------------------------------------------------------------------
// FileNameOnly

struct FileNameCase {
    const char* name;
    const char* path;
    size_t offset;  // where the returned pointer must point into path
};

// Keeps the discovered test names readable and stable instead of a byte dump.
void PrintTo(const FileNameCase& c, std::ostream* os)
{
    *os << '"' << c.path << "\" -> offset " << c.offset;
}

class FileNameOnlyTest : public testing::TestWithParam<FileNameCase> {};

TEST_P(FileNameOnlyTest, PointsJustAfterLastSeparator)
{
    const FileNameCase& c = GetParam();
    const char* result = FileNameOnly(c.path);
    // A pointer into the caller's text, not a copy: compare positions, not contents.
    EXPECT_EQ(static_cast<size_t>(result - c.path), c.offset) << "result \"" << result << "\"";
}

INSTANTIATE_TEST_SUITE_P(Paths, FileNameOnlyTest, testing::Values(
    FileNameCase{"Empty", "", 0},
    FileNameCase{"BareName", "prog", 0},
    FileNameCase{"LeadingSlashIsNoSeparator", "/prog", 0},
    FileNameCase{"RootAlone", "/", 0},
    FileNameCase{"SecondCharacterCounts", "//", 2},
    FileNameCase{"Relative", "./tools/prog", 8},
    FileNameCase{"Absolute", "/usr/local/bin/prog", 15},
    FileNameCase{"TrailingSlashGivesEmptyEnd", "a/", 2},
    FileNameCase{"Backslash", "a\\b", 2},
    FileNameCase{"WindowsStyle", "C:\\tools\\prog.exe", 9},
    FileNameCase{"BackslashThenSlash", "dir\\sub/prog", 8},
    FileNameCase{"SlashThenBackslash", "dir/sub\\prog", 8}),
    [](const testing::TestParamInfo<FileNameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// GetTick and TickElapsed, on a clock the test sets

class TickTest : public testing::Test {
protected:
    void SetUp() override { gClockReads = 0; }
    void TearDown() override { gFakeClock = false; }

    static void SetClock(long seconds, long micros)
    {
        gFakeNow.tv_sec = seconds;
        gFakeNow.tv_usec = micros;
        gFakeClock = true;
    }
};

struct TickCase {
    long seconds;
    long micros;
    uint32_t tick;
};

TEST_F(TickTest, GetTickIsWallClockMillisecondsModulo2To32)
{
    const TickCase cases[] = {
        {0, 0, 0u},
        {1, 999999, 1999u},                   // microseconds truncate, never round up
        {4294967, 295999, 4294967295u},       // last tick before the wrap
        {4294967, 296000, 0u},                // 2^32 ms exactly
        {1767225599, 500000, 1994040844u},    // 1767225599500 ms, far past 2^32
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.micros << " us");
        SetClock(c.seconds, c.micros);
        int readsBefore = gClockReads;
        EXPECT_EQ(GetTick(), c.tick);
        ASSERT_GT(gClockReads, readsBefore) << "GetTick did not go through the wrapped clock";
    }
}

TEST_F(TickTest, ElapsedFromCurrentTickIsZero)
{
    SetClock(1767225599, 123456);
    EXPECT_EQ(TickElapsed(GetTick()), 0u);
}

struct ElapsedCase {
    const char* name;
    long seconds;
    long micros;
    uint32_t earlier;
    uint32_t elapsed;
};

TEST_F(TickTest, ElapsedIsModularDifference)
{
    const ElapsedCase cases[] = {
        {"ordinary", 100, 250000, 100000u, 250u},
        {"earlier is later: current 5, earlier 10", 0, 5000, 10u, 4294967291u},
        {"across the wrap: current 3, earlier 2^32 - 6", 4294967, 299000, 4294967290u, 9u},
        {"earlier just before the wrap, current 0", 4294967, 296000, 4294967295u, 1u},
        {"largest difference", 4294967, 295999, 0u, 4294967295u},
    };
    for (const ElapsedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetClock(c.seconds, c.micros);
        EXPECT_EQ(TickElapsed(c.earlier), c.elapsed);
    }
}

// The waits of the lock and of a late answer must neither stretch nor shrink
// when the wall clock is set (a board without a real-time clock sets it at boot).
TEST_F(TickTest, MonotonicMsFollowsTheClockThatNeverJumps)
{
    SetClock(4294967, 296000);
    const auto monotonicMs = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    };
    const int64_t before = monotonicMs();
    const int64_t ms = MonotonicMs();
    const int64_t after = monotonicMs();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(gClockReads, 0) << "MonotonicMs read the wall clock";
}

// ---------------------------------------------------------------------------
// GenDateString, in UTC so that the texts are fixed

class GenDateStringTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        if (tz != nullptr) {
            savedTz_ = tz;
        }
        ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
        tzset();
    }

    void TearDown() override
    {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> savedTz_;
};

struct DateCase {
    long time;
    int withYear;
    const char* text;
};

TEST_F(GenDateStringTest, FormatsMonthDayYearHourMinute)
{
    const DateCase cases[] = {
        {0, 1, "JAN-01-1970 00:00"},
        {0, 0, "JAN-01 00:00"},
        {1767225599, 0, "DEC-31 23:59"},        // seconds dropped, not rounded into the next year
        {1767225599, 1, "DEC-31-2025 23:59"},
        {1709197507, 1, "FEB-29-2024 09:05"},   // leap day; hour and minute zero-padded
        {-1, 1, "DEC-31-1969 23:59"},           // before the epoch: the long stays signed
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << " withYear " << c.withYear);
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        int n = GenDateString(buffer, c.time, sizeof buffer, c.withYear);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
}

TEST_F(GenDateStringTest, NamesEveryMonth)
{
    const char* const names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    for (int month = 0; month < 12; ++month) {
        SCOPED_TRACE(names[month]);
        struct tm tm = {};
        tm.tm_year = 2025 - 1900;
        tm.tm_mon = month;
        tm.tm_mday = 15;
        tm.tm_hour = 12;
        char buffer[32];
        ASSERT_EQ(GenDateString(buffer, static_cast<long>(timegm(&tm)), sizeof buffer, 1), 17);
        EXPECT_EQ(std::string(buffer), std::string(names[month]) + "-15-2025 12:00");
    }
}

struct CutCase {
    int size;
    int withYear;
    std::string contents;  // the whole 12-byte buffer afterwards, '#' where untouched
    int result;
};

TEST_F(GenDateStringTest, CutsToSizeAndReturnsWholeLength)
{
    const CutCase cases[] = {
        {8, 1, std::string("JAN-01-\0####", 12), 17},
        {1, 1, std::string("\0###########", 12), 17},
        {0, 1, "############", 17},              // nothing written at all
        {-1, 1, "############", 17},             // negative is not a huge size
        {INT_MIN, 0, "############", 12},
        {12, 0, std::string("JAN-01 00:0\0", 12), 12},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " withYear " << c.withYear);
        char buffer[12];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(GenDateString(buffer, 0, c.size, c.withYear), c.result);
        EXPECT_EQ(std::string(buffer, sizeof buffer), c.contents);
    }
}

TEST_F(GenDateStringTest, NullBufferOfSizeZeroOnlyCounts)
{
    EXPECT_EQ(GenDateString(nullptr, 0, 0, 1), 17);
    EXPECT_EQ(GenDateString(nullptr, 0, 0, 0), 12);
}

TEST_F(GenDateStringTest, UnrepresentableTimeGivesEmptyTextAndMinusOne)
{
    if (sizeof(long) * CHAR_BIT <= 32) {
        GTEST_SKIP() << "every 32-bit long is a time localtime can break down";
    }
    const long huge = LONG_MAX;
    time_t t = static_cast<time_t>(huge);
    ASSERT_EQ(localtime(&t), nullptr) << "this platform can break down LONG_MAX seconds";

    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GenDateString(buffer, huge, sizeof buffer, 1), -1);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0#", 2));

    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GenDateString(buffer, huge, 0, 1), -1);
    EXPECT_EQ(buffer[0], '#') << "size 0 must leave the buffer alone";

    EXPECT_EQ(GenDateString(nullptr, huge, 0, 0), -1);
}

}  // namespace
