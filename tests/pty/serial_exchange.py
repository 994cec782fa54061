#!/usr/bin/python3
"""Sends a line through a serial port and reads the reply line (pyserial).

serial_exchange.py [--reopen] PORT RATE TEXT [COUNT]: sends TEXT and CR, reads up
to a CR, COUNT times (default 1); prints each reply and how long it took from the
write, in seconds. With --reopen, the port is opened anew for each exchange and
never flushed, as a tool run once per exchange opens it.
"""
import sys
import time

import serial


def exchange(s, text):
    began = time.monotonic()
    s.write(text)
    reply = s.read_until(b"\r")
    print(repr(reply), f"{time.monotonic() - began:.6f}", flush=True)


def main():
    args = sys.argv[1:]
    reopen = args[0] == "--reopen"
    if reopen:
        args = args[1:]
    port, rate, text = args[0], int(args[1]), args[2].encode() + b"\r"
    count = int(args[3]) if len(args) > 3 else 1
    if reopen:
        for _ in range(count):
            with serial.Serial(port, rate, timeout=2) as s:
                exchange(s, text)
        return
    with serial.Serial(port, rate, timeout=2) as s:
        s.reset_input_buffer()
        for _ in range(count):
            exchange(s, text)


if __name__ == "__main__":
    main()
