// The timeline's marks, its windows and its lane names, drawn from logs the monitor
// wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hub/fault.h"
#include "observe/modbus.h"
#include "monitor_feed.h"
#include "support/process.h"
#include "timeline_fixture.h"

namespace rs485::bus::test {
namespace {

using namespace std::chrono_literals;
using rs485::test::Process;
using rs485::test::ProcessOptions;
using rs485::test::TempDir;

// What a picture draws: a line "LANE|CLASSES" for each bar, and "legend|CLASSES"
// for the keys of its legend.
std::string drawn(const std::filesystem::path& svg) {
  return parsed(svg,
                "for e in r.iter(N + 'rect'):\n"
                "  c = e.get('class', '').split()\n"
                "  if c[:1] == ['frame']: print(e.find(N + 'title').text.split(': ')[0] + '|' + ' '.join(c[1:]))\n"
                "  if c[:1] == ['key']: print('legend|' + ' '.join(c[1:]))\n")
      .second;
}

std::string modbus_frame(std::vector<std::uint8_t> bytes) {
  std::uint16_t crc = modbus_crc(bytes);
  bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return std::string(bytes.begin(), bytes.end());
}

constexpr Nanos APART = 100 * MILLISECOND;

// A Modbus log as the monitor writes it, a frame every APART: a request (given up:
// its reply does not check); a reply with a bad CRC; a request with a bit flipped on the way; two senders colliding
// (their pieces no frames that check); the line held low.
std::string marked_log() {
  Feed f;
  f.view = MonitorView(MonitorStyle{true, Framing{FrameMode::modbus}, false, false}, 0);
  std::string request = modbus_frame({1, 3, 0, 0, 0, 1});
  std::string reply = modbus_frame({1, 3, 2, 0, 7});
  f.send(PID_A, request);
  f.at = T0 + APART;
  f.send(PID_B, reply.substr(0, reply.size() - 1) + "\x55");
  f.at = T0 + 2 * APART;
  f.send(PID_A, request.substr(0, 2));
  f.send(PID_A, "\x01", B9600, CHAR_FLIPPED);
  f.send(PID_A, request.substr(3));
  f.at = T0 + 3 * APART;
  f.send(PID_A, "\x01\x02", B9600, CHAR_GARBLED);
  f.send(PID_B, "\x03\x04", B9600, CHAR_GARBLED);
  for (CharRecord r : hold_low_pieces(T0 + 4 * APART, 10 * MILLISECOND)) {
    r.sender_pid = PID_B;
    f.view.add(r, f.lines);
  }
  f.view.finish(f.lines);
  std::string log = "# rs485bus 1.0 monitor of bus 'lab', started 1970-01-01 00:00:05 +0000, framing modbus, hex\n";
  for (const std::string& l : f.lines) log += l + "\n";
  return log;
}

struct Drawing {
  const char* what;
  std::vector<std::string> options;  // CLOCK in one: the clock time of the first frame
  std::string shown;                 // as drawn() tells it
  bool piped = false;                // the log on standard input, as "-"
};

TEST(timeline, draws_each_mark_in_its_class_with_a_legend_and_only_the_window_asked) {
  const std::string log = marked_log();
  const std::string a = "pid 100 COM1|", b = "pid 200 COM1|";
  const std::vector<Drawing> cases = {
      {"the whole log", {},
       a + "noreply\n" + b + "badcrc\n" + a + "badcrc fault\n" + a + "collision badcrc\n" + b +
           "collision badcrc\nfault|fault\nlegend|collision\nlegend|badcrc\nlegend|fault\nlegend|noreply\n"},
      {"the whole log from a pipe", {}, "", true},
      {"seconds from the start", {"--from", "0.15", "--to", "0.35"},
       a + "badcrc fault\n" + a + "collision badcrc\n" + b + "collision badcrc\nlegend|collision\nlegend|badcrc\nlegend|fault\n"},
      {"clock times", {"--from", "CLOCK.050", "--to", "CLOCK.150"}, b + "badcrc\nlegend|badcrc\n"},
      {"up to a time", {"--to", "0.05"}, a + "noreply\nlegend|noreply\n"},
      {"from a time", {"--from", "0.35"}, "fault|fault\nlegend|fault\n"},
  };
  TempDir dir;
  std::filesystem::path in = dir.write("bus.log", log);
  std::string clock = log.substr(log.find('\n') + 1, 8);  // "HH:MM:SS" of the first frame
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Drawing& c = cases[i];
    SCOPED_TRACE(c.what);
    std::filesystem::path svg = dir.path() / ("out" + std::to_string(i) + ".svg");
    ProcessOptions o;
    o.argv = {RS485BUS_PATH, "timeline", c.piped ? "-" : in.string(), "-o", svg.string()};
    for (std::string option : c.options) {
      if (auto at = option.find("CLOCK"); at != std::string::npos) option.replace(at, 5, clock);
      o.argv.push_back(option);
    }
    Process p(o);
    if (c.piped) p.write(log);
    p.close_input();
    ASSERT_EQ(p.wait(60s), 0) << p.err();
    EXPECT_EQ(drawn(svg), c.piped ? cases[0].shown : c.shown) << log;
  }
}

TEST(timeline, a_window_with_no_frames_or_a_bad_time_is_refused) {
  TempDir dir;
  const std::string log = marked_log();
  std::filesystem::path in = dir.write("bus.log", log);
  std::string minute = log.substr(log.find('\n') + 1, 6);  // "HH:MM:" of the first frame, at :05
  struct Refusal {
    std::vector<std::string> options;
    int status;
    std::string said;
  };
  const Refusal cases[] = {
      {{"--from", "0.3", "--to", "0.2"}, 1, "IN: the window from 0.300000 s to 0.200000 s is empty"},
      {{"--from", "9"}, 1, "IN: the window from 9.000000 s to 0.410000 s is empty"},
      {{"--from", "0.05", "--to", "0.06"}, 1, "IN: no frames from 0.050000 s to 0.060000 s"},
      {{"--from", "MINUTE04.5", "--to", "MINUTE04.9"}, 1, "IN: no frames from -0.500000 s to -0.100000 s"},
      {{"--from", "12:61:00"}, 2,
       "--from takes seconds from the start (12.5) or a clock time (10:31:07.250), not '12:61:00'"},
      {{"--to", "-1"}, 2, "--to takes seconds from the start (12.5) or a clock time (10:31:07.250), not '-1'"},
      {{"--to", "1.0000000001"}, 2,
       "--to takes seconds from the start (12.5) or a clock time (10:31:07.250), not '1.0000000001'"},
  };
  for (const Refusal& c : cases) {
    ProcessOptions o;
    o.argv = {RS485BUS_PATH, "timeline", in.string(), "-o", (dir.path() / "x.svg").string()};
    for (std::string option : c.options) {
      if (option.starts_with("MINUTE")) option.replace(0, 6, minute);
      o.argv.push_back(option);
    }
    Process p(o);
    EXPECT_EQ(p.wait(60s), c.status) << c.options[1];
    p.drain(10ms);
    std::string said = c.said;
    if (auto at = said.find("IN"); at == 0) said.replace(at, 2, in.string());
    EXPECT_NE(p.err().find("rs485bus: " + said + "\n"), std::string::npos) << p.err();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.svg"));
  }
}

// Senders the hub named (stations of ours by address, a pty by its link) and a
// bridge get lanes of those names; two remotes of one address, and a sender
// nothing names, keep their pid and port.
TEST(timeline, lanes_are_named_as_the_monitor_names_senders) {
  struct Sender {
    std::uint32_t pid;
    std::uint8_t com;
    std::optional<SenderRecord> who;
    std::string link;  // a pty's
    std::string lane;
  };
  auto ours = [](std::uint32_t pid, std::int32_t address, std::uint8_t com = 1) {
    SenderRecord r;
    r.pid = pid;
    r.com = com;
    r.address = address;
    return r;
  };
  const Sender senders[] = {
      {100, 1, ours(100, 0), "", "master"},
      {200, 1, ours(200, 3), "", "remote 3"},
      {300, 1, ours(300, 2), "", "remote 2 pid 300 COM1"},
      {400, 2, ours(400, 2, 2), "", "remote 2 pid 400 COM2"},
      {500, 0, std::nullopt, "", "bridge"},
      {600, 1, std::nullopt, "/tmp/link", "pty /tmp/link"},
      {700, 1, std::nullopt, "", "pid 700 COM1"},
  };
  Feed f;
  std::string lanes;
  for (const Sender& s : senders) {
    if (s.who) f.view.identify(*s.who);
    if (!s.link.empty()) f.view.name(s.pid, s.com, s.link);
    f.com = s.com;
    f.send(s.pid, "hi\r");
    f.pause(10);
    lanes += s.lane + "|\n";
  }
  f.view.finish(f.lines);
  std::string log = HEADER;
  for (const std::string& l : f.lines) log += l + "\n";
  TempDir dir;
  std::filesystem::path svg = dir.path() / "bus.svg";
  ProcessOptions o;
  o.argv = {RS485BUS_PATH, "timeline", dir.write("bus.log", log).string(), "-o", svg.string()};
  Process p(o);
  ASSERT_EQ(p.wait(60s), 0) << p.err();
  EXPECT_EQ(drawn(svg), lanes) << log;
}

}  // namespace
}  // namespace rs485::bus::test
