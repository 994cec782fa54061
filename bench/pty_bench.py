#!/usr/bin/python3
"""Benchmarks of pty stations (run with Debian's python3, for python3-serial).

  exchange  pyserial on a pty link at 115200 against a remote of ours: the round
            trip beside the same exchange from a master of ours, and what the pty
            station adds per line
  modbus    mbpoll polling a pymodbus slave at 19200: the poll cycle against the
            wire time plus the slave's own turnaround, from the monitor's stamps
  reopen    pyserial opening the link anew for each exchange at 19200 (as a tool
            run once per exchange does), writing &001HI and reading the echo of a
            remote of ours: each cycle, open to echo, against the wire time; the
            median over --runs runs of each run's slowest cycle and its median

Run from the project root after building: bench/pty_bench.py [which ...] [--build DIR]
For the figures, on 2 cores: taskset -c 0,1 bench/pty_bench.py reopen
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_bench import Link, command, percentile, read_until, wire_time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SLAVE = os.path.join(HERE, "..", "tests", "pty", "modbus_slave.py")


def start_links(link, build, names):
    tool = os.path.abspath(os.path.join(build, "src", "tools", "rs485bus"))
    paths = [os.path.join(link.work, n) for n in names]
    p = subprocess.Popen([tool, "pty", "bench"] + paths, env=link.env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    link.procs.append(p)
    out = b""
    while out.count(b"\n") < len(paths):
        out += read_until(p, b"\n")
    time.sleep(0.3)
    return paths, tool


def bench_exchange(build, rounds):
    import serial  # python3-serial
    rate = 115200
    word, reply = "&001HELLO", b"Echo from remote_PC_1\r"
    wire = wire_time(len(word) + 1, len(reply), rate)
    link = Link(build)
    try:
        link.remote(1, rate)
        m = link.start(0, rate)
        read_until(m, b"Command=")
        ours = [command(m, word)[0] for _ in range(rounds)]
        (port,), _ = start_links(link, build, ["port"])
        pty = []
        with serial.Serial(port, rate, timeout=2) as s:
            for _ in range(rounds):
                began = time.monotonic()
                s.write(word.encode() + b"\r")
                got = s.read_until(b"\r")
                pty.append(time.monotonic() - began)
                if got != reply:
                    raise RuntimeError("bad reply %r" % got)
        for name, times in (("master of ours", ours), ("pyserial on a pty", pty)):
            ratios = [t / wire for t in times]
            print("%-18s %d round trips at %d bit/s, wire %.3f ms: median %.4f, p99 %.4f"
                  % (name, rounds, rate, wire * 1e3, statistics.median(ratios), percentile(ratios, 0.99)))
        # Two lines per round trip cross the pty station: the command and the echo.
        added = (statistics.median(pty) - statistics.median(ours)) / 2
        print("added by the pty station: %.0f us per line (median)" % (added * 1e6))
    finally:
        link.close()


def bench_reopen(build, cycles, runs):
    import serial  # python3-serial
    rate = 19200
    word, reply = b"&001HI\r", b"Echo from remote_PC_1\r"
    wire = wire_time(len(word), len(reply), rate)
    slowest, medians = [], []
    for run in range(runs):
        link = Link(build)
        try:
            link.remote(1, rate)
            (port,), _ = start_links(link, build, ["port"])
            times = []
            for _ in range(cycles):
                began = time.monotonic()
                with serial.Serial(port, rate, timeout=2) as s:
                    s.write(word)
                    got = s.read_until(b"\r")
                times.append(time.monotonic() - began)
                if got != reply:
                    raise RuntimeError("bad reply %r" % got)
        finally:
            link.close()
        slowest.append(max(times))
        medians.append(statistics.median(times))
        print("run %d: %d cycles of open, write and echo at %d bit/s, wire %.2f ms: median %.2f ms, "
              "slowest %.2f ms (wire + %.2f ms)" % (run + 1, cycles, rate, wire * 1e3, medians[-1] * 1e3,
                                                   slowest[-1] * 1e3, (slowest[-1] - wire) * 1e3))
    print("median of %d runs: cycle median %.2f ms, slowest cycle %.2f ms = wire + %.2f ms (target: wire + 2 ms)"
          % (runs, statistics.median(medians) * 1e3, statistics.median(slowest) * 1e3,
             (statistics.median(slowest) - wire) * 1e3))


def clock_seconds(stamp):
    h, m, s = stamp.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def bench_modbus(build, seconds):
    rate, poll_ms = 19200, 20
    link = Link(build)
    try:
        (master, slave), tool = start_links(link, build, ["master", "slave"])
        log = os.path.join(link.work, "monitor.log")
        mon = subprocess.Popen([tool, "monitor", "-x", "--log", log, "bench"], env=link.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        link.procs.append(mon)
        s = subprocess.Popen(["/usr/bin/python3", SLAVE, "--keep-step", slave, str(rate), "1", "1", "2", "3"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        link.procs.append(s)
        read_until(s, b"slave 1")
        time.sleep(1)
        poller = subprocess.Popen(["mbpoll", "-m", "rtu", "-b", str(rate), "-P", "none", "-a", "1", "-r", "1",
                                   "-c", "3", "-l", str(poll_ms), master],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        poller.terminate()
        poller.wait()
        time.sleep(0.3)
        mon.terminate()
        mon.wait()
        frames = []
        with open(log) as f:
            for line in f:
                if line.startswith("#") or ": " not in line:
                    continue
                fields = line.split()
                sender = fields[3]
                nbytes = line.split(": ", 1)[1].split("|")[0].split()
                frames.append((clock_seconds(fields[0]), os.path.basename(sender), len(nbytes)))
        char = 10 / rate
        cycles, turnarounds, periods = [], [], []
        for i in range(len(frames) - 2):
            (t0, who0, n0), (t1, who1, n1), (t2, who2, _) = frames[i:i + 3]
            if who0 == "master" and who1 == "slave" and who2 == "master":
                turnarounds.append(t1 - (t0 + n0 * char))
                cycles.append(t1 + n1 * char - t0)
                periods.append(t2 - t0)
        wire = (8 + 11) * char
        turn = statistics.median(turnarounds)
        # mbpoll waits its poll rate after each reply: what is left of the period is its cycle.
        cycle = statistics.median(periods) - poll_ms / 1000
        print("mbpoll at %d bit/s, %d polls: wire %.2f ms, slave turnaround %.2f ms (median), "
              "on the line %.2f ms; mbpoll's cycle %.2f ms, %.3f x (wire + turnaround)"
              % (rate, len(cycles), wire * 1e3, turn * 1e3, statistics.median(cycles) * 1e3, cycle * 1e3,
                 cycle / (wire + turn)))
    finally:
        link.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("which", nargs="*", default=["exchange", "modbus", "reopen"])
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    benchmarks = {"exchange": lambda: bench_exchange(a.build, a.rounds),
                  "modbus": lambda: bench_modbus(a.build, a.seconds),
                  "reopen": lambda: bench_reopen(a.build, a.cycles, a.runs)}
    unknown = [w for w in a.which if w not in benchmarks]
    if unknown:
        sys.exit("unknown benchmark: " + ", ".join(unknown))
    for w in a.which:
        benchmarks[w]()


if __name__ == "__main__":
    main()
