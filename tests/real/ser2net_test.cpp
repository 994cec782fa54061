// Network serial ports: ser2net on loopback bridging a pty, raw and RFC 2217.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "real/real_peers.h"
#include "uart/uart.h"

namespace rs485::test {
namespace {

class ser2net_link : public ::testing::TestWithParam<Ser2net::Mode> {
 protected:
  void SetUp() override {
    auto program = find_program("ser2net");
    if (!program) GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    server = std::make_unique<Ser2net>(*program, device.path(), GetParam(), free_tcp_port());
    ASSERT_TRUE(server->accepting());
    station = std::make_unique<GensioStation>(server->client_setting());
    ASSERT_TRUE(station->wait_open());
    station->open_com(115200);
  }
  Pty device;
  Responder far{device.master(), echo_from_remote_1};
  std::unique_ptr<Ser2net> server;
  std::unique_ptr<GensioStation> station;
};

// Raw TCP carries only the data: the device keeps ser2net's rate. RFC 2217 carries
// the rate the driver programs.
TEST_P(ser2net_link, exchanges_lines_and_carries_the_rate_over_rfc2217) {
  EXPECT_EQ(station->exchange("&001"), "Echo from remote_PC_1");
  speed_t expected = GetParam() == Ser2net::Mode::rfc2217 ? B115200 : B9600;
  EXPECT_TRUE(eventually([&] { return device.speed() == expected; }));
  EXPECT_EQ(device.speed(), expected);
  EXPECT_TRUE(station->messages().all().empty()) << station->messages().all().front();
}

// ser2net killed mid-run: silence, then a new connection and the rate sent again
// (a new ser2net connection starts at its configured 9600).
TEST_P(ser2net_link, reconnects_after_the_server_restarts) {
  ASSERT_EQ(station->exchange("&001"), "Echo from remote_PC_1");

  server->kill();
  Messages& said = station->messages();
  ASSERT_TRUE(said.wait_for("lost: the far end closed the connection"));
  std::int16_t status = 0;
  station->send("&001");
  station->receive(status, 60001);
  EXPECT_EQ(status, COM_TIMEOUT);

  ASSERT_TRUE(said.wait_for("connection refused"));
  // While the server is away, retrying every half second costs next to nothing.
  double before = cpu_seconds(getpid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds(getpid()) - before, 0.5) << "the station spins while the server is away";
  server->start();
  ASSERT_TRUE(said.wait_for("open again"));
  if (GetParam() == Ser2net::Mode::rfc2217) {
    EXPECT_TRUE(said.wait_for("open again; line settings sent again"));
    EXPECT_TRUE(eventually([&] { return device.speed() == B115200; }));
  }
  EXPECT_EQ(station->exchange("&001"), "Echo from remote_PC_1");
}

// ser2net's accepter as it comes (Nagle on) sends a line's first byte alone and the
// rest only once that byte is ACKed: were the ACK delayed (40 ms on Linux), every
// round trip would take that long.
TEST(ser2net_nagle, round_trips_do_not_wait_for_delayed_acks) {
  constexpr int RATE = 57600;
  constexpr int ROUNDS = 50;
  constexpr auto DELAYED_ACK = 40ms;
  auto program = find_program("ser2net");
  if (!program) GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
  Pty device;
  Responder far{device.master(), echo_from_remote_1, std::chrono::microseconds(10'000'000 / RATE)};
  Ser2net server(*program, device.path(), Ser2net::Mode::raw, free_tcp_port(), RATE);
  ASSERT_TRUE(server.accepting());
  GensioStation station(server.client_setting());
  ASSERT_TRUE(station.wait_open());
  station.open_com(RATE);
  ASSERT_EQ(station.exchange("&001"), "Echo from remote_PC_1");
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < ROUNDS; n++) ASSERT_EQ(station.exchange("&001"), "Echo from remote_PC_1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, ROUNDS * DELAYED_ACK * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(modes, ser2net_link,
                         ::testing::Values(Ser2net::Mode::raw, Ser2net::Mode::rfc2217),
                         [](const auto& param_info) {
                           return param_info.param == Ser2net::Mode::raw ? "raw" : "rfc2217";
                         });

}  // namespace
}  // namespace rs485::test
