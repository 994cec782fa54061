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
#include "timeline_fixture.h"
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

}  // namespace
}  // namespace rs485::bus::test
