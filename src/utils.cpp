// utils.cpp - small general routines: path names, a millisecond tick and date texts.
#include "utils.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

const char* const KStrMonth[12] = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC",
};

const char* FileNameOnly(const char* path)
{
    size_t n = strlen(path);
    // Stopping above index 0 keeps a leading separator, so "/prog" and "/" stay whole.
    for (size_t i = n; i > 1; --i) {
        char c = path[i - 1];
        if (c == '/' || c == '\\') {
            return path + i;
        }
    }
    return path;
}

uint32_t GetTick()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Unsigned throughout: the product passes 2^32 within weeks of the epoch, and
    // dropping the high bits is the wrap the tick is meant to have.
    uint32_t seconds = static_cast<uint32_t>(tv.tv_sec);
    uint32_t millis = static_cast<uint32_t>(tv.tv_usec / 1000);
    return seconds * 1000U + millis;
}

uint32_t TickElapsed(uint32_t earlier)
{
    // Modular subtraction already gives the right count across a wrap; no adjustment.
    return GetTick() - earlier;
}

int GenDateString(char* buffer, long time, int size, int withYear)
{
    // A negative size would turn into an enormous size_t for snprintf.
    size_t room = size > 0 ? static_cast<size_t>(size) : 0;

    time_t t = static_cast<time_t>(time);
    const struct tm* tm = localtime(&t);
    if (tm == nullptr) {
        if (room > 0) {
            buffer[0] = '\0';
        }
        return -1;
    }

    if (withYear) {
        return snprintf(buffer, room, "%s-%02d-%04d %02d:%02d", KStrMonth[tm->tm_mon],
                        tm->tm_mday, tm->tm_year + 1900, tm->tm_hour, tm->tm_min);
    }
    return snprintf(buffer, room, "%s-%02d %02d:%02d", KStrMonth[tm->tm_mon],
                    tm->tm_mday, tm->tm_hour, tm->tm_min);
}

int64_t MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
