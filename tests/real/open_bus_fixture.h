// Serial programs nobody here wrote on the virtual bus: a pyserial script as a
// user's program, `rs485bus serve` with its listeners, and a socat pty pair standing
// in for a real line.
#ifndef RS485_TEST_OPEN_BUS_FIXTURE_H
#define RS485_TEST_OPEN_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/bus_link.h"
#include "real/real_peers.h"

namespace rs485::test {

// pyserial as a user's program: `ask` sends a line and prints the answer; `time`
// does so 20 times and prints the median round trip in ms (or "bad" and the answer);
// `answer` prints the line it hears and answers it; `echo` sends back every byte it
// hears, as a two-wire adapter does (with `collide`, the first one changed, as when
// another transmitter drove the line then), until the line is quiet for its wait;
// `flood` writes at twice the line's rate for `text` seconds, then 8,000 bytes at
// once, then asks remote 1 and prints the answer, saying on stderr how much it wrote.
// Every wait is bounded by its timeout.
inline constexpr std::string_view SERIAL_SCRIPT = R"(import sys, time, serial
mode, url, rate, text, wait = sys.argv[1:6]
port = serial.serial_for_url(url, baudrate=int(rate), timeout=float(wait))
sys.stderr.write("ready\n")
sys.stderr.flush()
if mode == "ask":
    port.write(text.encode() + b"\r")
    sys.stdout.write(port.read_until(b"\r").decode(errors="replace"))
elif mode == "flood":
    end, sent = time.monotonic() + float(text), 0
    while time.monotonic() < end:
        sent += port.write(b"x" * 80)
        time.sleep(80 * 10 / (2 * int(rate)))
    sent += port.write(b"y" * 8000) + port.write(b"\r&001HI\r")
    sys.stderr.write("wrote %d\n" % sent)
    sys.stderr.flush()
    sys.stdout.write(port.read_until(b"\r").decode(errors="replace"))
elif mode == "time":
    times = []
    for _ in range(20):
        t0 = time.monotonic()
        port.write(text.encode() + b"\r")
        got = port.read_until(b"\r")
        times.append(time.monotonic() - t0)
        if not got.endswith(b"\r"):
            sys.stdout.write("bad %r" % got)
            sys.exit(1)
    sys.stdout.write("%.3f" % (sorted(times)[len(times) // 2] * 1e3))
elif mode == "echo":
    heard = b""
    while True:
        b = port.read(1)
        if not b:
            break
        heard += b
        port.write(bytes([b[0] ^ 0x20]) if text == "collide" and len(heard) == 1 else b)
    sys.stdout.write(heard.decode(errors="replace"))
else:
    sys.stdout.write(port.read_until(b"\r").decode(errors="replace"))
    sys.stdout.flush()
    port.write(text.encode() + b"\r")
    port.flush()
)";

// Debian's python3, which python3-serial installs into.
inline std::optional<std::string> python_with_pyserial() {
  for (const char* python : {"/usr/bin/python3"}) {
    Process probe(ProcessOptions{{python, "-c", "import serial"}, "/", {}, {}, false});
    if (probe.wait(20s) == 0) return python;
  }
  return std::nullopt;
}

// `rs485bus serve` with listeners, beside the stations of bus_link.
class served : public bus_link {
 protected:
  // `rs485bus serve e2e OPTIONS`, up; the port its first listener named by `what` got.
  std::unique_ptr<Process> serve(std::vector<std::string> options, const std::string& what, int& port) {
    options.insert(options.begin(), {"serve", "e2e"});
    auto p = busctl(options);
    EXPECT_TRUE(p->wait_error("serving")) << p->err();
    std::smatch m;
    if (std::regex_search(p->err(), m, std::regex(what + " stations at 127\\.0\\.0\\.1:([0-9]+)"))) {
      port = std::stoi(m[1]);
    }
    return p;
  }
  // What `rs485bus list` says.
  std::string list() {
    auto l = busctl({"list"});
    EXPECT_EQ(l->wait(), 0);
    return l->out();
  }
};

class open_bus : public served {
 protected:
  void SetUp() override {
    auto python = python_with_pyserial();
    if (!python) GTEST_SKIP() << "pyserial is missing (python3-serial; scripts/setup installs it)";
    python_ = *python;
    script_ = dirs.write("serial_peer.py", SERIAL_SCRIPT);
  }
  // `wait`: how long it waits for a line, in seconds.
  std::unique_ptr<Process> pyserial(const std::string& mode, const std::string& url, int rate,
                                    const std::string& text, int wait = 15) {
    return std::make_unique<Process>(ProcessOptions{
        {python_, script_.string(), mode, url, std::to_string(rate), text, std::to_string(wait)}, dirs.path(),
        env(), {}, false});
  }
  // A socat pty pair standing in for a real line: the bridge opens `adapter` as its
  // adapter, the "real device" `device`. Skips without socat.
  void make_line() {
    auto socat = find_program("socat");
    if (!socat) GTEST_SKIP() << "socat is missing (scripts/setup installs it)";
    adapter = (dirs.path() / "adapter").string();
    device = (dirs.path() / "device").string();
    socat_ = std::make_unique<Process>(ProcessOptions{
        {*socat, "pty,raw,echo=0,link=" + adapter, "pty,raw,echo=0,link=" + device}, dirs.path(), {}, {}, false});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(device) && std::filesystem::exists(adapter); }));
  }
  std::string python_;
  std::filesystem::path script_;
  std::unique_ptr<Process> socat_;
  std::string adapter, device;
};

}  // namespace rs485::test

#endif
