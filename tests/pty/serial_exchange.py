#!/usr/bin/python3
"""Sends a line through a serial port and reads the reply line (pyserial).

serial_exchange.py PORT RATE TEXT [COUNT]: sends TEXT and CR, reads up to a CR,
COUNT times (default 1); prints each reply and how long it took, in seconds.
"""
import sys
import time

import serial


def main():
    port, rate, text = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode() + b"\r"
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    with serial.Serial(port, rate, timeout=2) as s:
        s.reset_input_buffer()
        for _ in range(count):
            began = time.monotonic()
            s.write(text)
            reply = s.read_until(b"\r")
            print(repr(reply), f"{time.monotonic() - began:.6f}", flush=True)


if __name__ == "__main__":
    main()
