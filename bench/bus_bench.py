#!/usr/bin/env python3
"""Benchmarks of the virtual bus with real station processes.

  round-trip  command and echo round trips, as a ratio to the wire time
  timeout     the real duration of the 60001-read time-out
  idle        CPU of an idle remote
  scale       N remotes on one bus, the master addressing each in turn, in passes
  serial      a master and remote 1 on two real serial ports (a pty pair linked by
              socat), through the gensio back end, against a bare termios echo there

CPU is counted from /proc/PID/task/*/schedstat (nanoseconds on the CPU) over every
process of the bus: the hub, the master, the remotes. utime and stime are sampled at
the tick and miss many short wake-ups.

Run from the project root after building: bench/bus_bench.py [which ...] [--build DIR]
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_link import (Link, PtyPair, command, cpu_list, cpu_seconds, memory_kb,  # noqa: E402
                      percentile, raise_open_files, read_until, readable, switches, wire_time)


def spelled(address, form):
    """The command naming `address`: "upper" as &031, "lower" as &00a (a station
    reads any byte as a digit from '0'), always with a lower-case last character."""
    if form == "upper":
        return "&%03X" % address
    rem = address % 256
    k = next(k for k in range(ord("a"), ord("z") + 1) if (rem - (k - 0x30)) % 16 == 0)
    return "&%X%c%c" % (address // 256, 0x30 + (rem - (k - 0x30)) // 16, k)


def remote_transcript(address, words, remotes):
    """What remote `address` prints for the master's `words` (each with the address
    it names) on a bus of remotes 1..remotes."""
    out = ""
    for w, to in words:
        out += "Receive=" + w
        if to == address:
            out += " --> this is my command\n"
        elif 1 <= to <= remotes:
            out += "Receive=Echo from remote_PC_%d --> Receive a Error Comand\n" % to
    return out


def bench_round_trip(build, rounds, cpus):
    for rate in (9600, 115200):
        link = Link(build, taskset=cpus)
        try:
            link.remote(1, rate)
            m = link.start(0, rate)
            read_until(m, b"Command=")
            ratios = []
            wire = wire_time(len("&001HELLO\r"), len("Echo from remote_PC_1\r"), rate)
            pids = link.pids()
            c0 = cpu_seconds(pids)
            for _ in range(rounds):
                dt, out = command(m, "&001HELLO")
                if b"Echo from remote_PC_1" not in out:
                    raise RuntimeError("bad reply %r" % out)
                ratios.append(dt / wire)
            cpu = (cpu_seconds(pids) - c0) / rounds
            print("round trip %6d bit/s: %d round trips, wire %.3f ms, median %.4f, p99 %.4f, max %.4f; "
                  "CPU %.3f ms per round trip (%d processes)"
                  % (rate, rounds, wire * 1e3, statistics.median(ratios),
                     percentile(ratios, 0.99), max(ratios), cpu * 1e3, len(pids)))
        finally:
            link.close()


def bench_timeout(build, rounds, cpus):
    rate = 115200
    link = Link(build, taskset=cpus)
    try:
        m = link.start(0, rate)
        read_until(m, b"Command=")
        send = len("&005X\r") * 10 / rate
        times = []
        for _ in range(rounds):
            dt, out = command(m, "&005X")
            assert b"Timeout" in out, out
            times.append((dt - send) * 1e3)
        print("time-out: %d runs, median %.2f ms, min %.2f, max %.2f (target 60 ms +- 5%%)"
              % (rounds, statistics.median(times), min(times), max(times)))
    finally:
        link.close()


def bench_idle(build, seconds, cpus):
    link = Link(build, taskset=cpus)
    try:
        r = link.remote(1, 9600)
        time.sleep(1)
        c0 = cpu_seconds([r.pid])
        time.sleep(seconds)
        c1 = cpu_seconds([r.pid])
        print("idle remote: %.3f%% of one core over %d s (target <= 0.5%%)"
              % (100 * (c1 - c0) / seconds, seconds))
    finally:
        link.close()


def bench_scale(build, counts, rate, seconds, passes, cpus, min_samples, forms):
    for n in counts:
        raise_open_files(n)
        link = Link(build, taskset=cpus)
        try:
            remotes = [link.remote(a, rate) for a in range(1, n + 1)]
            sample = sorted({1, (n + 1) // 2, n})
            time.sleep(1)
            pids = link.pids()
            stations = {p.pid for p in remotes}
            hub = [pid for pid in pids if pid not in stations]
            hub_kb = memory_kb(hub[0], "VmRSS") if hub else 0
            c0 = cpu_seconds(pids)
            t0 = time.monotonic()
            time.sleep(seconds)
            idle = 100 * (cpu_seconds(pids) - c0) / (time.monotonic() - t0)
            m = link.start(0, rate)
            read_until(m, b"Command=")
            pids = link.pids()
            # Enough passes for a p99 of at least min_samples round trips.
            runs = max(passes, math.ceil(min_samples / n))
            words, results = [], []
            for form in forms:
                c0 = cpu_seconds(pids)
                hub_c0, master_c0 = cpu_seconds(hub), cpu_seconds([m.pid])
                sleeps0, t_form = sum(switches(p.pid) for p in remotes), time.monotonic()
                timeouts, garbled, ratios, missed = 0, 0, [], []
                for _ in range(runs):
                    for a in range(1, n + 1):
                        words.append((spelled(a, form), a))
                        dt, out = command(m, words[-1][0])
                        reply = out.split(b"Receive=", 1)[-1].split(b"\n", 1)[0]
                        if b"Timeout" in reply:
                            timeouts += 1
                            missed.append("%d in pass %d" % (a, len(ratios) // n + 1))
                        elif reply != b"Echo from remote_PC_%d" % a:
                            garbled += 1
                        ratios.append(dt / wire_time(5, len("Echo from remote_PC_%d\r" % a), rate))
                cpu = (cpu_seconds(pids) - c0) / len(ratios)
                hub_cpu = (cpu_seconds(hub) - hub_c0) / len(ratios)
                master_cpu = (cpu_seconds([m.pid]) - master_c0) / len(ratios)
                wakes = (sum(switches(p.pid) for p in remotes) - sleeps0) / n / (time.monotonic() - t_form)
                results.append((form, timeouts, garbled, ratios, cpu, hub_cpu, master_cpu, wakes, missed))
            hub_peak = memory_kb(hub[0], "VmHWM") if hub else 0
            # Idle remotes get their lines late, the last of them in their slot of the
            # hub's round (a millisecond a remote): what they printed is complete once
            # the output has been quiet for longer than a round.
            quiet = b""
            while True:
                time.sleep(1.0 + n / 1000)
                now = b"".join(Link.printed(remotes[a - 1]) for a in sample)
                if now == quiet:
                    break
                quiet = now
            same = 0
            for a in sample:
                printed = Link.printed(remotes[a - 1]).decode("latin-1")
                same += printed.endswith(remote_transcript(a, words, n))
            for form, timeouts, garbled, ratios, cpu, hub_cpu, master_cpu, wakes, missed in results:
                remotes_cpu = cpu - hub_cpu - master_cpu
                print("scale %4d remotes at %d bit/s on CPUs %s, %d passes, %s (%s): idle CPU %.1f%% of one "
                      "core; %d time-outs, %d garbled in %d round trips, ratio to wire median %.3f, p99 %.3f, "
                      "max %.1f; CPU %.3f ms per round trip (hub %.3f, master %.3f, remotes %.3f: %.2f us a "
                      "remote); a remote wakes %.1f times a second; hub %.1f MB (%.1f kB a remote) "
                      "at the start, peak %.1f MB (%.1f kB a remote); transcripts of remotes %s: %d of %d "
                      "as on a small bus"
                      % (n, rate, cpus or "all", runs, form, spelled(49, form), idle, timeouts, garbled,
                         len(ratios), statistics.median(ratios), percentile(ratios, 0.99), max(ratios),
                         cpu * 1e3, hub_cpu * 1e3, master_cpu * 1e3, remotes_cpu * 1e3, remotes_cpu * 1e6 / n, wakes,
                         hub_kb / 1024, hub_kb / n, hub_peak / 1024, hub_peak / n,
                         ", ".join(map(str, sample)), same, len(sample)))
                if missed:
                    print("  time-outs: remote %s%s" % (", ".join(missed[:12]), ", ..." if len(missed) > 12 else ""))
            sys.stdout.flush()
        finally:
            link.close()


def raw_tty(path, rate):
    import termios
    import tty
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    speed = getattr(termios, "B%d" % rate)
    attrs[4] = attrs[5] = speed
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def read_line(fd, limit=5.0):
    buf = b""
    while not buf.endswith(b"\r"):
        if not readable(fd, limit):
            raise TimeoutError("no line end in %r" % buf)
        buf += os.read(fd, 256)
    return buf


def bare_echo_round_trips(a, b, rounds):
    """Round trips of the command and the echo between two raw ttys, in seconds."""
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        os.write(a, b"&001HELLO\r")
        read_line(b)
        os.write(b, b"Echo from remote_PC_1\r")
        read_line(a)
        times.append(time.monotonic() - t0)
    return times


def bench_serial(build, rounds, cpus):
    if not shutil.which("socat"):
        print("serial: socat is not installed (apt-get install socat): no figures")
        return
    for rate in (9600, 115200):
        work = tempfile.mkdtemp(prefix="rs485serial-")
        pairs = []
        link = None
        fa = fb = None
        try:
            # The bare exchange runs on a pair of its own: first back to back, then one
            # round trip between two of the stations', so that both meet the machine in
            # the same state (idle cores wake slowly).
            stations, bare = PtyPair(work, "s"), PtyPair(work, "b")
            pairs = [stations, bare]
            fa, fb = raw_tty(bare.a, rate), raw_tty(bare.b, rate)
            back_to_back = statistics.median(bare_echo_round_trips(fa, fb, rounds))
            link = Link(build, taskset=cpus)
            link.remote(1, rate, com1="serialdev," + stations.b)
            m = link.start(0, rate, com1="serialdev," + stations.a)
            read_until(m, b"Command=")
            wire = wire_time(len("&001HELLO\r"), len("Echo from remote_PC_1\r"), rate)
            pids = link.pids()

            def station_round_trip():
                dt, out = command(m, "&001HELLO")
                if b"Echo from remote_PC_1" not in out:
                    raise RuntimeError("bad reply %r" % out)
                return dt

            c0 = cpu_seconds(pids)
            times = [station_round_trip() for _ in range(rounds)]
            cpu = (cpu_seconds(pids) - c0) / rounds
            paired, paired_bare = [], []
            for _ in range(rounds):
                paired_bare += bare_echo_round_trips(fa, fb, 1)
                paired.append(station_round_trip())
            ratios = [t / wire for t in times]
            # A pty has no line time: the far end takes a line's first character as it
            # arrives, one character time before its stop bit would pass.
            ideal = wire - 2 * 10 / rate
            added = (statistics.median(times) - ideal - back_to_back) / 2
            bare_between = statistics.median(paired_bare)
            added_between = (statistics.median(paired) - ideal - bare_between) / 2
            print("serial %6d bit/s, station to station over a pty pair: %d round trips, wire %.3f ms, "
                  "median %.4f, p99 %.4f; CPU %.3f ms per round trip; added per line (beyond the "
                  "character times) %.0f us over a bare termios echo run back to back (%.0f us), "
                  "%.0f us over one run between the stations' round trips (%.0f us)"
                  % (rate, rounds, wire * 1e3, statistics.median(ratios), percentile(ratios, 0.99),
                     cpu * 1e3, added * 1e6, back_to_back * 1e6, added_between * 1e6, bare_between * 1e6))
        finally:
            for fd in (fa, fb):
                if fd is not None:
                    os.close(fd)
            if link:
                link.close()
            for pair in pairs:
                pair.close()
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("which", nargs="*", default=["round-trip", "timeout", "idle", "scale"])
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--remotes", default="1,8,32,128,256,512,1024,2048,4095", help="bus sizes for scale")
    ap.add_argument("--passes", type=int, default=10, help="scale: times the master addresses every remote")
    ap.add_argument("--scale-rate", type=int, default=115200)
    ap.add_argument("--scale-cpus", default="0,1", help="scale runs under taskset -c on these")
    ap.add_argument("--scale-forms", default="upper",
                    help="scale: how commands spell addresses, in turn: upper (&031), lower (&00a)")
    ap.add_argument("--min-samples", type=int, default=1000,
                    help="scale: at least this many round trips at every size, for the p99")
    ap.add_argument("--bench-cpus", default=None,
                    help="this process runs on these CPUs (default: scale's next CPU, off the bus's)")
    ap.add_argument("--cpus", default=None, help="the other benchmarks run under taskset -c on these")
    a = ap.parse_args()
    # The benchmark's own reading of thousands of pipes stays off the bus's CPUs.
    bench_cpus = a.bench_cpus or str(max(cpu_list(a.scale_cpus) | cpu_list(a.cpus or "0")) + 1)
    os.sched_setaffinity(0, cpu_list(bench_cpus))
    for w in a.which:
        if w == "round-trip":
            bench_round_trip(a.build, a.rounds, a.cpus)
        elif w == "timeout":
            bench_timeout(a.build, max(20, a.rounds // 20), a.cpus)
        elif w == "idle":
            bench_idle(a.build, a.seconds, a.cpus)
        elif w == "serial":
            bench_serial(a.build, min(a.rounds, 200), a.cpus)
        elif w == "scale":
            bench_scale(a.build, [int(x) for x in a.remotes.split(",")], a.scale_rate, a.seconds,
                        a.passes, a.scale_cpus, a.min_samples, a.scale_forms.split(","))
        else:
            sys.exit("unknown benchmark: " + w)


if __name__ == "__main__":
    main()
