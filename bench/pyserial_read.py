#!/usr/bin/python3
"""The exchange of `mirelo -a -j`, written as a user would with pyserial.

Usage: pyserial_read.py DEVICE
Opens DEVICE at 115200 8N1, and for temperature, humidity and pressure writes
the wake byte, discards pending input, writes the command, waits 500 ms and
reads once up to 127 bytes; prints the values as mirelo's JSON object.
"""
import json
import sys
import time

import serial

QUANTITIES = (("temperature", b"GT\n"), ("humidity", b"GH\n"), ("pressure", b"GP\n"))


def measure(port, command):
    port.write(b"\n")
    port.reset_input_buffer()
    port.write(command)
    time.sleep(0.5)
    answer = port.read(127)
    try:
        return float(answer.split()[0])
    except (IndexError, ValueError):
        return None


def main():
    # timeout=0: a read returns at once with whatever has arrived, as mirelo's does.
    with serial.Serial(sys.argv[1], 115200, timeout=0) as port:
        values = {key: measure(port, command) for key, command in QUANTITIES}
    members = ", ".join(
        "%s: %s" % (json.dumps(key), "null" if value is None else "%.1f" % value)
        for key, value in values.items())
    sys.stdout.write("{ %s }" % members)


if __name__ == "__main__":
    main()
