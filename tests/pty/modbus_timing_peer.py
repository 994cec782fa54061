#!/usr/bin/python3
"""A Modbus RTU master and slave on two serial ports, breaking the line's timing.

modbus_timing_peer.py MASTER SLAVE RATE: two reads of holding register 0 of
slave 1. The first request pauses 2.1 characters after its fourth byte and its
reply waits 5 characters; the second request goes whole and its reply at once.
Each step is timed from what the slave's port hears, so a slow machine only
adds the time one read takes to wake.
"""
import sys
import time

import serial


def crc(body):
    c = 0xFFFF
    for b in body:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return bytes(body) + bytes([c & 0xFF, c >> 8])


def main():
    master_port, slave_port, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
    char = 10 / rate
    request = crc([1, 3, 0, 0, 0, 1])
    reply = crc([1, 3, 2, 0, 42])
    with serial.Serial(master_port, rate, timeout=5) as master, serial.Serial(slave_port, rate, timeout=5) as slave:
        master.write(request[:4])
        assert len(slave.read(4)) == 4
        time.sleep(2.1 * char)
        master.write(request[4:])
        assert len(slave.read(4)) == 4
        time.sleep(5 * char)
        slave.write(reply)
        assert len(master.read(len(reply))) == len(reply)
        time.sleep(5 * char)
        master.write(request)
        assert len(slave.read(len(request))) == len(request)
        slave.write(reply)
        assert len(master.read(len(reply))) == len(reply)
    print("done", flush=True)


if __name__ == "__main__":
    main()
