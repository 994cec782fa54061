"""The plumbing the bus benchmarks share: a private bus with station processes, the
CPU they use, and the figures made of round trips."""
import os
import resource
import select
import shutil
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

    def start(self, address, rate, stdin=subprocess.PIPE, com1=None, stdout=subprocess.PIPE, folder=None):
        if folder is None:
            folder = os.path.join(self.work, "s%d" % self.count)
            os.makedirs(folder)
        self.count += 1
        with open(os.path.join(folder, "ADDR.DAT"), "w") as f:
            f.write("%d 1 %d\n" % (address, rate))
        env = dict(self.env, RS485_COM1=com1) if com1 else self.env
        p = subprocess.Popen(self.prefix + [self.station], cwd=folder, env=env,
                             stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
        p.folder = folder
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

    def remote(self, address, rate, com1=None, limit=20.0):
        """A remote station, up. What it prints goes to a file, which takes it all as a
        user's terminal would: a pipe nobody reads would stop it once full."""
        folder = os.path.join(self.work, "s%d" % self.count)
        os.makedirs(folder)
        path = os.path.join(folder, "printed")
        with open(path, "wb") as out:
            p = self.start(address, rate, stdin=subprocess.DEVNULL, com1=com1, stdout=out, folder=folder)
        end = time.monotonic() + limit
        while b"This is a Remote PC" not in self.printed(p):
            if p.poll() is not None or time.monotonic() > end:
                raise TimeoutError("remote %d did not start: %r" % (address, self.printed(p)[-200:]))
            time.sleep(0.002)
        return p

    @staticmethod
    def printed(p):
        """What a remote has printed so far."""
        with open(os.path.join(p.folder, "printed"), "rb") as f:
            return f.read()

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


def read_while(fd, more, what, limit=20.0):
    """Reads fd while more(what was read) says so, for limit seconds at most."""
    buf = b""
    end = time.monotonic() + limit
    while more(buf):
        left = end - time.monotonic()
        if left <= 0 or not readable(fd, left):
            raise TimeoutError("no %r in %r" % (what, buf[-300:]))
        chunk = os.read(fd, 65536)
        if not chunk:
            raise EOFError(buf[-300:])
        buf += chunk
    return buf


def read_until(p, needle, limit=20.0):
    """Reads p's output until it ends with needle."""
    return read_while(p.stdout.fileno(),
                      lambda buf: not buf.endswith(needle) and needle not in buf[-len(needle) - 64:],
                      needle, limit)


def command(master, word):
    master.stdin.write(word.encode() + b"\n")
    master.stdin.flush()
    t0 = time.monotonic()
    buf = b""
    fd = master.stdout.fileno()
    while b"\nCommand=" not in buf:
        if readable(fd, 20):
            buf += os.read(fd, 65536)
    return time.monotonic() - t0, buf


def wire_time(sent, received, rate):
    return (sent + received) * 10 / rate


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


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


def cpu_list(text):
    """The CPUs of a taskset -c list such as 0,1 or 0-3."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def raise_open_files(n):
    """A bus of n remotes needs a descriptor per remote in the hub (its socket), which
    inherits this limit: the soft limit goes up to the hard one."""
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


def switches(pid):
    """Times the process has gone to sleep so far (voluntary context switches)."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
