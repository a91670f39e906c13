// Link-time seams (-Wl,--wrap) over the terminal calls of the serial module.
//
// A pseudo-terminal forces 8 data bits without parity and has no modem lines, so
// the tests watch the records the port applies on their way to the platform, and
// play a modem line word for a chosen descriptor. Every other call goes through.
#ifndef MIRELO_TESTS_LINE_SEAM_H
#define MIRELO_TESTS_LINE_SEAM_H

struct AppliedLine {
    int fd = -1;                // -1 when nothing was applied since the last Forget
    unsigned int inputFlags = 0;
    unsigned int controlFlags = 0;  // speed bits included
    bool arbitraryRate = false;     // applied through the termios2 request
    unsigned int rate = 0;          // with arbitraryRate
};

AppliedLine LastAppliedLine();
void ForgetAppliedLines();
void RecordAppliedLine(const AppliedLine& line);

// Serves TIOCMGET and TIOCMSET on fd from a word held here; with readable false,
// TIOCMGET fails as it does on a device without modem lines.
void FakeModemLines(int fd, int word, bool readable);
void StopFakingModemLines();
int FakedModemWord();
int FakedModemWrites();

// Sets fd's input rate apart from its output rate, exactly (BOTHER), keeping
// every other setting: a line as some other program may leave it. 0, or -1.
int SetInputRateApart(int fd, unsigned int input);
// fd's output and input rates in bits per second; false when they cannot be read.
bool GetSplitRates(int fd, unsigned int* output, unsigned int* input);

#endif
