#include "bus/pty_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bus/hub_lifecycle.h"
#include "bus/pty_station.h"
#include "bus/pty_termios.h"
#include "bus/runtime_dir.h"
#include "bus_fixture.h"
#include "support/process.h"

namespace rs485::bus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  rs485::test::TempDir dir;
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

// A stand-in hub on the bus's socket sees each message a link sends as it was sent.
class pty_gathering : public test::BusTest {
 protected:
  // The character messages that bring `count` characters, or those that came
  // within the limit.
  std::vector<std::vector<CharRecord>> messages(int hub, std::size_t count) {
    std::vector<std::vector<CharRecord>> got;
    std::size_t chars = 0;
    Received r;
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (chars < count && std::chrono::steady_clock::now() < give_up) {
      pollfd p{hub, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      bool closed = false;
      while (r.read(hub, closed)) {
        if (r.type() != MsgType::chars) continue;
        got.push_back(r.records<CharRecord>());
        chars += got.back().size();
      }
      if (closed) break;
    }
    return got;
  }
};

// One message wakes the hub and each listener once for the line, as our own
// stations' lines do; the line is still sent at the program's rate.
TEST_F(pty_gathering, a_programs_write_reaches_the_hub_in_one_message_a_character_time_apart) {
  auto dir = open_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto listener = listen_bus(*dir, bus_);
  ASSERT_TRUE(listener) << listener.error();
  fs::path link = dir_.path() / "port";
  auto pty = rs485bus({"pty", bus_, link.string()});
  ASSERT_TRUE(pty->wait_output(link.string() + " -> /dev/pts/")) << pty->err();
  pollfd waiting{listener->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
  UniqueFd hub(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(hub);

  UniqueFd port(::open(link.c_str(), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(port);
  termios t{};
  ASSERT_EQ(tcgetattr(port.get(), &t), 0);
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  ASSERT_EQ(tcsetattr(port.get(), TCSANOW, &t), 0);
  std::this_thread::sleep_for(200ms);  // the link takes up the program's rate on its own timer too
  const std::string line = "&001HELLO\r";
  ASSERT_EQ(::write(port.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));

  auto got = messages(hub.get(), line.size());
  ASSERT_EQ(got.size(), 1u) << "the line came in " << got.size() << " messages";
  const std::vector<CharRecord>& recs = got.front();
  ASSERT_EQ(recs.size(), line.size());
  const Frame at_9600{12, UART_LCR_WLEN8};
  for (std::size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(recs[i].byte, static_cast<std::uint8_t>(line[i])) << i;
    EXPECT_EQ(recs[i].frame(), at_9600) << i;
    EXPECT_EQ(recs[i].start - recs.front().start, i * at_9600.char_time()) << i;
  }
  fs::remove(socket_path());  // nobody to ask for a roster at the end
}

}  // namespace
}  // namespace rs485::bus
