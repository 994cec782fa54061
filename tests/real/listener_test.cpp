// Programs of others reach the bus through serve's listeners: pyserial over RFC
// 2217, raw TCP peers, and a station of ours through gensio's RFC 2217 client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "common/unique_fd.h"
#include "real/open_bus_fixture.h"

namespace rs485::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// The client sets 57600; the remote is at 57600, so only a station at the rate the
// client set hears it. Telnet negotiation stays off the bus: it carries the 29
// characters of the two lines and nothing else. The wire takes 5.6 ms for a command
// and its echo; when the reply left in pieces, each waiting for the client's delayed
// ACK, a round trip took 44 to 48 ms.
TEST_F(open_bus, pyserial_over_rfc2217_reaches_a_remote_at_the_rate_it_set_at_line_speed) {
  int port = 0;
  auto hub = serve({"--rfc2217", "0"}, "rfc2217", port);
  ASSERT_NE(port, 0) << hub->err();
  auto r1 = remote(1, 57600);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
  auto client = pyserial("ask", url, 57600, "&001HI");
  ASSERT_EQ(client->wait(30s), 0) << client->err();
  EXPECT_EQ(client->out(), "Echo from remote_PC_1\r");
  std::string roster = list();
  EXPECT_NE(roster.find(" 29 characters relayed"), std::string::npos) << roster;

  auto timed = pyserial("time", url, 57600, "&001HELLO");
  ASSERT_EQ(timed->wait(60s), 0) << timed->out() << timed->err();
  EXPECT_LT(std::stod(timed->out()), 20.0) << "median round trip, ms";
  std::printf("rfc2217 round trip at 57600, median of 20: %s ms (wire 5.6 ms)\n", timed->out().c_str());
  r1->write("k");
  EXPECT_EQ(r1->wait(), 0);
}

// gensio listens with room for 5 waiting connections; past them each waited a second
// for its SYN to be sent again (60 cycles took 6 to 8 s). A retransmitted SYN shows as
// a connect that takes a second or more.
TEST_F(served, a_burst_of_connections_to_the_rfc2217_listener_is_taken_without_a_stall) {
  int port = 0;
  auto hub = serve({"--rfc2217", "0"}, "rfc2217", port);
  ASSERT_NE(port, 0) << hub->err();
  sockaddr_in a = loopback(port);
  for (int i = 0; i < 60; i++) {
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms)
        << "connection " << i << " waited for a SYN again";
  }
  EXPECT_TRUE(eventually([&] { return list().find("\n  tcp ") == std::string::npos; }, 20s))
      << list();
}

// A program that writes its next line the moment the last answer's last byte reaches
// it: the hub hands that byte over a little before its stop bit ends, and stamped the
// program's answer from when it arrived, over that stop bit: a collision, about one
// round in 50 on two busy cores, and the remote never heard the command.
TEST_F(served, a_tcp_peer_answering_at_once_never_collides_with_what_it_heard) {
  int port = 0;
  auto hub = serve({"--tcp", "0", "--tcp-rate", "57600"}, "tcp", port);
  ASSERT_NE(port, 0) << hub->err();
  auto r1 = remote(1, 57600);
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval limit{5, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string command = "&001HELLO\r";
  for (int round = 0; round < 300; round++) {
    ASSERT_EQ(::send(s.get(), command.data(), command.size(), MSG_NOSIGNAL), ssize_t(command.size()));
    std::string got;
    char c = 0;
    while (got.empty() || got.back() != '\r') {
      ASSERT_EQ(::recv(s.get(), &c, 1, 0), 1) << "no answer in round " << round << ", got " << got;
      got += c;
    }
    ASSERT_EQ(got, "Echo from remote_PC_1\r") << "round " << round;
  }
  EXPECT_NE(list().find(" 0 collided"), std::string::npos) << list();
}

// At 50 bit/s 27 characters are 5.4 s of line: read at once, the last were stamped
// more than 5 s ahead, and the hub hung up on the client for its own stamps.
TEST_F(open_bus, a_slow_rfc2217_client_is_read_at_its_rate_and_never_hung_up_on) {
  int port = 0;
  auto hub = serve({"--rfc2217", "0"}, "rfc2217", port);
  ASSERT_NE(port, 0) << hub->err();
  auto client =
      pyserial("ask", "rfc2217://127.0.0.1:" + std::to_string(port), 50, std::string(26, 'U'), 10);
  EXPECT_TRUE(
      eventually([&] { return list().find(" 27 characters relayed") != std::string::npos; }, 60s))
      << list();
  hub->drain(50ms);
  EXPECT_EQ(hub->err().find("hung up"), std::string::npos) << hub->err();
}

// A client that shuts down its sending side (socat -t, nc -N) still reads: the hub
// let it go at that EOF, before the remote's answer. Once its line is quiet it is
// let go, so socat ends long before its own 60 s.
TEST_F(served, a_tcp_client_that_shuts_down_its_sending_side_still_gets_the_answer) {
  auto socat = find_program("socat");
  if (!socat) GTEST_SKIP() << "socat is missing (scripts/setup installs it)";
  int port = 0;
  auto hub = serve({"--tcp", "0"}, "tcp", port);
  ASSERT_NE(port, 0) << hub->err();
  auto r1 = remote(1, 9600);
  Process client(ProcessOptions{{*socat, "-t", "60", "-", "TCP:127.0.0.1:" + std::to_string(port)},
                                dirs.path(),
                                {},
                                {},
                                false});
  client.write("&001HELLO\r");
  client.close_input();
  EXPECT_TRUE(client.wait_output("Echo from remote_PC_1\r")) << client.out();
  EXPECT_EQ(client.wait(30s), 0);
}

// The pyserial client sets 9600; a remote at 57600 hears garbage, never the command.
TEST_F(open_bus, an_rfc2217_client_at_another_rate_is_not_understood) {
  int port = 0;
  auto hub = serve({"--rfc2217", "0"}, "rfc2217", port);
  ASSERT_NE(port, 0) << hub->err();
  auto r1 = remote(1, 57600);
  auto client = pyserial("ask", "rfc2217://127.0.0.1:" + std::to_string(port), 9600, "&001HI", 2);
  client->wait(30s);
  EXPECT_EQ(client->out().find("Echo from"), std::string::npos) << client->out();
  EXPECT_EQ(r1->out().find("this is my command"), std::string::npos) << r1->out();
}

// A master of ours whose COM1 is gensio's RFC 2217 client: its driver's 19200 is
// the rate the hub gives it.
TEST_F(served, a_station_of_ours_over_rfc2217_reaches_a_remote_at_its_rate) {
  int port = 0;
  auto hub = serve({"--rfc2217", "0"}, "rfc2217", port);
  ASSERT_NE(port, 0) << hub->err();
  auto r1 = remote(1, 19200);
  dirs.write("rfc-master/ADDR.DAT", "0 1 19200");
  auto environment = env();
  environment["RS485_COM1"] = "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port);
  Process m(ProcessOptions{{RS485TEST_PATH}, dirs.path() / "rfc-master", environment, {"RS485_TRACE"}, false});
  ASSERT_TRUE(m.wait_output("Command="));
  command(m, "&001HI");
  EXPECT_EQ(last_report(m), "Receive=Echo from remote_PC_1");
  std::string roster = list();
  EXPECT_TRUE(std::regex_search(roster, std::regex("\n  tcp 127\\.0\\.0\\.1:[0-9]+ 19200 8N1\n"))) << roster;
}

// A port another program listens on: serve says so, in the system's words, and fails.
TEST_F(served, a_listener_port_in_use_is_named_and_serving_fails) {
  int port = free_tcp_port();
  UniqueFd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  for (std::string option : {"--tcp", "--rfc2217"}) {
    auto p = busctl({"serve", "e2e", option, std::to_string(port)});
    EXPECT_EQ(p->wait(), 1) << option;
    std::string says = std::string(":").append(std::to_string(port)).append(": Address already in use");
    EXPECT_NE(p->err().find(says), std::string::npos) << p->err();
  }
}

}  // namespace
}  // namespace rs485::test
