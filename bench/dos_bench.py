#!/usr/bin/env python3
"""How long RS485.COM's 60001-read time-out lasts in DOSBox at a few cycle settings.

A DOS master on COM1 (DOSBox's `dummy` port: the transmitter works, nothing ever
answers) sends COUNT commands, each of which times out. The run is timed with and
without them; the difference over COUNT is one command's send and time-out. On the
PC the program was written for, the time-out is 60 ms.

Run from the project root after building: bench/dos_bench.py [--cycles 10000,30000] [--build DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RATE = 115200
WORD = "&005X"


def run(dosbox, com, cycles, commands):
    work = tempfile.mkdtemp(prefix="rs485dos-")
    try:
        drive = os.path.join(work, "c")
        os.makedirs(drive)
        shutil.copy(com, os.path.join(drive, "RS485.COM"))
        with open(os.path.join(drive, "ADDR.DAT"), "w") as f:
            f.write("0 1 %d\r\n" % RATE)
        with open(os.path.join(drive, "IN.TXT"), "w") as f:
            f.write("".join(WORD + "\r\n" for _ in range(commands)))
        conf = os.path.join(work, "dosbox.conf")
        with open(conf, "w") as f:
            f.write("[sdl]\noutput=surface\n[cpu]\ncore=normal\ncycles=fixed %d\n"
                    "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
                    "[serial]\nserial1=dummy\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
                    "[autoexec]\nMOUNT C %s\nC:\nRS485 < IN.TXT > OUT.TXT\nEXIT\n" % (cycles, drive))
        env = dict(os.environ, HOME=work, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        env.pop("DISPLAY", None)
        t0 = time.monotonic()
        subprocess.run([dosbox, "-conf", conf, "-exit"], cwd=work, env=env, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        elapsed = time.monotonic() - t0
        with open(os.path.join(drive, "OUT.TXT"), "rb") as f:
            out = f.read()
        if out.count(b"Timeout") != commands:
            raise RuntimeError("expected %d time-outs at cycles %d, got %r" % (commands, cycles, out[-300:]))
        return elapsed
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--cycles", default="10000,20000,30000,40000")
    ap.add_argument("--count", type=int, default=20, help="commands per run")
    ap.add_argument("--runs", type=int, default=3, help="runs of each kind; medians are reported")
    a = ap.parse_args()
    dosbox = shutil.which("dosbox")
    if not dosbox:
        sys.exit("dosbox is not installed (apt-get install dosbox)")
    com = os.path.join(a.build, "src", "dos", "RS485.COM")
    if not os.path.exists(com):
        sys.exit("no %s: build with the DOS target" % com)
    send = len(WORD + "\r") * 10 / RATE
    for cycles in (int(c) for c in a.cycles.split(",")):
        empty = statistics.median(run(dosbox, com, cycles, 0) for _ in range(a.runs))
        full = statistics.median(run(dosbox, com, cycles, a.count) for _ in range(a.runs))
        timeout = ((full - empty) / a.count - send) * 1e3
        print("cycles=fixed %6d: time-out %.1f ms (%d runs of %d commands; target 60 ms +- 10%%)"
              % (cycles, timeout, a.runs, a.count))


if __name__ == "__main__":
    main()
