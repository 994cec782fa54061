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
import resource
import select
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time



class Link:
    """A private bus with its own runtime folder and station folders."""

    def __init__(self, build, name="bench", taskset=None):
        self.station = os.path.abspath(os.path.join(build, "src", "rs485test"))
        self.work = tempfile.mkdtemp(prefix="rs485bench-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(self.work, "run"),
                        RS485_COM1="bus:" + name)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.prefix = ["taskset", "-c", taskset] if taskset else []
        self.procs = []
        self.count = 0

    def start(self, address, rate, stdin=subprocess.PIPE, com1=None):
        folder = os.path.join(self.work, "s%d" % self.count)
        self.count += 1
        os.makedirs(folder)
        with open(os.path.join(folder, "ADDR.DAT"), "w") as f:
            f.write("%d 1 %d\n" % (address, rate))
        env = dict(self.env, RS485_COM1=com1) if com1 else self.env
        p = subprocess.Popen(self.prefix + [self.station], cwd=folder, env=env,
                             stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def pids(self):
        """Every live process of this bus: its stations and the hub they brought up."""
        mark = ("XDG_RUNTIME_DIR=" + self.env["XDG_RUNTIME_DIR"]).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def remote(self, address, rate, com1=None):
        p = self.start(address, rate, stdin=subprocess.DEVNULL, com1=com1)
        read_until(p, b"This is a Remote PC")
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.work, ignore_errors=True)


def readable(fd, timeout):
    """Whether fd has input within timeout seconds; poll, so any descriptor number works."""
    p = select.poll()
    p.register(fd, select.POLLIN)
    return bool(p.poll(max(0, timeout) * 1000))


def read_until(p, needle, limit=20.0):
    """Reads p's output until it ends with needle (remotes' output is drained elsewhere)."""
    buf = b""
    end = time.monotonic() + limit
    fd = p.stdout.fileno()
    while not buf.endswith(needle) and needle not in buf[-len(needle) - 64:]:
        left = end - time.monotonic()
        if left <= 0 or not readable(fd, left):
            raise TimeoutError("no %r in %r" % (needle, buf[-200:]))
        chunk = os.read(fd, 65536)
        if not chunk:
            raise EOFError(buf[-200:])
        buf += chunk
    return buf


class Drain:
    """Keeps remotes' output pipes from filling up, keeping what those in `keep` print.
    epoll, not select(): a bus of thousands has descriptors past FD_SETSIZE."""

    def __init__(self, procs, keep=()):
        self.selector = selectors.DefaultSelector()
        for p in procs:
            self.selector.register(p.stdout.fileno(), selectors.EVENT_READ)
        self.kept = {p.stdout.fileno(): b"" for p in keep}

    def run(self, wait=0):
        ready = self.selector.select(wait)
        for key, _ in ready:
            data = os.read(key.fd, 65536)
            if not data:
                self.selector.unregister(key.fd)  # a remote that ended
            elif key.fd in self.kept:
                self.kept[key.fd] += data
        return bool(ready)

    def close(self):
        self.selector.close()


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


def command(master, word, drain=None):
    master.stdin.write(word.encode() + b"\n")
    master.stdin.flush()
    t0 = time.monotonic()
    buf = b""
    fd = master.stdout.fileno()
    while b"\nCommand=" not in buf:
        if drain:
            drain.run()
        if readable(fd, 0.005 if drain else 20):
            buf += os.read(fd, 65536)
    return time.monotonic() - t0, buf


def wire_time(sent, received, rate):
    return (sent + received) * 10 / rate


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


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


def cpu_seconds(pids):
    """CPU time of the processes so far, every thread, exact to the nanosecond."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue  # gone
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    return total / 1e9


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


def cpu_list(text):
    """The CPUs of a taskset -c list such as 0,1 or 0-3."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def raise_open_files(n):
    """A bus of n remotes needs a descriptor per remote here (its output) and in the
    hub (its socket), which inherits this limit: the soft limit goes up to the hard one."""
    need = n + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit("scale: %d remotes need about %d open files, and the hard limit is %d "
                 "(ulimit -Hn; raise it, e.g. in /etc/security/limits.conf, or run fewer remotes)"
                 % (n, need, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else hard, hard))


def memory_kb(pid, field):
    """A /proc/PID/status figure in kB (VmRSS, VmHWM), or 0 when the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def bench_scale(build, counts, rate, seconds, passes, cpus, min_samples, forms):
    for n in counts:
        raise_open_files(n)
        link = Link(build, taskset=cpus)
        drain = None
        try:
            remotes = [link.remote(a, rate) for a in range(1, n + 1)]
            sample = sorted({1, (n + 1) // 2, n})
            drain = Drain(remotes, [remotes[a - 1] for a in sample])
            time.sleep(1)
            pids = link.pids()
            stations = {p.pid for p in remotes}
            hub = [pid for pid in pids if pid not in stations]
            hub_kb = memory_kb(hub[0], "VmRSS") if hub else 0
            c0 = cpu_seconds(pids)
            t0 = time.monotonic()
            while time.monotonic() - t0 < seconds:
                drain.run()
                time.sleep(0.05)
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
                timeouts, garbled, ratios = 0, 0, []
                for _ in range(runs):
                    for a in range(1, n + 1):
                        words.append((spelled(a, form), a))
                        dt, out = command(m, words[-1][0], drain)
                        reply = out.split(b"Receive=", 1)[-1].split(b"\n", 1)[0]
                        if b"Timeout" in reply:
                            timeouts += 1
                        elif reply != b"Echo from remote_PC_%d" % a:
                            garbled += 1
                        ratios.append(dt / wire_time(5, len("Echo from remote_PC_%d\r" % a), rate))
                cpu = (cpu_seconds(pids) - c0) / len(ratios)
                hub_cpu = (cpu_seconds(hub) - hub_c0) / len(ratios)
                master_cpu = (cpu_seconds([m.pid]) - master_c0) / len(ratios)
                results.append((form, timeouts, garbled, ratios, cpu, hub_cpu, master_cpu))
            hub_peak = memory_kb(hub[0], "VmHWM") if hub else 0
            # Idle remotes get their lines late: what they printed is complete once
            # the output has been quiet for a while.
            while drain.run(1.0):
                pass
            same = 0
            for a in sample:
                printed = drain.kept[remotes[a - 1].stdout.fileno()].decode("latin-1")
                same += printed.endswith(remote_transcript(a, words, n))
            for form, timeouts, garbled, ratios, cpu, hub_cpu, master_cpu in results:
                remotes_cpu = cpu - hub_cpu - master_cpu
                print("scale %4d remotes at %d bit/s on CPUs %s, %d passes, %s (%s): idle CPU %.1f%% of one "
                      "core; %d time-outs, %d garbled in %d round trips, ratio to wire median %.3f, p99 %.3f, "
                      "max %.1f; CPU %.3f ms per round trip (hub %.3f, master %.3f, remotes %.3f: %.2f us a "
                      "remote); hub %.1f MB (%.1f kB a remote) "
                      "at the start, peak %.1f MB (%.1f kB a remote); transcripts of remotes %s: %d of %d "
                      "as on a small bus"
                      % (n, rate, cpus or "all", runs, form, spelled(49, form), idle, timeouts, garbled,
                         len(ratios), statistics.median(ratios), percentile(ratios, 0.99), max(ratios),
                         cpu * 1e3, hub_cpu * 1e3, master_cpu * 1e3, remotes_cpu * 1e3, remotes_cpu * 1e6 / n,
                         hub_kb / 1024, hub_kb / n, hub_peak / 1024, hub_peak / n,
                         ", ".join(map(str, sample)), same, len(sample)))
            sys.stdout.flush()
        finally:
            if drain:
                drain.close()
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


class PtyPair:
    """Two ptys that socat links, as a null-modem cable links two serial ports."""

    def __init__(self, work, name):
        self.a, self.b = os.path.join(work, name + "a"), os.path.join(work, name + "b")
        self.relay = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + self.a, "pty,raw,echo=0,link=" + self.b],
                                      stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > end:
                raise TimeoutError("socat made no pty pair")
            time.sleep(0.01)

    def close(self):
        self.relay.terminate()
        self.relay.wait(timeout=5)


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
