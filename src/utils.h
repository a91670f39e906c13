// utils.h - small general routines: path names, a millisecond tick and date texts.
#ifndef MIRELO_UTILS_H
#define MIRELO_UTILS_H

#include <cstdint>

// The last component of path: a pointer into the same text, just after its last
// '/' or '\\'. The first character never counts as a separator, so "/prog" comes
// back whole; a path that ends in a separator gives the empty text at its end.
const char* FileNameOnly(const char* path);

// Milliseconds from the wall clock, kept to 32 bits: wraps after 2^32 - 1.
uint32_t GetTick();

// Milliseconds since an earlier GetTick, correct across one wrap of the tick.
uint32_t TickElapsed(uint32_t earlier);

// Milliseconds from a clock that never jumps (CLOCK_MONOTONIC), for waits that
// a change of the wall clock must neither stretch nor cut short.
int64_t MonotonicMs();

// "MMM-DD-YYYY HH:MM" (withYear non-zero) or "MMM-DD HH:MM" in local time, cut to
// fit size bytes with the terminator. Returns the length of the whole text, as
// snprintf counts it, or -1 when the time cannot be broken down (buffer then empty).
int GenDateString(char* buffer, long time, int size, int withYear);

extern const char* const KStrMonth[12];

#endif
