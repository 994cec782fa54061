#include "endpoints/pty_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "hub/hub_lifecycle.h"
#include "wire/bus_socket.h"
#include "endpoints/pty_station.h"
#include "endpoints/pty_termios.h"
#include "wire/runtime_dir.h"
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
  using Messages = std::vector<std::vector<CharRecord>>;
  // The character messages the link sends until `done` holds for them, or those
  // that came within the limit.
  Messages messages(const std::function<bool(const Messages&)>& done) {
    Messages got;
    Received r;
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done(got) && std::chrono::steady_clock::now() < give_up) {
      pollfd p{hub_fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      bool closed = false;
      while (r.read(hub_fd_.get(), closed)) {
        if (r.type() == MsgType::chars) got.push_back(r.records<CharRecord>());
      }
      if (closed) break;
    }
    return got;
  }
  static std::string bytes_of(const Messages& got) {
    std::string s;
    for (const auto& m : got) {
      for (const CharRecord& r : m) s += static_cast<char>(r.byte);
    }
    return s;
  }

  // `rs485bus pty` with one link, joined to the stand-in hub; the test is the
  // program that holds the link.
  void SetUp() override {
    test::BusTest::SetUp();
    auto dir = open_runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    auto listener = listen_bus(*dir, bus_);
    ASSERT_TRUE(listener) << listener.error();
    fs::path link = dir_.path() / "port";
    pty_ = rs485bus({"pty", bus_, link.string()});
    ASSERT_TRUE(pty_->wait_output(link.string() + " -> /dev/pts/")) << pty_->err();
    pollfd waiting{listener->get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    hub_fd_ = UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(hub_fd_);
    port_ = UniqueFd(::open(link.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(port_);
  }
  void TearDown() override {
    fs::remove(socket_path());  // nobody to ask for a roster at the end
    test::BusTest::TearDown();
  }
  void set_speed(speed_t speed) {
    termios t{};
    ASSERT_EQ(tcgetattr(port_.get(), &t), 0);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    ASSERT_EQ(tcsetattr(port_.get(), TCSANOW, &t), 0);
    std::this_thread::sleep_for(200ms);  // the link takes up the program's rate on its own timer too
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(port_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::unique_ptr<rs485::test::Process> pty_;
  UniqueFd hub_fd_, port_;
};

// One message wakes the hub and each listener once for the line, as our own
// stations' lines do; the line is still sent at the program's rate.
TEST_F(pty_gathering, a_programs_write_reaches_the_hub_in_one_message_a_character_time_apart) {
  set_speed(B9600);
  const std::string line = "&001HELLO\r";
  write(line);

  auto got = messages([&](const Messages& m) { return bytes_of(m).size() >= line.size(); });
  ASSERT_EQ(got.size(), 1u) << "the line came in " << got.size() << " messages";
  const std::vector<CharRecord>& recs = got.front();
  ASSERT_EQ(recs.size(), line.size());
  const Frame at_9600{12, UART_LCR_WLEN8};
  for (std::size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(recs[i].byte, static_cast<std::uint8_t>(line[i])) << i;
    EXPECT_EQ(recs[i].frame(), at_9600) << i;
    EXPECT_EQ(recs[i].start - recs.front().start, i * at_9600.char_time()) << i;
  }
}

// A write longer than the link takes ahead of the line goes in long pieces too,
// not a character a message once the link is ahead.
TEST_F(pty_gathering, a_long_write_goes_to_the_hub_in_long_pieces) {
  set_speed(B115200);
  std::string text;  // 0.26 s on the line, more than twice what the link takes ahead
  for (int i = 0; i < 3000; i++) text += static_cast<char>('0' + i % 75);
  write(text);
  auto got = messages([&](const Messages& m) { return bytes_of(m).size() >= text.size(); });
  EXPECT_TRUE(bytes_of(got) == text) << bytes_of(got).size() << " heard";
  EXPECT_LE(got.size(), text.size() / 100) << "pieces of " << text.size() / got.size() << " on average";
}

// A hub that does not read for a while fills the link's socket; what the link
// then holds (its newest characters) goes once the hub reads again, with no
// further write to carry it.
TEST_F(pty_gathering, what_a_full_socket_held_back_goes_once_the_hub_reads_again) {
  set_speed(B115200);
  std::string text;  // 1.7 s on the line, 600 kB of messages: more than a socket takes
  for (int i = 0; i < 20000; i++) text += static_cast<char>('0' + i % 75);
  std::thread writer([&] { write(text); });
  std::this_thread::sleep_for(2500ms);
  writer.join();
  const std::string newest = text.substr(text.size() - 100);
  std::string heard = bytes_of(messages([&](const Messages& m) { return bytes_of(m).ends_with(newest); }));
  EXPECT_TRUE(heard.ends_with(newest)) << heard.size() << " heard, ending " << heard.substr(heard.size() - 20);
}

}  // namespace
}  // namespace rs485::bus
