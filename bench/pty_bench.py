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
  cpu       pyserial sending &001HELLO and reading its echo at 115200 and 9600, on a
            pty link to a remote of ours, and on a socat pty pair to a bare echo: the
            CPU per round trip of the link's process and the hub, against socat's,
            and their ratio; again with the bare echo paced at the line's rate, a
            character at a time, as the link hands characters over; with --syscalls,
            the system calls per character of the link and of the hub (strace -c
            -f), and how many of their recvfrom calls found nothing

Run from the project root after building: bench/pty_bench.py [which ...] [--build DIR]
For the figures, on 2 cores: taskset -c 0,1 bench/pty_bench.py reopen cpu
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bus_link import Link, PtyPair, command, cpu_seconds, percentile, read_until, switches, wire_time  # noqa: E402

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


# The far end of a socat pair: answers each line at once, as a program would, or
# with "paced", a character at a time at the line's rate, as a line would.
BARE_ECHO = r"""
import os, sys, termios, time, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
a = termios.tcgetattr(fd)
a[4] = a[5] = getattr(termios, "B" + sys.argv[2])
termios.tcsetattr(fd, termios.TCSANOW, a)
reply, paced, each = sys.argv[3].encode() + b"\r", sys.argv[4] == "paced", 10 / int(sys.argv[2])
print("ready", flush=True)
line = b""
while True:
    got = os.read(fd, 256)
    if not got:
        break
    line += got
    if line.endswith(b"\r"):
        line = b""
        if not paced:
            os.write(fd, reply)
            continue
        due = time.monotonic()
        for i in range(len(reply)):
            due += each
            time.sleep(max(0, due - time.monotonic()))
            os.write(fd, reply[i:i + 1])
"""


def socat_cpu(rate, word, reply, n, paced):
    """socat's CPU per round trip over a pty pair, and the round trip, in seconds."""
    work = tempfile.mkdtemp(prefix="rs485ptycpu-")
    pair = PtyPair(work, "p")
    echo = None
    try:
        echo = subprocess.Popen(["/usr/bin/python3", "-c", BARE_ECHO, pair.b, str(rate), reply[:-1].decode(),
                                 "paced" if paced else "at-once"], stdout=subprocess.PIPE)
        read_until(echo, b"ready\n")
        pyserial_round_trips(pair.a, rate, word, reply, 10)
        c0 = cpu_seconds([pair.relay.pid])
        t0 = time.monotonic()
        pyserial_round_trips(pair.a, rate, word, reply, n)
        return (cpu_seconds([pair.relay.pid]) - c0) / n, (time.monotonic() - t0) / n
    finally:
        if echo:
            echo.kill()
            echo.wait()
        pair.close()
        shutil.rmtree(work, ignore_errors=True)


class Syscalls:
    """strace -c -f on a process while it lives in this object: its calls by name,
    and how many of each failed."""

    def __init__(self, pid, work):
        self.out = os.path.join(work, "strace-%d.txt" % pid)
        self.proc = subprocess.Popen(["strace", "-c", "-f", "-o", self.out, "-p", str(pid)],
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        calls = {}
        with open(self.out) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    errors = int(fields[4]) if len(fields) == 6 else 0
                    calls[fields[-1]] = (int(fields[3]), errors)
        return calls


def pyserial_round_trips(port, rate, word, reply, rounds):
    import serial  # python3-serial
    with serial.Serial(port, rate, timeout=2) as s:
        for _ in range(rounds):
            s.write(word)
            got = s.read_until(b"\r")
            if got != reply:
                raise RuntimeError("bad reply %r" % got)


def bench_cpu(build, rounds, syscalls):
    word, reply = b"&001HELLO\r", b"Echo from remote_PC_1\r"
    chars = len(word) + len(reply)
    if not shutil.which("socat"):
        print("cpu: socat is not installed (apt-get install socat): no figures")
        return
    if syscalls and not shutil.which("strace"):
        print("cpu: strace is not installed (apt-get install strace): no system call counts")
        syscalls = False
    for rate in (115200, 9600):
        n = rounds if rate == 115200 else max(1, rounds // 4)
        socat, socat_rt = socat_cpu(rate, word, reply, n, False)
        # A pty has no line time: the echo paced as a line would pace it wakes socat
        # for each character, as the link must be woken for each.
        paced, paced_rt = socat_cpu(rate, word, reply, n, True)
        # A pty link to a remote of ours: the link's process and the hub.
        link = Link(build)
        try:
            remote = link.remote(1, rate)
            (port,), _ = start_links(link, build, ["port"])
            pty = link.procs[-1].pid
            pids = [p for p in link.pids() if p != remote.pid]
            pyserial_round_trips(port, rate, word, reply, 10)
            c0, p0, s0 = cpu_seconds(pids), cpu_seconds([pty]), switches(pty)
            t0 = time.monotonic()
            pyserial_round_trips(port, rate, word, reply, n)
            ours = (cpu_seconds(pids) - c0) / n
            ours_pty = (cpu_seconds([pty]) - p0) / n
            ours_rt = (time.monotonic() - t0) / n
            sleeps = (switches(pty) - s0) / n
            calls = {}
            if syscalls:  # a pass of its own: strace slows what it traces
                traces = {"link": Syscalls(pty, link.work)}
                traces.update(("hub", Syscalls(p, link.work)) for p in pids if p != pty)
                pyserial_round_trips(port, rate, word, reply, n)
                calls = {side: t.stop() for side, t in traces.items()}
        finally:
            link.close()
        print("cpu %6d bit/s, %d round trips of %d characters, wire %.2f ms: pty link %.3f ms per round trip "
              "(link %.3f, hub %.3f; the link slept %.1f times; round trip %.2f ms), socat pair %.3f ms "
              "(round trip %.2f ms): %.1f x socat; socat with the echo paced at the line's rate %.3f ms "
              "(round trip %.2f ms): %.1f x that"
              % (rate, n, chars, wire_time(len(word), len(reply), rate) * 1e3, ours * 1e3, ours_pty * 1e3,
                 (ours - ours_pty) * 1e3, sleeps, ours_rt * 1e3, socat * 1e3, socat_rt * 1e3, ours / socat,
                 paced * 1e3, paced_rt * 1e3, ours / paced))
        for side, made in calls.items():
            total = sum(c for c, _ in made.values())
            top = sorted(made.items(), key=lambda kv: -kv[1][0])[:8]
            print("  the %s's system calls (strace -c -f, another %d round trips): %.2f per character; %s; "
                  "recvfrom finding nothing: %d"
                  % (side, n, total / (n * chars), ", ".join("%s %.2f" % (k, c / (n * chars)) for k, (c, _) in top),
                     made.get("recvfrom", (0, 0))[1]))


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
    ap.add_argument("which", nargs="*", default=["exchange", "modbus", "reopen", "cpu"])
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--syscalls", action="store_true", help="cpu: count the link's and the hub's system calls with strace")
    a = ap.parse_args()
    benchmarks = {"exchange": lambda: bench_exchange(a.build, a.rounds),
                  "modbus": lambda: bench_modbus(a.build, a.seconds),
                  "reopen": lambda: bench_reopen(a.build, a.cycles, a.runs),
                  "cpu": lambda: bench_cpu(a.build, a.rounds, a.syscalls)}
    unknown = [w for w in a.which if w not in benchmarks]
    if unknown:
        sys.exit("unknown benchmark: " + ", ".join(unknown))
    for w in a.which:
        benchmarks[w]()


if __name__ == "__main__":
    main()
