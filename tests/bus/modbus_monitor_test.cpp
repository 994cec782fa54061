// The monitor on a Modbus RTU exchange sent by wires of the test's own: lines in
// modbus mode, a capture tshark reads and decodes, and the timeline drawn from both.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "wire/bus_wire.h"
#include "observe/modbus.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

const Frame B19200_8E1{6, UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR};
const Frame B19200_8N1{6, UART_LCR_WLEN8};

struct Sent {
  int com;  // the sender: 1 the master, 2 and 3 slaves
  std::vector<std::uint8_t> bytes;
  Frame frame;
  double silence = 3.5;  // character times of quiet before it
  const char* shown;     // what the monitor's line must carry
  bool good_crc = true;
};

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, s.empty() ? "%02x" : " %02x", b);
    s += buf;
  }
  return s;
}

using modbus_monitor = BusTest;
using rs485::test::which;

TEST_F(modbus_monitor, shows_each_request_and_reply_marks_bad_crcs_and_captures_them) {
  std::filesystem::path log = dir_.path() / "bus.log", pcap = dir_.path() / "bus.pcap";
  auto monitor = rs485bus({"monitor", "--frame", "modbus", "--color", "always", "--log", log.string(), "--pcap",
                           pcap.string(), bus_});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  BusWire master(address(), 1), slave1(address(), 2), slave2(address(), 3);
  BusWire* wires[] = {&master, &slave1, &slave2};
  await_clients(4);
  // Register 0x000d and a value of 0x0d0d: CR bytes inside frames.
  const std::vector<Sent> sent = {
      {1, modbus_with_crc({0x01, 0x03, 0x00, 0x0D, 0x00, 0x02}), B19200_8E1, 0, "slave 1 fn 3 read holding registers"},
      {2, modbus_with_crc({0x01, 0x03, 0x04, 0x0D, 0x0D, 0x12, 0x34}), B19200_8E1, 3.5, "slave 1 fn 3 read holding registers"},
      // Slave 2 has lost step and stays silent; the master asks again.
      {1, modbus_with_crc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}), B19200_8E1, 3.5, "slave 2 fn 3 read holding registers"},
      {1, modbus_with_crc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}), B19200_8E1, 40, "slave 2 fn 3 read holding registers"},
      // ...and it answers at once, with no silence at all before it.
      {3, modbus_with_crc({0x02, 0x83, 0x02}), B19200_8E1, 0, "slave 2 fn 3 read holding registers exception 2"},
      {1, {0x01, 0x06, 0x00, 0x0D, 0x00, 0x01, 0xAA, 0x55}, B19200_8E1, 3.5, "slave 1 fn 6 write single register",
       false},
      // The same bus at 8N1.
      {1, modbus_with_crc({0x01, 0x10, 0x00, 0x0D, 0x00, 0x01, 0x02, 0x0D, 0x0A}), B19200_8N1, 10,
       "slave 1 fn 16 write multiple registers"},
      {2, modbus_with_crc({0x01, 0x10, 0x00, 0x0D, 0x00, 0x01}), B19200_8N1, 3.5, "slave 1 fn 16 write multiple registers"},
  };
  // Each frame goes out when its time comes, as a station's would: the hub relays
  // characters in the order they reach it.
  Nanos at = monotonic_now();
  std::vector<Nanos> starts;
  for (const Sent& s : sent) {
    at += static_cast<Nanos>(std::ceil(s.silence * static_cast<double>(s.frame.char_time())));
    while (monotonic_now() < at) std::this_thread::sleep_for(100us);
    at = std::max(at, monotonic_now());  // a loaded machine only makes the silence longer
    starts.push_back(at);
    send_text(*wires[s.com - 1], std::string(s.bytes.begin(), s.bytes.end()), s.frame, at);
    at += s.bytes.size() * s.frame.char_time();
  }
  ASSERT_TRUE(eventually([&] {
    monitor->drain(1ms);
    return static_cast<std::size_t>(std::count(monitor->out().begin(), monitor->out().end(), '\n')) >= sent.size();
  })) << monitor->out();
  monitor->signal(SIGINT);
  ASSERT_EQ(monitor->wait(), 0) << monitor->err();
  monitor->drain(10ms);

  std::string logged = slurp(log);
  std::istringstream lines(logged.substr(logged.find('\n') + 1));
  std::string line;
  std::vector<std::string> given_up;
  for (const Sent& s : sent) {
    ASSERT_TRUE(std::getline(lines, line)) << logged;
    // The master asking slave 2 again gives its first request up, in a line of its own.
    if (line.find(" no reply from ") != std::string::npos && std::getline(lines, line)) given_up.push_back(line);
    std::string expected = std::string(" COM") + std::to_string(s.com) + " rate " +
                           (s.frame == B19200_8E1 ? "19200 8E1: " : "19200 8N1: ") + s.shown;
    EXPECT_NE(line.find(expected), std::string::npos) << line << "\nwanted " << expected;
    EXPECT_NE(line.find(": " + hex_of(s.bytes)), std::string::npos) << line;
    EXPECT_EQ(line.find("[BAD CRC]") != std::string::npos, !s.good_crc) << line;
    EXPECT_EQ(line.find("COLLISION"), std::string::npos) << line;
  }
  EXPECT_NE(logged.find(std::to_string(sent.size()) + " frames, "), std::string::npos);
  ASSERT_EQ(given_up.size(), 1u) << logged;
  EXPECT_NE(logged.find(" no reply from slave 2 within "), std::string::npos) << logged;
  EXPECT_NE(given_up[0].find(hex_of(sent[3].bytes) + "  request"), std::string::npos) << logged;
  // Colour on the terminal side only.
  EXPECT_NE(monitor->out().find("\x1b["), std::string::npos);
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);

  // The timeline of both files: well-formed SVG with one bar per frame, a lane per sender.
  struct Drawn {
    std::filesystem::path input;
    int lanes;
    const char* noreply_and_histograms;
  };
  for (const auto& [input, lanes, noreply_and_histograms] : {Drawn{log, 3, " 1 2"}, Drawn{pcap, 3, " 0 0"}}) {
    std::filesystem::path svg = dir_.path() / (input.filename().string() + ".svg");
    run_tool({RS485BUS_PATH, "timeline", input.string(), "-o", svg.string(), "--rate", "19200", "--format", "8E1", "--stats"});
    std::string counted = run_tool({which("python3"), "-c",
                               "import sys, xml.etree.ElementTree as E\n"
                               "r = E.parse(sys.argv[1]).getroot()\n"
                               "bars = [e for e in r.iter('{http://www.w3.org/2000/svg}rect') if 'frame' in e.get('class', '').split()]\n"
                               "given_up = [b for b in bars if 'noreply' in b.get('class').split()]\n"
                               "slaves = [t for t in r.iter('{http://www.w3.org/2000/svg}text') if t.text.endswith(' replies')]\n"
                               "print(len(bars), len({b.get('y') for b in bars}), len(given_up), len(slaves))\n",
                               svg.string()});
    // A log tells which request was given up and each slave's reply times; a capture does not.
    EXPECT_EQ(counted, std::to_string(sent.size()) + " " + std::to_string(lanes) + noreply_and_histograms + "\n")
        << input;
    if (std::string rsvg = which("rsvg-convert"); !rsvg.empty()) {
      run_tool({rsvg, "-o", (dir_.path() / "bus.png").string(), svg.string()});
    }
  }

  std::string tshark = which("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (Debian package tshark): capture not checked";
  std::string listed = run_tool({tshark, "-r", pcap.string(), "-d", "rtacser.data,mbrtu", "-T", "fields", "-e",
                            "frame.time_epoch", "-e", "rtacser.eventtype", "-e", "mbrtu.unit_id", "-e",
                            "modbus.func_code", "-e", "mbrtu.crc16.status"});
  std::istringstream records(listed);
  // Times on the wall clock: the monitor's offset from the monotonic clock, give or
  // take what passed between its two clock reads.
  double offset = static_cast<double>(realtime_now()) - static_cast<double>(monotonic_now());
  double first = 0;
  for (std::size_t i = 0; i < sent.size(); i++) {
    ASSERT_TRUE(std::getline(records, line)) << listed;
    std::istringstream fields(line);
    std::string epoch, event, unit, fn;
    fields >> epoch >> event >> unit >> fn;
    double t = std::stod(epoch);
    if (i == 0) {
      first = t;
      EXPECT_NEAR(t, (static_cast<double>(starts[0]) + offset) / 1e9, 0.05) << line;
    }
    // Relative times exact to the microsecond (a double of epoch seconds holds no better).
    EXPECT_NEAR(t - first, static_cast<double>(starts[i] - starts[0]) / 1e9, 2e-6) << line;
    EXPECT_EQ(event, "0x02") << line;
    EXPECT_EQ(unit, std::to_string(sent[i].bytes[0])) << line;
    EXPECT_EQ(std::stoi(fn), sent[i].bytes[1] & 0x7F) << line;
  }
  EXPECT_FALSE(std::getline(records, line)) << listed;
}

// A schedule with known reply times: slave 1 answers after 4 ms, slave 2 after 12
// ms but once after 1 ms (an exception, inside t3.5), slave 3 never. The wires
// stamp every character, so the monitor's figures are exact; every line of its
// --json output parses, periodic, SIGUSR1 and final statistics included.
TEST_F(modbus_monitor, json_lines_and_statistics_agree_with_a_known_schedule) {
  auto monitor = rs485bus({"monitor", "--frame", "modbus", "--json", "--stats=1", "--reply-timeout", "200", bus_});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  BusWire master(address(), 1), slave1(address(), 2), slave2(address(), 3);
  await_clients(4);
  const Nanos MS = MILLISECOND;
  Nanos at = monotonic_now() + 20 * MS;
  auto send = [&](BusWire& w, const std::vector<std::uint8_t>& bytes, Nanos after) {
    at += after;
    while (monotonic_now() + MS < at) std::this_thread::sleep_for(200us);
    // A loaded machine only makes the master's pauses longer; a reply keeps its time.
    if (&w == &master) at = std::max(at, monotonic_now());
    send_text(w, std::string(bytes.begin(), bytes.end()), B19200_8N1, at);
    at += bytes.size() * B19200_8N1.char_time();
  };
  constexpr int ROUNDS = 10;
  for (int i = 0; i < ROUNDS; i++) {
    send(master, modbus_with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}), 5 * MS);
    send(slave1, modbus_with_crc({0x01, 0x03, 0x04, 0x00, static_cast<std::uint8_t>(i), 0x12, 0x34}), 4 * MS);
    send(master, modbus_with_crc({0x02, 0x04, 0x00, 0x10, 0x00, 0x01}), 5 * MS);
    if (i == 4) {
      send(slave2, modbus_with_crc({0x02, 0x84, 0x04}), 1 * MS);
    } else {
      send(slave2, modbus_with_crc({0x02, 0x04, 0x02, 0x00, 0x07}), 12 * MS);
    }
  }
  send(master, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, 5 * MS);  // a bad CRC
  send(master, modbus_with_crc({0x03, 0x06, 0x00, 0x01, 0x00, 0x05}), 5 * MS);
  // The periodic statistics, then those SIGUSR1 asks for.
  auto count = [&](const std::string& needle) {
    monitor->drain(1ms);
    std::size_t n = 0;
    for (auto p = monitor->out().find(needle); p != std::string::npos; p = monitor->out().find(needle, p + 1)) n++;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count("\"no reply\"") == 1 && count("\"kind\":\"stats\",\"slave\":3") >= 1; }))
      << monitor->out();
  std::size_t periodic = count("\"kind\":\"stats\",\"slave\":3");
  monitor->signal(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return count("\"kind\":\"stats\",\"slave\":3") > periodic; })) << monitor->out();
  monitor->signal(SIGINT);
  ASSERT_EQ(monitor->wait(), 0) << monitor->err();
  monitor->drain(10ms);
  std::filesystem::path out = dir_.path() / "monitor.json";
  std::ofstream(out) << monitor->out();
  std::string checked = run_tool({which("python3"), "-c", R"(
import json, sys
objs = [json.loads(line) for line in open(sys.argv[1])]
frames = [o for o in objs if o['kind'] in ('request', 'reply', 'invalid')]
kinds = [o['kind'] for o in frames]
assert kinds.count('request') == 21 and kinds.count('reply') == 20 and kinds.count('invalid') == 1, kinds
assert all(o['sender'].startswith('pid ') and o['rate'] == '19200 8N1' for o in frames)
[failed] = [o for o in frames if o['kind'] == 'reply' and o['slave'] == 2 and 'exception' in o]
assert failed['exception'] == 4 and failed['exception_name'] == 'slave device failure', failed
assert failed['silence_ms'] == failed['reply_ms'] and 't3.5 1.0 ms' in failed['flags'], failed
reads = [o for o in frames if o['kind'] == 'reply' and o['slave'] == 1]
assert [o['registers'] for o in reads] == [[i, 0x1234] for i in range(10)], reads
assert all(abs(o['reply_ms'] - 4) < 1e-6 for o in reads), reads
[gone] = [o for o in objs if o['kind'] == 'no reply']
assert gone['slave'] == 3 and gone['waited_ms'] == 200 and not gone['next_request'], gone
[totals] = [o for o in objs if o['kind'] == 'totals']
assert totals['frames'] == len(frames), totals
final = {o['slave']: o for o in objs[objs.index(totals):] if o['kind'] == 'stats'}
def near(a, b): return abs(a - b) <= 0.01 * b
s1, s2, s3 = final[1], final[2], final[3]
assert (s1['requests'], s1['replies'], s1['bad_crc'], s1['timing_breaches']) == (10, 10, 1, 0), s1
assert s1['reply_ms']['min'] == 4 and s1['reply_ms']['max'] == 4 and near(s1['reply_ms']['median'], 4), s1
assert (s2['requests'], s2['replies'], s2['exceptions'], s2['timing_breaches']) == (10, 10, 1, 1), s2
assert s2['reply_ms']['min'] == 1 and s2['reply_ms']['max'] == 12 and near(s2['reply_ms']['median'], 12), s2
assert near(s2['reply_ms']['p99'], 12), s2
assert (s3['requests'], s3['replies'], s3['no_replies'], s3['reply_ms']) == (1, 0, 1, None), s3
print(sum(o['kind'] == 'stats' for o in objs) // 3)
)",
                             out.string()});
  // At least one periodic set, the one SIGUSR1 asked for, and the last.
  EXPECT_GE(std::stoi(checked.empty() ? "0" : checked), 3) << monitor->out();
}

}  // namespace
}  // namespace rs485::bus::test
