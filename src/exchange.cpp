// exchange.cpp - one exchange with the sensor unit, and keeping answers apart.
#include "exchange.h"

#include "utils.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char KWakeByte = '\n';
const useconds_t KAnswerWait = 500000;
// The rest of an answer that missed its window gets one more window to arrive
// before the exchange ends.
const int64_t KLateWindowMs = 500;
// An answer without a line end counts as over once the line has been quiet this
// long: longer than a pause a unit makes in the middle of one answer.
const int64_t KQuietMs = 250;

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

// Reads and throws away the rest of an answer that has not ended yet: until its
// line end, until the line has been quiet for KQuietMs after a byte (an answer
// that had begun counts its last byte as just read), or KLateWindowMs at most.
// The next exchange's flush only reaches bytes that are there before its command
// goes out; an answer still on its way would be read as the next quantity's.
// The close at exit discards only what is there by then, and a run waiting for
// the device starts at once. Returns the number of bytes thrown away.
int DiscardRestOfAnswer(CSerial& port, bool begun)
{
    const int64_t start = MonotonicMs();
    const int64_t end = start + KLateWindowMs;
    int64_t lastByte = begun ? start : -1;
    int discarded = 0;
    for (;;) {
        const int64_t now = MonotonicMs();
        int64_t until = end;
        if (lastByte >= 0 && lastByte + KQuietMs < until) {
            until = lastByte + KQuietMs;
        }
        if (now >= until) {
            break;
        }
        struct pollfd line = {port.mFd, POLLIN, 0};
        const int ready = poll(&line, 1, static_cast<int>(until - now));
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        char bytes[KMaxAnswer];
        const int count = port.Read(bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Ready but nothing to read, or a failed read: the line has hung up, and
        // nothing more will come.
        if (count <= 0) {
            break;
        }
        discarded += count;
        if (HasLineEnd(bytes, count)) {
            break;
        }
        lastByte = MonotonicMs();
    }
    return discarded;
}

}  // namespace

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

// An answer without its line end yet is let run out before the exchange ends,
// so that none of it is taken for the next quantity's answer, nor, after the
// last quantity, for the first answer of a run that waited for the device.
float Measure(CSerial& port, const char* command, TellFunction tell)
{
    port.Write(&KWakeByte, 1);
    // Whatever arrived before this command must not be taken for its answer.
    port.Flush();
    if (port.Write(command, static_cast<int32_t>(strlen(command))) < 0) {
        tell("ERROR: Write");
        return NAN;
    }
    usleep(KAnswerWait);

    char answer[KMaxAnswer + 1];
    memset(answer, 0, sizeof answer);
    const int count = port.Read(answer, KMaxAnswer);
    if (count < 0) {
        tell("ERROR: Read");
        return NAN;
    }
    if (count == 0) {
        tell("ERROR: No response.");
    }
    bool late = false;
    if (count == 0 || !HasLineEnd(answer, count)) {
        const int discarded = DiscardRestOfAnswer(port, count > 0);
        // With the reply buffer full the rest may simply have waited behind it;
        // with room left, every byte discarded came after the window.
        late = discarded > 0 && count < KMaxAnswer;
    }
    if (late) {
        tell("ERROR: Late response.");
    }
    // Part of an answer is no reading: "21." of "21.4" would pass for 21.0.
    if (count == 0 || late) {
        return NAN;
    }
    answer[count] = '\0';
    float value = NAN;
    if (!ReadValue(answer, &value)) {
        tell("ERROR: Invalid response.");
    }
    return value;
}
