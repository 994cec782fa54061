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

std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> body) {
  std::uint16_t crc = modbus_crc(body);
  body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  return body;
}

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

std::string slurp(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// Runs `argv` to its end; its standard output.
std::string run(std::vector<std::string> argv, int* status = nullptr) {
  rs485::test::ProcessOptions o;
  o.argv = std::move(argv);
  Process p(o);
  auto st = p.wait(60s);
  p.drain(10ms);
  EXPECT_TRUE(st.has_value()) << o.argv[0] << " hung";
  if (status != nullptr) *status = st.value_or(-1);
  EXPECT_EQ(st.value_or(-1), 0) << o.argv[0] << ": " << p.err();
  return p.out();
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
      {1, with_crc({0x01, 0x03, 0x00, 0x0D, 0x00, 0x02}), B19200_8E1, 0, "slave 1 fn 3 read holding registers"},
      {2, with_crc({0x01, 0x03, 0x04, 0x0D, 0x0D, 0x12, 0x34}), B19200_8E1, 3.5, "slave 1 fn 3 read holding registers"},
      // Slave 2 has lost step and stays silent; the master asks again.
      {1, with_crc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}), B19200_8E1, 3.5, "slave 2 fn 3 read holding registers"},
      {1, with_crc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}), B19200_8E1, 40, "slave 2 fn 3 read holding registers"},
      // ...and it answers at once, with no silence at all before it.
      {3, with_crc({0x02, 0x83, 0x02}), B19200_8E1, 0, "slave 2 fn 3 read holding registers exception 2"},
      {1, {0x01, 0x06, 0x00, 0x0D, 0x00, 0x01, 0xAA, 0x55}, B19200_8E1, 3.5, "slave 1 fn 6 write single register",
       false},
      // The same bus at 8N1.
      {1, with_crc({0x01, 0x10, 0x00, 0x0D, 0x00, 0x01, 0x02, 0x0D, 0x0A}), B19200_8N1, 10,
       "slave 1 fn 16 write multiple registers"},
      {2, with_crc({0x01, 0x10, 0x00, 0x0D, 0x00, 0x01}), B19200_8N1, 3.5, "slave 1 fn 16 write multiple registers"},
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
  for (const Sent& s : sent) {
    ASSERT_TRUE(std::getline(lines, line)) << logged;
    std::string expected = std::string(" COM") + std::to_string(s.com) + " rate " +
                           (s.frame == B19200_8E1 ? "19200 8E1: " : "19200 8N1: ") + s.shown;
    EXPECT_NE(line.find(expected), std::string::npos) << line << "\nwanted " << expected;
    EXPECT_NE(line.find(": " + hex_of(s.bytes)), std::string::npos) << line;
    EXPECT_EQ(line.find("[BAD CRC]") != std::string::npos, !s.good_crc) << line;
    EXPECT_EQ(line.find("COLLISION"), std::string::npos) << line;
  }
  EXPECT_NE(logged.find(std::to_string(sent.size()) + " frames, "), std::string::npos);
  // Colour on the terminal side only.
  EXPECT_NE(monitor->out().find("\x1b["), std::string::npos);
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);

  // The timeline of both files: well-formed SVG with one bar per frame.
  for (const auto& [input, lanes] : {std::pair{log, 3}, std::pair{pcap, 1}}) {
    std::filesystem::path svg = dir_.path() / (input.filename().string() + ".svg");
    run({RS485BUS_PATH, "timeline", input.string(), "-o", svg.string(), "--rate", "19200", "--format", "8E1"});
    std::string counted = run({which("python3"), "-c",
                               "import sys, xml.etree.ElementTree as E\n"
                               "r = E.parse(sys.argv[1]).getroot()\n"
                               "bars = [e for e in r.iter('{http://www.w3.org/2000/svg}rect') if 'frame' in e.get('class', '').split()]\n"
                               "print(len(bars), len({b.get('y') for b in bars}))\n",
                               svg.string()});
    EXPECT_EQ(counted, std::to_string(sent.size()) + " " + std::to_string(lanes) + "\n") << input;
    if (std::string rsvg = which("rsvg-convert"); !rsvg.empty()) {
      run({rsvg, "-o", (dir_.path() / "bus.png").string(), svg.string()});
    }
  }

  std::string tshark = which("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (Debian package tshark): capture not checked";
  std::string listed = run({tshark, "-r", pcap.string(), "-d", "rtacser.data,mbrtu", "-T", "fields", "-e",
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

}  // namespace
}  // namespace rs485::bus::test
