// `rs485bus bridge` joins a "real" line (a socat pty pair, pyserial on its far end)
// to the bus, directly and through ser2net: what crosses it, and in which direction.
#include <gtest/gtest.h>

#include <sstream>

#include "real/open_bus_fixture.h"

namespace rs485::test {
namespace {

// What the monitor showed `sender` ("COM1", "bridge") sending, its lines joined: a
// station descheduled mid-line splits it in two there, as a real sender would.
std::string sent_by(const std::string& monitor, const std::string& sender) {
  std::string joined;
  std::istringstream lines(monitor);
  const std::string tag = " " + sender + " rate ";
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    std::size_t text = line.find(": ", at);
    if (text != std::string::npos) joined += line.substr(text + 2);
  }
  return joined;
}

// Waits (bounded) until the monitor has shown `sender` sending `text`.
bool shows(Process& monitor, const std::string& sender, const std::string& text) {
  return eventually([&] {
    monitor.drain(5ms);
    return sent_by(monitor.out(), sender) == text;
  }, 20s);
}

enum class Path { direct, ser2net_raw, ser2net_rfc2217 };

// The bridge reaches the pty line directly, or through ser2net.
class bridged : public open_bus, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    open_bus::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(make_line());
    if (IsSkipped()) return;
    setting_ = "serialdev," + adapter;
    if (GetParam() != Path::direct) {
      auto program = find_program("ser2net");
      if (!program) GTEST_SKIP() << "ser2net is missing (scripts/setup installs it)";
      auto mode = GetParam() == Path::ser2net_raw ? Ser2net::Mode::raw : Ser2net::Mode::rfc2217;
      ser2net_ = std::make_unique<Ser2net>(*program, adapter, mode, free_tcp_port());
      ASSERT_TRUE(ser2net_->accepting());
      setting_ = ser2net_->client_setting();
    }
  }
  std::unique_ptr<Ser2net> ser2net_;
  std::string setting_;
};

// A master of ours on the virtual bus asks remote 1, which is the real device; the
// monitor sees the question from the master and the answer from the bridge.
TEST_P(bridged, a_virtual_master_and_a_real_device_exchange_lines) {
  auto monitor = busctl({"monitor", "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  auto bridge = busctl({"bridge", "--rate", "9600", "e2e", setting_});
  auto real = pyserial("answer", device, 9600, "Echo from remote_PC_1");
  auto m = master(9600);
  ASSERT_TRUE(bridge->wait_error("open, the line at 9600 8N1, on bus 'e2e'")) << bridge->err();
  ASSERT_TRUE(real->wait_error("ready")) << real->err();
  command(*m, "&001HI");
  EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_1") << bridge->err() << monitor->out();
  ASSERT_EQ(real->wait(30s), 0) << real->err();
  EXPECT_EQ(real->out(), "&001HI\r");
  EXPECT_TRUE(shows(*monitor, "COM1", "&001HI\\r")) << monitor->out();
  EXPECT_TRUE(shows(*monitor, "bridge", "Echo from remote_PC_1\\r")) << monitor->out();
  std::string roster = list();
  EXPECT_NE(roster.find(" bridge " + setting_ + " 9600 8N1\n"), std::string::npos) << roster;
  m->write("q\n");
  m->wait();
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(20s), 0) << bridge->err();
}

// ser2net killed under the bridge: said once, reopened every 500 ms, and the line
// works again once ser2net is back (over RFC 2217 with its rate set again).
class over_ser2net : public bridged {};

TEST_P(over_ser2net, the_bridge_reconnects_after_the_network_port_comes_back) {
  auto bridge = busctl({"bridge", "--rate", "9600", "e2e", setting_});
  auto m = master(9600);
  ASSERT_TRUE(bridge->wait_error("open, the line at 9600 8N1")) << bridge->err();
  ser2net_->kill();
  ASSERT_TRUE(bridge->wait_error("lost: the far end closed the connection")) << bridge->err();
  ser2net_->start();
  ASSERT_TRUE(ser2net_->accepting());
  ASSERT_TRUE(bridge->wait_error("open again")) << bridge->err();
  auto real = pyserial("answer", device, 9600, "Echo from remote_PC_1");
  ASSERT_TRUE(real->wait_error("ready")) << real->err();
  command(*m, "&001HI");
  EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_1") << bridge->err();
  EXPECT_EQ(real->wait(30s), 0) << real->err();
}

// How each path shows in test names.
std::string path_name(const ::testing::TestParamInfo<Path>& param_info) {
  switch (param_info.param) {
    case Path::direct: return "direct";
    case Path::ser2net_raw: return "ser2net_raw";
    default: return "ser2net_rfc2217";
  }
}

INSTANTIATE_TEST_SUITE_P(paths, bridged, ::testing::Values(Path::direct, Path::ser2net_raw, Path::ser2net_rfc2217),
                         path_name);
INSTANTIATE_TEST_SUITE_P(paths, over_ser2net, ::testing::Values(Path::ser2net_raw, Path::ser2net_rfc2217), path_name);

// A two-wire adapter, played by an echoing far end: with --echo strip the echoes of
// the master's line never reach the bus, and remote 1 answers it; an echo that came
// back different collided on the line, and the monitor marks it.
class echoing : public open_bus, public ::testing::WithParamInterface<std::string> {};

TEST_P(echoing, strip_takes_out_our_characters_and_marks_a_wrong_one_as_a_collision) {
  ASSERT_NO_FATAL_FAILURE(make_line());
  if (IsSkipped()) return;
  auto monitor = busctl({"monitor", "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  auto r1 = remote(1, 9600);
  auto bridge = busctl({"bridge", "--echo", "strip", "--rate", "9600", "e2e", "serialdev," + adapter});
  auto far = pyserial("echo", device, 9600, GetParam(), 1);
  ASSERT_TRUE(bridge->wait_error("open, the line at 9600 8N1")) << bridge->err();
  ASSERT_TRUE(far->wait_error("ready")) << far->err();
  auto m = master(9600);
  command(*m, "&001HI");
  ASSERT_EQ(far->wait(30s), 0) << far->err();
  EXPECT_TRUE(far->out().starts_with("&001HI\r")) << far->out();
  if (GetParam() == "same") {
    EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_1");
    std::string roster = list();
    EXPECT_NE(roster.find(" 29 characters relayed, 0 collided"), std::string::npos) << roster;
  } else {
    EXPECT_TRUE(monitor->wait_output("[COLLISION]")) << monitor->out();
  }
}

INSTANTIATE_TEST_SUITE_P(echoes, echoing, ::testing::Values("same", "collide"),
                         [](const auto& param_info) { return param_info.param; });

// A sniffer hears the real line and puts it on the bus, but never transmits: the
// remote's answer never reaches the device.
TEST_F(open_bus, a_listen_only_bridge_never_transmits) {
  ASSERT_NO_FATAL_FAILURE(make_line());
  if (IsSkipped()) return;
  auto monitor = busctl({"monitor", "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  auto r1 = remote(1, 9600);
  auto bridge = busctl({"bridge", "--listen-only", "--rate", "9600", "e2e", "serialdev," + adapter});
  ASSERT_TRUE(bridge->wait_error("open, the line at 9600 8N1")) << bridge->err();
  auto asker = pyserial("ask", device, 9600, "&001HI", 2);
  ASSERT_EQ(asker->wait(30s), 0) << asker->err();
  EXPECT_TRUE(r1->wait_output("Receive=&001HI --> this is my command")) << r1->out();
  EXPECT_TRUE(shows(*monitor, "bridge", "&001HI\\r")) << monitor->out();
  // The answer crossed the bus and never went out to the device.
  EXPECT_TRUE(shows(*monitor, "COM1", "Echo from remote_PC_1\\r")) << monitor->out();
  EXPECT_EQ(asker->out(), "");
}

// Without --rate the line follows the bus: stations at 19200 make it 19200.
TEST_F(open_bus, the_line_follows_the_most_common_rate_of_the_bus) {
  ASSERT_NO_FATAL_FAILURE(make_line());
  if (IsSkipped()) return;
  auto r1 = remote(1, 19200);
  auto r2 = remote(2, 19200);
  auto bridge = busctl({"bridge", "e2e", "serialdev," + adapter});
  ASSERT_TRUE(bridge->wait_error("open, the line at")) << bridge->err();
  auto m = master(19200);
  command(*m, "&002HI");
  EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_2");
  EXPECT_TRUE(bridge->wait_error("the line now runs at 19200 8N1")) << bridge->err();
}

}  // namespace
}  // namespace rs485::test
