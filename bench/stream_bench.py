#!/usr/bin/python3
"""Round trips of a network serial program through the hub's stream listeners.

pyserial sends `&001HELLO` to remote 1 (a station of ours at the same rate) and reads
its echo, over `rfc2217://` and, side by side, over the raw `--tcp` listener
(`socket://`), alternating run by run so that both meet the machine in the same state.
Each run's figure is the median of its round trips; the result is the median of the
runs, as a ratio to the wire time (the two lines' characters at the rate).

Run from the project root after building:
  taskset -c 0,1 bench/stream_bench.py [--rate 57600] [--rounds 200] [--runs 3]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_link import Link, read_while  # noqa: E402

COMMAND = b"&001HELLO\r"
REPLY = b"Echo from remote_PC_1\r"


def wait_for(stream_fd, pattern, limit=20.0):
    """What a process printed up to the first match of `pattern` (bytes regex)."""
    return read_while(stream_fd, lambda buf: not re.search(pattern, buf), pattern, limit)


def round_trips(serial, url, rate, rounds):
    port = serial.serial_for_url(url, baudrate=rate, timeout=5)
    try:
        times = []
        for _ in range(rounds):
            t0 = time.monotonic()
            port.write(COMMAND)
            got = port.read_until(b"\r")
            times.append(time.monotonic() - t0)
            if got != REPLY:
                raise RuntimeError("%s: bad reply %r in round %d" % (url, got, len(times)))
        return statistics.median(times)
    finally:
        port.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--rate", type=int, default=57600)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    try:
        import serial
    except ImportError:
        sys.exit("pyserial is missing (python3-serial; scripts/setup installs it)")
    link = Link(a.build, "streambench")
    try:
        hub = subprocess.Popen([os.path.join(a.build, "src", "tools", "rs485bus"), "serve", "streambench",
                                "--tcp", "0", "--tcp-rate", str(a.rate), "--rfc2217", "0"],
                               env=link.env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        link.procs.append(hub)
        said = wait_for(hub.stderr.fileno(), rb"serving")
        tcp = int(re.search(rb"tcp stations at 127\.0\.0\.1:(\d+)", said).group(1))
        rfc = int(re.search(rb"rfc2217 stations at 127\.0\.0\.1:(\d+)", said).group(1))
        link.remote(1, a.rate)
        wire = (len(COMMAND) + len(REPLY)) * 10 / a.rate
        figures = {"tcp": [], "rfc2217": []}
        for _ in range(a.runs):
            figures["tcp"].append(round_trips(serial, "socket://127.0.0.1:%d" % tcp, a.rate, a.rounds))
            figures["rfc2217"].append(round_trips(serial, "rfc2217://127.0.0.1:%d" % rfc, a.rate, a.rounds))
        tcp_median = statistics.median(figures["tcp"])
        rfc_median = statistics.median(figures["rfc2217"])
        for name, runs in figures.items():
            print("%-8s at %d bit/s: medians of %d runs of %d round trips: %s ms; median %.3f ms, %.3f x wire"
                  % (name, a.rate, a.runs, a.rounds, ", ".join("%.3f" % (t * 1e3) for t in runs),
                     statistics.median(runs) * 1e3, statistics.median(runs) / wire))
        print("wire %.3f ms; rfc2217 / tcp = %.3f (target <= 1.1)" % (wire * 1e3, rfc_median / tcp_median))
    finally:
        link.close()


if __name__ == "__main__":
    main()
