#!/usr/bin/python3
"""Benchmarks of the monitor's Modbus analysis (run with Debian's python3, for python3-serial).

  cpu         a master and a slave of pyserial on two pty links at 115200 keep the
              line busy (a read of --registers registers, 125 and 2, and its reply, each sent
              the moment the other is heard) for --seconds; the CPU the monitor in
              modbus mode with --json --stats=10 takes, from /proc/PID/task/*/schedstat,
              and how busy its totals say the line was
  reply-time  the slave answers --delay ms after it hears each request, at 19200 and
              at 9600; the monitor's reply time against the delay, and against the
              delay the slave actually kept (its clock from hearing to writing),
              both in character times

Run from the project root after building: bench/modbus_bench.py [which ...] [--build DIR]
For the figures, on 2 cores: taskset -c 0,1 bench/modbus_bench.py
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_bench import Link, cpu_seconds, percentile  # noqa: E402
from pty_bench import start_links  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pty"))
from modbus_timing_peer import crc  # noqa: E402


def start_monitor(link, tool, options, out):
    p = subprocess.Popen([tool, "monitor", "--frame", "modbus"] + options + ["bench"], env=link.env,
                         stdout=out, stderr=subprocess.PIPE)
    link.procs.append(p)
    while b"monitoring" not in p.stderr.readline():
        pass
    return p


def stop(p):
    p.send_signal(signal.SIGINT)
    p.wait(timeout=10)


def bench_cpu(build, seconds, count):
    import serial  # python3-serial
    rate = 115200
    request = crc([1, 3, 0, 0, 0, count])
    reply = crc([1, 3, 2 * count] + [i & 0xFF for i in range(2 * count)])
    link = Link(build)
    try:
        (m, s), tool = start_links(link, build, ["master", "slave"])
        out_path = os.path.join(link.work, "monitor.json")
        with open(out_path, "wb") as out:
            mon = start_monitor(link, tool, ["--json", "--stats=10"], out)
            with serial.Serial(m, rate, timeout=2) as master, serial.Serial(s, rate, timeout=2) as slave:
                before, began = cpu_seconds([mon.pid]), time.monotonic()
                rounds = 0
                while time.monotonic() - began < seconds:
                    master.write(request)
                    slave.read(len(request))
                    slave.write(reply)
                    master.read(len(reply))
                    rounds += 1
                cpu, elapsed = cpu_seconds([mon.pid]) - before, time.monotonic() - began
            stop(mon)
        lines = [json.loads(line) for line in open(out_path)]
        totals = [o for o in lines if o["kind"] == "totals"][-1]
        print("cpu: %d exchanges of %d registers in %.1f s at %d bit/s, line busy %.2f%% (the monitor's totals, %d frames);"
              " monitor CPU %.3f s = %.2f%% of a core" %
              (rounds, count, elapsed, rate, totals["busy_percent"], totals["frames"], cpu, 100 * cpu / elapsed))
    finally:
        link.close()


def bench_reply_time(build, rounds, delay_ms):
    import serial  # python3-serial
    request = crc([1, 3, 0, 0, 0, 2])
    reply = crc([1, 3, 4, 0, 1, 0, 2])
    for rate in (19200, 9600):
        char_ms = 10 * 1000 / rate
        link = Link(build)
        try:
            (m, s), tool = start_links(link, build, ["master", "slave"])
            out_path = os.path.join(link.work, "monitor.txt")
            with open(out_path, "wb") as out:
                mon = start_monitor(link, tool, [], out)
                kept = []
                with serial.Serial(m, rate, timeout=2) as master, serial.Serial(s, rate, timeout=2) as slave:
                    for _ in range(rounds):
                        master.write(request)
                        slave.read(len(request))
                        heard = time.monotonic()
                        time.sleep(delay_ms / 1000)
                        kept.append((time.monotonic() - heard) * 1000)
                        slave.write(reply)
                        master.read(len(reply))
                        time.sleep(0.005)
                time.sleep(0.5)
                stop(mon)
            measured = [float(x) for x in re.findall(r"  reply in ([0-9.]+) ms", open(out_path).read())]
            if len(measured) != rounds:
                print("reply-time at %d: %d replies shown of %d" % (rate, len(measured), rounds))
                continue
            off_delay = [(x - delay_ms) / char_ms for x in measured]
            off_kept = [(x - k) / char_ms for x, k in zip(measured, kept)]
            print("reply-time at %d bit/s, delay %.1f ms, %d replies: monitor - delay in characters median %.3f"
                  " p99 %.3f max %.3f; monitor - kept delay median %.3f p99 %.3f min %.3f max %.3f" %
                  (rate, delay_ms, rounds, statistics.median(off_delay), percentile(off_delay, 0.99),
                   max(off_delay), statistics.median(off_kept), percentile(off_kept, 0.99), min(off_kept),
                   max(off_kept)))
        finally:
            link.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("which", nargs="*", default=["cpu", "reply-time"])
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--registers", type=int, nargs="+", default=[125, 2],
                    help="registers each cpu exchange reads")
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--delay", type=float, default=5.0, help="the slave's delay, ms")
    args = ap.parse_args()
    for w in args.which:
        if w == "cpu":
            for count in args.registers:
                bench_cpu(args.build, args.seconds, count)
        elif w == "reply-time":
            bench_reply_time(args.build, args.rounds, args.delay)
        else:
            sys.exit("no benchmark " + w)


if __name__ == "__main__":
    main()
