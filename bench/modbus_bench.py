#!/usr/bin/python3
"""Benchmark of the monitor's Modbus analysis on a line as busy as Modbus RTU allows.

A scripted master and slave (build/bench/modbus_driver) join a private bus as two
stations and stamp every character at its exact place on the line: a read of
--registers holding registers and its reply, back to back, each reply the gap after
its request's last stop bit and the next request the gap after the reply's, for
--seconds. The gap is t3.5 ("rtu": 3.5 characters, fixed at 1.75 ms above 19200
bit/s) or 3.5 characters at every rate ("chars", denser than RTU allows above 19200).
`rs485bus monitor --frame modbus --json --stats=10` watches; for each run:

  busy       the line's share busy with characters, from the driver's schedule, and
             that share of the most the gap allows (100% unless the driver fell behind)
  frames     the driver's; the monitor must show every request and reply, no more
  CPU        the monitor's utime + stime from /proc/PID/stat over the driver's run,
             % of a core
             (and from /proc/PID/task/*/schedstat, which misses no short wake-up)
  reply      the monitor's reply time minus the driver's delay, in character times:
             median, p99 and the largest either way

Run from the project root after building: bench/modbus_bench.py [--build DIR]
For the figures, on 2 cores: taskset -c 0,1 bench/modbus_bench.py
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_bench import Link, cpu_seconds, percentile  # noqa: E402

BUS = "bench"
T35_FIXED_ABOVE = 19200  # bit/s; where RTU's t3.5 stops scaling with the rate


def stat_seconds(pid):
    """utime + stime of the process, all its threads, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(link, argv, out, ready):
    p = subprocess.Popen(argv, env=link.env, stdout=out, stderr=subprocess.PIPE)
    link.procs.append(p)
    while True:
        line = p.stderr.readline()
        if not line:
            sys.exit("%s ended: %s" % (argv[1], p.stderr.read().decode(errors="replace")))
        if ready in line:
            return p


def run(build, rate, registers, gap, seconds):
    tool = os.path.abspath(os.path.join(build, "src", "tools", "rs485bus"))
    driver = os.path.abspath(os.path.join(build, "bench", "modbus_driver"))
    char_ns = 10 * 1e9 / rate
    args = [driver, BUS, str(rate), str(max(1, round(seconds))), str(registers)]
    if gap == "chars":
        args.append(str(int(3.5 * char_ns)))
    link = Link(build, BUS)
    try:
        start(link, [tool, "serve", BUS], subprocess.DEVNULL, b"serving")
        out_path = os.path.join(link.work, "monitor.json")
        with open(out_path, "wb") as out:
            mon = start(link, [tool, "monitor", "--frame", "modbus", "--json", "--stats=10", BUS], out, b"monitoring")
            stat0, sched0, began = stat_seconds(mon.pid), cpu_seconds([mon.pid]), time.monotonic()
            done = subprocess.run(args, env=link.env, stdout=subprocess.PIPE, check=True)
            stat, sched = stat_seconds(mon.pid) - stat0, cpu_seconds([mon.pid]) - sched0
            elapsed = time.monotonic() - began
            mon.send_signal(signal.SIGINT)
            mon.wait(timeout=30)
        sent = json.loads(done.stdout)
        lines = [json.loads(line) for line in open(out_path)]
    finally:
        link.close()
    requests = [o for o in lines if o["kind"] == "request"]
    replies = [o for o in lines if o["kind"] == "reply"]
    totals = [o for o in lines if o["kind"] == "totals"][-1]
    chars = sent["bytes"] / sent["exchanges"]
    allowed = sent["exchanges"] * (chars * sent["char_ns"] + sent["delay_ns"] + sent["gap_ns"]) / sent["span_ns"]
    off = [(o["reply_ms"] * 1e6 - sent["delay_ns"]) / sent["char_ns"] for o in replies]
    shown = "all" if len(requests) == len(replies) == sent["exchanges"] and totals["frames"] == sent["frames"] else \
        "MISSED: %d requests, %d replies, %d frames" % (len(requests), len(replies), totals["frames"])
    print("| %d | %d | %s | %.2f%% (%.1f%% of allowed) | %d, %s shown | %.2f%% (%.2f%%) | %.4f / %.4f / %.4f |" %
          (rate, registers, "t3.5 %.3f ms" % (sent["gap_ns"] / 1e6) if gap == "rtu" else "3.5 chars",
           100 * sent["busy_ns"] / sent["span_ns"], 100 * allowed, sent["frames"], shown, 100 * stat / elapsed,
           100 * sched / elapsed, statistics.median(off), percentile(off, 0.99), max(off, key=abs)), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rates", type=int, nargs="+", default=[9600, 19200, 115200])
    ap.add_argument("--registers", type=int, nargs="+", default=[2, 125], help="registers each request reads")
    ap.add_argument("--gaps", nargs="+", default=["rtu", "chars"], choices=["rtu", "chars"])
    args = ap.parse_args()
    print("| bit/s | registers | gap | line busy | frames | monitor CPU, stat (schedstat) |"
          " reply time − delay, characters: median / p99 / max |")
    print("|---|---|---|---|---|---|---|")
    for rate in args.rates:
        # Up to 19200 bit/s t3.5 is 3.5 characters: one run serves both.
        gaps = args.gaps if rate > T35_FIXED_ABOVE else args.gaps[:1]
        for registers in args.registers:
            for gap in gaps:
                run(args.build, rate, registers, gap, args.seconds)


if __name__ == "__main__":
    main()
