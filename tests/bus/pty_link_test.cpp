#include "bus/pty_link.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <fstream>

#include "bus/pty_station.h"
#include "bus/pty_termios.h"
#include "support/process.h"

namespace rs485::bus {
namespace {

namespace fs = std::filesystem;

TEST(pty_link, a_frame_suffix_is_taken_and_any_other_colon_belongs_to_the_path) {
  struct Case {
    const char* text;
    const char* path;
    std::uint8_t lcr;
  };
  const Case cases[] = {
      {"/tmp/ttyV0", "/tmp/ttyV0", UART_LCR_WLEN8},
      {"ttyV0:8E1", "ttyV0", UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR},
      {"a:b:7O2", "a:b", 0x02 | UART_LCR_PARITY | UART_LCR_STOP},
      {"odd:name", "odd:name", UART_LCR_WLEN8},
      {"q:8e1", "q", UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR},
      {"q:5s1.5", "q", UART_LCR_PARITY | UART_LCR_SPAR | UART_LCR_EPAR | UART_LCR_STOP},
  };
  for (const Case& c : cases) {
    auto spec = parse_pty_link(c.text);
    ASSERT_TRUE(spec) << c.text;
    EXPECT_EQ(spec->path, c.path);
    EXPECT_EQ(spec->lcr, c.lcr) << c.text;
  }
  // A tail that starts as a frame must be one; nothing else is taken for a path.
  for (const char* bad : {"", ":8N1", "q:9N1", ":9N1", "q:8X1", "q:8N1.5", "q:5N2", "q:8N", "q:8E1x", "q:"}) {
    auto spec = parse_pty_link(bad);
    EXPECT_FALSE(spec) << bad << " is " << (spec ? spec->path : "");
  }
}

TEST(pty_link, the_programs_rate_and_stop_bits_make_the_frame_and_rates_no_16550_makes_none) {
  struct Case {
    speed_t speed;
    bool cstopb;
    std::uint8_t link_lcr;
    std::optional<Frame> frame;
  };
  const std::uint8_t e81 = UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR;
  const Case cases[] = {
      {B1200, false, UART_LCR_WLEN8, Frame{96, UART_LCR_WLEN8}},
      {B19200, false, e81, Frame{6, e81}},
      {B115200, true, UART_LCR_WLEN8, Frame{1, UART_LCR_WLEN8 | UART_LCR_STOP}},
      {B9600, false, UART_LCR_WLEN8 | UART_LCR_STOP, Frame{12, UART_LCR_WLEN8 | UART_LCR_STOP}},
      {B230400, false, UART_LCR_WLEN8, std::nullopt},
      {B110, false, UART_LCR_WLEN8, std::nullopt},
      {B0, false, UART_LCR_WLEN8, std::nullopt},
  };
  for (const Case& c : cases) {
    termios t{};
    cfsetospeed(&t, c.speed);
    if (c.cstopb) t.c_cflag |= CSTOPB;
    EXPECT_EQ(pty_frame(t, c.link_lcr), c.frame) << speed_rate(c.speed);
  }
}

TEST(pty_link, an_existing_file_is_refused_a_dangling_link_taken_and_only_our_link_removed) {
  test::TempDir dir;
  fs::path file = dir.write("file", "data");
  EXPECT_FALSE(LinkClaim::make(file, "/dev/null"));
  EXPECT_TRUE(fs::is_regular_file(file));

  fs::path left = dir.path() / "left";
  fs::create_symlink(dir.path() / "gone", left);
  {
    auto claim = LinkClaim::make(left, "/dev/null");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(fs::read_symlink(left), "/dev/null");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));

  fs::path taken = dir.path() / "taken";
  {
    auto claim = LinkClaim::make(taken, "/dev/null");
    ASSERT_TRUE(claim);
    // Someone else's file put there meanwhile stays.
    fs::remove(taken);
    std::ofstream(taken) << "theirs";
  }
  EXPECT_TRUE(fs::is_regular_file(taken));
}

}  // namespace
}  // namespace rs485::bus
