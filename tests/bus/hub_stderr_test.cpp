// The hub's standard error full, unread or closed: it loses lines, never its service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <regex>

#include "wire/client.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

// The hub with one TCP slot and its standard error where a shell redirection puts
// it; past the slot, each peer is turned away with a line there. SIGPIPE as in a
// user's shell, not ignored as this test process has it.
class hub_stderr : public BusTest {
 protected:
  void start(const std::string& redirect) {
    rs485::test::ProcessOptions o;
    o.argv = {"/bin/sh", "-c",
              "exec env --default-signal=PIPE \"$0\" serve \"$1\" --tcp \"$2\" --tcp-max 1 " +
                  redirect,
              RS485BUS_PATH, bus_, std::to_string(port)};
    o.env = env();
    hub = std::make_unique<Process>(o);
  }
  // The flood of turned-away peers leaves the hub serving, and a SIGTERM ends it.
  void expect_serving_through_a_flood() {
    TcpPeer holder(port);
    ASSERT_TRUE(eventually([&] { return clients_now() == 1; }));
    for (int i = 0; i < 300; i++) {
      ASSERT_TRUE(TcpPeer(port).hung_up()) << i;
    }
    RosterAnswer answer = query_roster(socket_path(), 2000);
    EXPECT_EQ(answer.status, QueryStatus::answered) << answer.error;
  }
  void expect_sigterm_ends_it() {
    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait(5s), 0) << "the hub did not end on SIGTERM";
  }
  std::uint16_t port = 0;
  std::unique_ptr<Process> hub;
};

// A FIFO the test holds open, read from only when it says.
class fifo_stderr : public hub_stderr {
 protected:
  void SetUp() override {
    hub_stderr::SetUp();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    end.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(end);
    start("2>\"" + fifo.string() + "\"");
    ASSERT_TRUE(eventually([&] {
      read_all();
      return said.find("serving") != std::string::npos;
    })) << said;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex("tcp stations at 127\\.0\\.0\\.1:([0-9]+)")))
        << said;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  void read_all() {
    std::array<char, 65536> buf{};
    for (ssize_t n; (n = ::read(end.get(), buf.data(), buf.size())) > 0;) {
      said.append(buf.data(), std::size_t(n));
    }
  }
  std::filesystem::path fifo = dir_.path() / "stderr";
  UniqueFd end;  // the only reader
  std::string said;
};

// Standard error on a FIFO that nobody reads, full: the hub blocked in its first
// write there (a peer turned away), and from then on served nobody: `list` went
// unanswered and SIGTERM waited. A line that does not fit is lost and counted, and
// the count said once a line fits again.
TEST_F(fifo_stderr, a_full_standard_error_never_stops_the_hub) {
  const std::string junk(4096, 'j');
  while (::write(end.get(), junk.data(), junk.size()) > 0) {
  }
  while (::write(end.get(), "j", 1) > 0) {
  }
  expect_serving_through_a_flood();
  said.clear();
  read_all();  // room again: the next event says what was lost
  EXPECT_TRUE(TcpPeer(port).hung_up());
  expect_sigterm_ends_it();
  read_all();
  said.erase(0, said.find_first_not_of('j'));
  EXPECT_TRUE(std::regex_search(
      said, std::regex("': [0-9]+ lines of this hub's messages were lost: standard error "
                       "was full\n")))
      << said;
}

// Nobody reads standard error any more: its lines are lost, not the hub.
TEST_F(fifo_stderr, a_standard_error_nobody_reads_any_more_never_stops_the_hub) {
  end.reset();
  expect_serving_through_a_flood();
  expect_sigterm_ends_it();
}

// Started with standard error closed, the hub's listening socket took descriptor 2,
// and its first line there killed it (SIGPIPE). The port is one the system just gave.
TEST_F(hub_stderr, a_closed_standard_error_never_stops_the_hub) {
  {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  start("2>&-");
  ASSERT_TRUE(eventually([&] { return TcpPeer(port).error() == 0; })) << "not listening";
  EXPECT_TRUE(hub->running());
  expect_serving_through_a_flood();
  expect_sigterm_ends_it();
}

}  // namespace
}  // namespace rs485::bus::test
