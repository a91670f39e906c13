// exchange.cpp - one exchange with the sensor unit, and keeping answers apart.
#include "exchange.h"

#include "utils.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char KWakeByte = '\n';
const useconds_t KAnswerWait = 500000;
// How late an answer may end, counted from its command. Until then an answer
// that has not ended by the read is let run out; past it, what the unit sends
// can no longer be told from the answer to the command that follows.
const int64_t KAnswerEndMs = 1000;
// An answer without a line end counts as over once the line has been quiet this
// long: longer than a pause a unit makes in the middle of one answer.
const int64_t KQuietMs = 250;
// A run that had to wait for the device may follow a run killed mid-exchange
// (SIGKILL, a crash), whose answer is still on its way: the line must have been
// quiet this long, as long as a unit that answers in time takes, before the
// first command goes out. Nothing that keeps coming holds the run up longer
// than KAnswerEndMs.
const int64_t KSettleMs = 500;

// The exchange whose answer is still to come or still arriving, for the stop
// signal handler: the descriptor (-1 when none), whether part of the answer has
// been read, and when the answer must have ended. gInFlightEnd is written only
// while gInFlightFd is -1, and read only while it is not.
volatile sig_atomic_t gInFlightFd = -1;
volatile sig_atomic_t gInFlightBegun = 0;
int64_t gInFlightEnd = 0;

void BeginInFlight(int fd, int64_t end)
{
    gInFlightEnd = end;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gInFlightBegun = 0;
    gInFlightFd = fd;
}

void EndInFlight()
{
    gInFlightFd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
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

bool HasLineEnd(const char* bytes, int count)
{
    const size_t size = static_cast<size_t>(count);
    return memchr(bytes, '\n', size) != nullptr || memchr(bytes, '\r', size) != nullptr;
}

// Reads and throws away what arrives on fd until the deadline, until a line end
// when atLineEnd, or until the line has been quiet for quietMs after a byte
// (quietFrom is the moment that counts as the last byte so far, or -1 when the
// quiet only counts once a byte has come). The next exchange's flush reaches
// only bytes that are there before its command, and a run waiting for the
// device starts as soon as this one lets go: an answer still on its way would
// be read as one of theirs. Only poll, read and clock_gettime, so that the stop
// signal handler can use it too. Returns the number of bytes thrown away.
int LetRunOut(int fd, int64_t deadline, int64_t quietMs, int64_t quietFrom, bool atLineEnd)
{
    int64_t lastByte = quietFrom;
    int discarded = 0;
    for (;;) {
        const int64_t now = MonotonicMs();
        int64_t until = deadline;
        if (lastByte >= 0 && lastByte + quietMs < until) {
            until = lastByte + quietMs;
        }
        if (now >= until) {
            break;
        }
        struct pollfd line = {fd, POLLIN, 0};
        const int ready = poll(&line, 1, static_cast<int>(until - now));
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        char bytes[KMaxAnswer];
        const ssize_t count = read(fd, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Ready but nothing to read, or a failed read: the line has hung up, and
        // nothing more will come.
        if (count <= 0) {
            break;
        }
        discarded += static_cast<int>(count);
        if (atLineEnd && HasLineEnd(bytes, static_cast<int>(count))) {
            break;
        }
        lastByte = MonotonicMs();
    }
    return discarded;
}

// The rest of the answer to the command in flight, until its line end, a quiet
// gap once it has begun, or the moment it must have ended.
int LetAnswerRunOut(int fd, bool begun)
{
    return LetRunOut(fd, gInFlightEnd, KQuietMs, begun ? MonotonicMs() : -1, true);
}

}  // namespace

void LetAnswerInFlightRunOut()
{
    const int fd = gInFlightFd;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (fd >= 0) {
        LetAnswerRunOut(fd, gInFlightBegun != 0);
    }
}

void LetLineFallQuiet(CSerial& port)
{
    if (port.IsOpened()) {
        const int64_t now = MonotonicMs();
        LetRunOut(port.mFd, now + KAnswerEndMs, KSettleMs, now, false);
    }
}

bool ReadValue(const char* answer, float* value)
{
    char* end = nullptr;
    const double number = strtod(answer, &end);
    // Garbage is a missing value, never a reading of 0.0.
    if (end == answer) {
        *value = NAN;
        return false;
    }
    *value = ToSingle(number);
    return true;
}

// Every answer that is not known to be whole is let run out before the exchange
// ends: one without its line end yet, none at all, and one that does not begin
// with a number, since a line end alone ("OK", an empty line, an answer to the
// wake byte) does not say that the unit has said all it will.
float Measure(CSerial& port, const char* command, TellFunction tell)
{
    port.Write(&KWakeByte, 1);
    // Whatever arrived before this command must not be taken for its answer.
    port.Flush();
    BeginInFlight(port.mFd, MonotonicMs() + KAnswerEndMs);
    if (port.Write(command, static_cast<int32_t>(strlen(command))) < 0) {
        EndInFlight();
        tell("ERROR: Write");
        return NAN;
    }
    usleep(KAnswerWait);

    char answer[KMaxAnswer + 1];
    memset(answer, 0, sizeof answer);
    const int count = port.Read(answer, KMaxAnswer);
    if (count < 0) {
        EndInFlight();
        tell("ERROR: Read");
        return NAN;
    }
    if (count == 0) {
        tell("ERROR: No response.");
    }
    bool late = false;
    if (count == 0 || !HasLineEnd(answer, count)) {
        gInFlightBegun = count > 0 ? 1 : 0;
        const int discarded = LetAnswerRunOut(port.mFd, count > 0);
        // With the reply buffer full the rest may simply have waited behind it;
        // with room left, every byte discarded came after the window.
        late = discarded > 0 && count < KMaxAnswer;
    }
    float value = NAN;
    // Part of an answer is no reading: "21." of "21.4" would pass for 21.0.
    if (count > 0 && !late) {
        answer[count] = '\0';
        if (!ReadValue(answer, &value)) {
            tell("ERROR: Invalid response.");
            gInFlightBegun = 0;
            late = LetAnswerRunOut(port.mFd, false) > 0;
        }
    }
    EndInFlight();
    if (late) {
        tell("ERROR: Late response.");
    }
    return late ? NAN : value;
}
