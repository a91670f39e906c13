// Tests for debug: the exact bytes of each trace line on standard output.
#include "debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// The program makes stdout unbuffered, the test binary does not: flush on both
// sides of the capture so that each line lands inside it.
std::string Captured(const std::function<void()>& write)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    write();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The count is held apart from the bytes so that a case can pass fewer than it holds, none, or a
// negative number.
struct HexCase {
    const char* name;
    std::vector<unsigned char> bytes;
    int count;
    std::string line;
};

TEST(DebugHex2StringTest, WritesTagThenEachByteThenLineFeed)
{
    // Each byte gives two uppercase digits and a space, so 0A FF ends in a space before the line
    // feed. 0x80 guards against sign extension, which would print it as FFFFFF80.
    const HexCase cases[] = {
        {"two bytes", {0x0A, 0xFF}, 2, "[DEBUG]0A FF \n"},
        {"high bit set prints as one byte", {0x00, 0x7F, 0x80, 0x01}, 4, "[DEBUG]00 7F 80 01 \n"},
        {"count shorter than the data", {0x01, 0x02, 0x03}, 2, "[DEBUG]01 02 \n"},
        {"count 0", {0x55}, 0, "[DEBUG]\n"},
        {"count -1", {0x55}, -1, "[DEBUG]\n"},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Captured([&] { DebugHex2String(c.bytes.data(), c.count); }), c.line);
    }
}

TEST(DebugHex2StringTest, NothingIsReadWhenCountIsZero)
{
    // With a null pointer, reading even one byte would most likely crash the test instead of
    // passing unnoticed.
    EXPECT_EQ(Captured([] { DebugHex2String(nullptr, 0); }), "[DEBUG]\n");
}

// The call is stored as a closure because the number and types of the variadic arguments differ
// from case to case.
struct PrintfCase {
    const char* name;
    std::function<void()> call;
    std::string line;
};

TEST(DebugPrintfTest, WritesTagThenFormattedTextThenLineFeed)
{
    // The 0xB case pins zero padding: %02X gives 0B.
    const PrintfCase cases[] = {
        {"one integer", [] { DebugPrintf("n=%d", 5); }, "[DEBUG]n=5\n"},
        {"several arguments", [] { DebugPrintf("%s:%u %02X", "rx", 7u, 0xBu); }, "[DEBUG]rx:7 0B\n"},
        {"no arguments", [] { DebugPrintf("plain"); }, "[DEBUG]plain\n"},
        {"percent sign", [] { DebugPrintf("100%%"); }, "[DEBUG]100%\n"},
        {"empty text", [] { DebugPrintf("%s", ""); }, "[DEBUG]\n"},
    };
    for (const PrintfCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Captured(c.call), c.line);
    }
}

TEST(DebugPrintfTest, EachCallIsItsOwnLine)
{
    // One capture spans all three calls, so their order and separate line feeds are checked
    // together. Count 1 leaves out the literal's terminating zero.
    EXPECT_EQ(Captured([] {
                  DebugPrintf("a");
                  DebugHex2String("\x01", 1);
                  DebugPrintf("b");
              }),
              "[DEBUG]a\n[DEBUG]01 \n[DEBUG]b\n");
}

}  // namespace
