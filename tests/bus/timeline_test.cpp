// rs485bus timeline on inputs no monitor writes: each ends in bounded time and
// memory, with a clear refusal or a picture that is well-formed XML.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hub/fault.h"
#include "observe/modbus.h"
#include "observe/pcap.h"
#include "observe/pcapng.h"
#include "monitor_feed.h"
#include "support/process.h"

namespace rs485::bus::test {
namespace {

using namespace std::chrono_literals;
using rs485::test::Process;
using rs485::test::ProcessOptions;
using rs485::test::TempDir;

constexpr std::size_t MEMORY_MB = 400;            // well above what any of these needs now
constexpr std::size_t CAPTURE_RECORDS = 750'000;  // 21 MB of empty records
constexpr std::size_t MOST_SVG_BYTES = 1 << 20;

const std::string HEADER =
    "# rs485bus 1.0 monitor of bus 'lab', started 2026-12-23 15:04:05 +0000, framing line, text\n";

std::string line(std::string_view stamp, std::string_view rest) {
  return std::string(stamp) + " +0.000000 " + std::string(rest) + "\n";
}

void put_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>(v >> (8 * i));
}

// A capture of records with no bytes, a millisecond apart.
std::string empty_records(std::size_t n) {
  auto header = pcap_file_header();
  std::string out(header.begin(), header.end());
  out.reserve(out.size() + n * 28);
  for (std::size_t i = 0; i < n; i++) {
    auto sec = static_cast<std::uint32_t>(i / 1000),
         ns = static_cast<std::uint32_t>(i % 1000 * 1'000'000);
    put_le(out, sec);
    put_le(out, ns);
    put_le(out, RTAC_HEADER_BYTES);
    put_le(out, RTAC_HEADER_BYTES);
    out.append(RTAC_HEADER_BYTES, '\0');
    out[out.size() - 4] = static_cast<char>(SerialEvent::rx_start);
  }
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A pcapng capture of `senders` interfaces, each sending one frame a millisecond
// after the last; with `described` false, the interfaces are left out.
std::string pcapng_senders(std::size_t senders, bool described = true) {
  std::string out = text_of(pcapng_section_header());
  BusFrame f;
  f.bytes = {'o', 'k', '\r'};
  for (std::size_t i = 0; i < senders; i++) {
    if (described) out += text_of(pcapng_interface("pid " + std::to_string(i) + " COM1"));
    out += text_of(pcapng_record(f, i * 1'000'000, static_cast<std::uint32_t>(i), ""));
  }
  return out;
}

// A pcapng interface of link type 1 (Ethernet) where 250 belongs.
std::string pcapng_of_ethernet() {
  std::string out = pcapng_senders(1);
  std::size_t link_type = pcapng_section_header().size() + 8;
  out[link_type] = 1;
  return out;
}

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i++) out += s;
  return out;
}

// An undated log going back past midnight every other line (14:00, 01:00, ...), a
// day each time, to past the end of 2499 (193,579 days): line 387,158 is the first
// there, an hour past it. Its last line would end past 2^64.
std::string days_past_2499() {
  constexpr std::size_t LINES = 387'160;
  std::string out;
  for (std::size_t i = 1; i < LINES; i++) {
    out += i % 2 == 1 ? "14:00:00.000000 + fault: line held low for 0\n"
                      : "01:00:00.000000 + fault: line held low for 0\n";
  }
  return out + "01:00:00.000000 + fault: line held low for 1800000000\n";
}

struct Case {
  const char* what;
  std::optional<std::string> input;  // none: a folder
  int status;
  std::string said;  // on standard error after "rs485bus: ", IN for the input's path
  std::size_t fewest_bars = 0, most_bars = 0;  // of a picture drawn
};

// What a python3 script prints of an SVG file it parses with xml.etree (as E, the
// SVG namespace as N), or what it said when it failed.
std::pair<bool, std::string> parsed(const std::filesystem::path& svg, std::string_view script) {
  ProcessOptions o;
  o.argv = {"/usr/bin/env", "python3", "-c",
            "import sys, xml.etree.ElementTree as E\n"
            "N = '{http://www.w3.org/2000/svg}'\n"
            "r = E.parse(sys.argv[1]).getroot()\n" +
                std::string(script),
            svg.string()};
  Process p(o);
  auto status = p.wait(60s);
  p.drain(10ms);
  return status == 0 ? std::pair{true, p.out()} : std::pair{false, p.err()};
}

// The bars of a well-formed SVG file, or -1 and why not.
std::pair<long, std::string> bars_of(const std::filesystem::path& svg) {
  auto [ok, text] = parsed(svg, "print(len([e for e in r.iter(N + 'rect') if 'frame' in e.get('class', '').split()]))\n");
  if (!ok) return {-1, text};
  return {std::stol(text), ""};
}

TEST(timeline,
     every_input_ends_in_bounded_time_and_memory_with_a_refusal_or_a_well_formed_picture) {
  const std::string frame = "pid 7 COM1 rate 9600 8N1: ";
  const std::vector<Case> cases = {
      // A length that wraps the tick loop near 2^64, one below zero, one past any Nanos.
      {"held low to 2^64", line("00:00:00.000000", "fault: line held low for 18446744073 s"), 1,
       "IN: line 1 ends after the year 2499"},
      {"held low for -1", line("00:00:00.000000", "fault: line held low for -1 s"), 1,
       "IN: line 1 holds the line low for '-1' s: not a length of time"},
      {"held low for 1e300", HEADER + line("00:00:00.000000", "fault: line held low for 1e300 s"),
       1, "IN: line 2 ends after the year 2499"},
      {"a day a line to past 2499", days_past_2499(), 1,
       "IN: line 387158 ends after the year 2499"},
      {"a date before 1970", line("1969-12-31T23:59:59.000000", frame + "x"), 1,
       "IN: line 1 has a time no clock shows"},
      {"a folder", std::nullopt, 1, "cannot read IN: Is a directory"},
      // Written a line at a time, a log cut short ends at its last whole line.
      {"a last line cut after its time",
       HEADER + line("15:04:05.100000", frame + "AT\\r") +
           line("15:04:05.200000", frame + "OK\\r") + "15:04:05.300000 +0.1",
       0, "", 2, 2},
      {"a last line cut in its bytes",
       HEADER + line("15:04:05.100000", frame + "AT\\r") + "15:04:05.300000 +0.2 pid 7 COM1 ra", 0,
       "", 1, 1},
      {"control bytes and malformed UTF-8",
       HEADER + line("15:04:05.100000", frame + "\x01\x1b[31m \xff \xed\xa0\x80 \xc3"), 0, "", 1,
       1},
      // 127 bytes into the label is a third of the way into a euro sign.
      {"three-byte characters at the label's end",
       HEADER + line("15:04:05.100000", frame + repeated("\xe2\x82\xac", 100)), 0, "", 1, 1},
      // What is drawn of a title, a lane's name or a label is a label's worth.
      {"megabytes of title, sender and bytes",
       "# rs485bus 1.0 monitor of " + std::string(2 << 20, 't') + "\n" +
           line("15:04:05.100000",
                std::string(1 << 20, 's') + " rate 9600 8N1: " + std::string(1 << 20, 'b')),
       0, "", 1, 1},
      {"a capture of many empty records", empty_records(CAPTURE_RECORDS), 0, "", 1, 800},
      // A bar or more a lane; senders past the lanes' worth share the last.
      {"a pcapng capture of 3000 senders", pcapng_senders(3000), 0, "", 1025, 1025 + 800},
      {"a pcapng packet of no interface", pcapng_senders(1, false), 1,
       "IN: a pcapng packet on an interface not described"},
      {"a pcapng interface of another link type", pcapng_of_ethernet(), 1,
       "IN: not an RTAC serial capture (link type 250)"},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::filesystem::path input = dir.path() / ("in" + std::to_string(i));
    if (c.input) {
      dir.write(input.filename().string(), *c.input);
    } else {
      std::filesystem::create_directory(input);
    }
    std::filesystem::path svg = dir.path() / ("out" + std::to_string(i) + ".svg");
    ProcessOptions o;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow takes more address space than any limit allows; it bounds the memory
    // used itself.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                            ":hard_rss_limit_mb=" + std::to_string(MEMORY_MB);
    o.argv = {RS485BUS_PATH, "timeline", input.string(), "-o", svg.string()};
#else
    o.argv = {"/bin/sh",
              "-c",
              "ulimit -v " + std::to_string(MEMORY_MB * 1024) + " && exec \"$0\" \"$@\"",
              RS485BUS_PATH,
              "timeline",
              input.string(),
              "-o",
              svg.string()};
#endif
    Process p(o);
    auto status = p.wait(60s);
    p.drain(10ms);
    ASSERT_TRUE(status.has_value()) << "still running after 60 s";
    EXPECT_EQ(*status, c.status) << p.err();
    if (c.status != 0) {
      std::string said = c.said;
      said.replace(said.find("IN"), 2, input.string());
      EXPECT_EQ(p.err(), "rs485bus: " + said + "\n");
      continue;
    }
    EXPECT_EQ(p.err(), "");
    std::error_code no_file;
    EXPECT_LT(std::filesystem::file_size(svg, no_file), MOST_SVG_BYTES) << no_file.message();
    auto [bars, why] = bars_of(svg);
    EXPECT_GE(bars, static_cast<long>(c.fewest_bars)) << why;
    EXPECT_LE(bars, static_cast<long>(c.most_bars)) << why;
  }
}

TEST(timeline, a_missing_file_is_named_with_its_reason) {
  TempDir dir;
  ProcessOptions o;
  std::string missing = (dir.path() / "no.log").string();
  o.argv = {RS485BUS_PATH, "timeline", missing, "-o", (dir.path() / "x.svg").string()};
  Process p(o);
  EXPECT_EQ(p.wait(60s), 1);
  p.drain(10ms);
  EXPECT_EQ(p.err(), "rs485bus: cannot read " + missing + ": No such file or directory\n");
}

TEST(timeline, a_full_standard_output_is_an_error) {
  TempDir dir;
  auto log = dir.write("bus.log", HEADER + line("15:04:05.100000", "pid 7 COM1 rate 9600 8N1: AT"));
  ProcessOptions o;
  o.argv = {"/bin/sh",     "-c",       "exec \"$0\" \"$@\" > /dev/full",
            RS485BUS_PATH, "timeline", log.string(),
            "-o",          "-"};
  Process p(o);
  EXPECT_EQ(p.wait(60s), 1);
  p.drain(10ms);
  EXPECT_EQ(p.err(), "rs485bus: cannot write standard output: No space left on device\n");
}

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
