#!/usr/bin/env python3
"""Benchmarks of rs485bus timeline on large inputs: time, peak memory, SVG size.

  senders  logs of N lines, each from a different sender (N = 10k, 20k, 40k, 80k):
           the time should grow with N, not with N squared
  capture  a pcap of empty records (default 100 MB): memory should follow what is
           drawn, not the input

Run from the project root after building: bench/timeline_bench.py [which ...]
[--build DIR] [--capture-mb MB]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time


def run(build, path, svg):
    tool = os.path.join(build, "src", "tools", "rs485bus")
    began = time.monotonic()
    proc = subprocess.Popen([tool, "timeline", path, "-o", svg], stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - began
    err = proc.stderr.read().decode(errors="replace").strip()
    proc.stderr.close()
    if status != 0:
        sys.exit(f"timeline {path}: status {status}: {err}")
    return took, usage.ru_maxrss, os.path.getsize(svg)


def senders(build, work):
    print("lines    seconds  peak MiB  SVG KiB")
    for n in (10_000, 20_000, 40_000, 80_000):
        path = os.path.join(work, f"senders{n}.log")
        with open(path, "w") as f:
            f.write("# rs485bus bench monitor of bus 'bench', started now, framing line, text\n")
            for i in range(n):
                t = i * 2_000  # microseconds
                stamp = f"{t // 3_600_000_000:02}:{t // 60_000_000 % 60:02}:{t // 1_000_000 % 60:02}.{t % 1_000_000:06}"
                f.write(f"{stamp} +0.002000 pid {i} COM1 rate 9600 8N1: hello\\r\n")
        took, rss, size = run(build, path, path + ".svg")
        print(f"{n:6}  {took:8.2f}  {rss / 1024:8.1f}  {size / 1024:7.0f}")


def capture(build, work, megabytes):
    path = os.path.join(work, "empty.pcap")
    record = 16 + 12
    count = megabytes * 1_000_000 // record
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 250))
        chunk = bytearray()
        for i in range(count):
            chunk += struct.pack("<IIII", i // 1000, i % 1000 * 1_000_000, 12, 12)
            chunk += struct.pack(">IIBBH", i // 1000, i % 1000 * 1000, 2, 0, 0)
            if len(chunk) > 1 << 20:
                f.write(chunk)
                chunk = bytearray()
        f.write(chunk)
    took, rss, size = run(build, path, path + ".svg")
    print(f"capture of {count:,} empty records ({os.path.getsize(path) / 1e6:.0f} MB): "
          f"{took:.2f} s, peak {rss / 1024:.1f} MiB, SVG {size / 1024:.0f} KiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("which", nargs="*", help="senders, capture (default both)")
    parser.add_argument("--build", default="build")
    parser.add_argument("--capture-mb", type=int, default=100)
    args = parser.parse_args()
    args.which = args.which or ["senders", "capture"]
    if set(args.which) - {"senders", "capture"}:
        parser.error("which benchmark? senders or capture")
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable)")
    with tempfile.TemporaryDirectory(prefix="rs485timeline-") as work:
        if "senders" in args.which:
            senders(args.build, work)
        if "capture" in args.which:
            capture(args.build, work, args.capture_mb)


if __name__ == "__main__":
    main()
