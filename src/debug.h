// debug.h - tagged trace lines on standard output, for bring-up and troubleshooting.
//
// Every call writes its line: nothing here looks at the verbose flag.
#ifndef MIRELO_DEBUG_H
#define MIRELO_DEBUG_H

void DebugInit();
void DebugExit();

// "[DEBUG]" followed by the formatted text and a line feed.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "[DEBUG]" followed by "%02X " for each of count bytes and a line feed.
void DebugHex2String(const void* bytes, int count);

#endif
