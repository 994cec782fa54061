#!/usr/bin/python3
"""A Modbus RTU slave (pymodbus) on a serial port: holding registers from 1 on.

modbus_slave.py [--keep-step] PORT RATE ADDRESS VALUE...

pymodbus 3.0 frames RTU by length alone: once it has heard another slave's reply
on a shared bus, it parses what follows out of step and answers nothing again.
--keep-step drops a partial frame after a silence, as RTU frames by 3.5
character times (made at least 20 ms, which Python's timing keeps).
"""
import logging
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartSerialServer


class SilenceFramer(ModbusRtuFramer):
    """Starts a new frame after a silence."""

    gap = 0.02
    last = 0.0

    def processIncomingPacket(self, data, *args, **kwargs):  # pylint: disable=invalid-name
        now = time.monotonic()
        if now - self.last > self.gap:
            self.resetFrame()
        self.last = now
        super().processIncomingPacket(data, *args, **kwargs)


def main():
    args = sys.argv[1:]
    framer = ModbusRtuFramer
    if args and args[0] == "--keep-step":
        framer = SilenceFramer
        args = args[1:]
    port, rate, address = args[0], int(args[1]), int(args[2])
    SilenceFramer.gap = max(0.02, 3.5 * 10 / rate)
    values = [int(v) for v in args[3:]]
    logging.basicConfig(level=logging.CRITICAL)
    # The block's own addresses are one up from the request's (pymodbus counts from 1).
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(1, values))
    context = ModbusServerContext(slaves={address: store}, single=False)
    print("slave", address, "on", port, flush=True)
    StartSerialServer(context=context, framer=framer, port=port, baudrate=rate,
                      bytesize=8, parity="N", stopbits=1, timeout=0.005)


if __name__ == "__main__":
    main()
