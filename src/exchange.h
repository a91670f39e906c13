// exchange.h - one exchange with the sensor unit, and keeping answers apart.
//
// An exchange is the wake byte, a flush, the command, the 500 ms wait and one
// read. The protocol carries no tag, so an answer that has not ended by the read
// is let run out before anything else is sent: none of it may pass for the
// answer to a later command, of this run or of the next one on the device.
#ifndef MIRELO_EXCHANGE_H
#define MIRELO_EXCHANGE_H

#include "serial.h"

// The most of an answer that one read takes.
constexpr int KMaxAnswer = 127;

// Where the exchange's messages go ("ERROR: No response." and the like).
using TellFunction = void (*)(const char* message);

// Asks the unit on port for one value with command ("GT\n", "GH\n" or "GP\n").
// Not-a-number when no value can be had: no answer, a failed write or read, an
// answer that came late or in part, or one that does not begin with a number.
float Measure(CSerial& port, const char* command, TellFunction tell);

// After an Open that had to wait for another holder of the device: reads and
// throws away what arrives until the line has been quiet for 500 ms (1 s at
// most), so that an answer to a run killed mid-exchange is not taken for this
// run's first.
void LetLineFallQuiet(CSerial& port);

// For the stop signal handler, and safe in one: lets the answer to a command in
// flight run out as the exchange would have, at most until 1 s after the
// command, so that the next run on the device does not read it as its own.
void LetAnswerInFlightRunOut();

// The value an answer begins with, narrowed to single precision (infinite
// beyond its range). False, and value not-a-number, when it begins with none.
bool ReadValue(const char* answer, float* value);

#endif
