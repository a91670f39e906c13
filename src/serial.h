// serial.h - CSerial, the program's way to a serial device.
//
// Opens a terminal device, puts the line into raw mode at a rate and framing taken
// from a short settings string such as "115200 N81", moves bytes without waiting,
// drives and reads the modem control lines, and on Close puts back the terminal
// settings the device had before Open changed them.
#ifndef MIRELO_SERIAL_H
#define MIRELO_SERIAL_H

#include <cstdint>

class CSerial {
public:
    CSerial() noexcept;
    ~CSerial();  // closes the port, which puts the earlier settings back
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    // Opens portName and applies the rate and framing found in settings.
    // 0 on success; -1 on failure, with a constant reason in mErrorMessage:
    // "Error: Already Open", "Error: Port Name Too Long", "Error: Open Port",
    // "Error: Not a Terminal", "Error: Port Busy". The port is locked (flock) for
    // as long as it is open; while another open of the device holds the lock (a
    // second run, a terminal program, or another CSerial), Open waits up to 5
    // seconds, then fails with "Error: Port Busy" without touching the line.
    int Open(const char* portName, const char* settings);

    // True when the last successful Open had to wait for another holder of the lock.
    bool WaitedForLock() const;

    // Discards pending input and output, restores the earlier settings and closes.
    // Does nothing on a closed port, so it may be repeated.
    void Close();
    bool IsOpened() const;

    // One platform call each, never waiting: bytes moved, 0 when nothing has
    // arrived (Read), or -1 on failure or when the port is not open.
    int Read(void* buffer, int32_t count);
    int Write(const void* buffer, int32_t count);
    int Puts(const char* text);  // text without its terminator

    // Discards input that has arrived and not been read; queued output stays.
    void Flush();

    // Start of the first occurrence of pattern in settings, or nullptr.
    static const char* SearchCfg(const char* settings, const char* pattern);

    // Modem control lines. Dtr and Rts: 0, or -1 when not open or when the
    // line word cannot be read or written. Dsr and Cts: 1 when the line is up,
    // 0 when it is down, the port is not open or the word cannot be read.
    int Dtr(bool on);
    int Rts(bool on);
    int Dsr();
    int Cts();

    char mPortName[64];         // path given to the last Open, at most 63 characters
    int32_t mBaudRate;          // rate of the last matched settings row
    const char* mMode;          // framing name of the last matched settings row
    const char* mErrorMessage;  // reason of the last failed Open, or nullptr
    int32_t mFd;                // open descriptor, or -1

private:
    bool mWaitedForLock;
};

// Puts back the earlier settings of every port open now, from the records saved
// by Open, and discards their pending input and output. Uses only calls that are
// safe in a signal handler, for the handler that ends the program on a stop signal.
void RestoreAllSettings();

#endif
