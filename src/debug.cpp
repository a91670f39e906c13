// debug.cpp - tagged trace lines on standard output.
#include "debug.h"

#include <cstdarg>
#include <cstdio>

// Nothing to set up or tear down yet; callers keep the calls so that a trace sink
// needing either can be added during bring-up without touching them.
void DebugInit()
{
}

void DebugExit()
{
}

void DebugPrintf(const char* format, ...)
{
    fputs("[DEBUG]", stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fputc('\n', stdout);
}

void DebugHex2String(const void* bytes, int count)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    fputs("[DEBUG]", stdout);
    for (int i = 0; i < count; ++i) {
        printf("%02X ", p[i]);
    }
    fputc('\n', stdout);
}
