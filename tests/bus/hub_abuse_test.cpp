// The hub against what a hostile or broken local process can throw at it: records
// with impossible values, floods of peers and bytes, running out of descriptors.
// Every check is that the hub goes on serving within a generous bound.
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include "wire/bus_wire.h"
#include "wire/client.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

const Frame B9600{12, UART_LCR_WLEN8};
const BusWire::Options NO_START{false};
constexpr std::uint64_t END_OF_TIME = std::numeric_limits<std::uint64_t>::max();

// A station that speaks the protocol but stamps its records as it likes.
class RawStation {
 public:
  explicit RawStation(std::string_view bus) {
    Hello hello;
    hello.pid = static_cast<std::uint32_t>(getpid());
    hello.com = 3;
    Connection c = connect_bus(bus, hello, false);
    fd_ = std::move(c.fd);
    EXPECT_TRUE(fd_ && await_welcome(fd_.get(), 5000)) << c.error;
  }
  // Sends `records` in messages of MAX_RECORDS, waiting (bounded) while the socket is full.
  void send(const std::vector<CharRecord>& records) {
    for (std::size_t at = 0; at < records.size(); at += MAX_RECORDS) {
      std::size_t n = std::min(MAX_RECORDS, records.size() - at);
      Message m(MsgType::chars);
      for (std::size_t i = 0; i < n; i++) m.add(records[at + i]);
      m.set_count(static_cast<std::uint32_t>(n));
      SendResult r = SendResult::full;
      for (int tries = 0; tries < 2000 && r == SendResult::full; tries++) {
        r = send_message(fd_.get(), m);
        if (r == SendResult::full) {
          pollfd p{fd_.get(), POLLOUT, 0};
          ::poll(&p, 1, 10);
        }
      }
      if (r != SendResult::sent) return;
    }
  }
  // The hub hung up on it (after a refusal) within `limit`.
  bool hung_up(std::chrono::milliseconds limit = 10s) {
    Received in;
    return eventually([&] {
      bool closed = false;
      while (in.read(fd_.get(), closed)) {
      }
      return closed;
    }, limit);
  }

 private:
  UniqueFd fd_;
};

CharRecord record(std::uint64_t start, std::uint32_t divisor, std::uint8_t byte = 'x',
                  std::uint8_t lcr = UART_LCR_WLEN8) {
  return CharRecord::sent(byte, Frame{divisor, lcr}, start);
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// CPU seconds a process has used, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 15 && stat >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using hub_abuse = BusTest;

// The bus still carries an exchange between two ordinary stations and a TCP peer.
void expect_bus_serves(BusWire& from, BusWire& to, TcpPeer& peer, std::string_view text) {
  std::uint64_t heard = to.chars_heard();
  std::string before = peer.read(0, 0ms);
  send_text(from, text, B9600, monotonic_now());
  EXPECT_TRUE(await_heard(to, heard + text.size()));
  EXPECT_EQ(peer.read(before.size() + text.size()), before + std::string(text));
}

TEST_F(hub_abuse, a_record_no_uart_could_send_gets_its_sender_hung_up_and_named_once) {
  struct Case {
    const char* what;
    std::uint64_t start;  // a stamp, or (below NOW_PLUS) how far past the hub's clock
    std::uint32_t divisor;
  };
  constexpr std::uint64_t NOW_PLUS = std::uint64_t{1} << 62;
  const Case cases[] = {
      {"the last instant there is", END_OF_TIME, 12},
      {"a start near the end of time", END_OF_TIME - 1'000'000, 12},
      {"a start a minute ahead", 60 * SECOND, 12},
      {"divisor 0", 0, 0},
      {"a divisor past the 16-bit latch", 0, 0x100000},
      {"divisor 0xFFFFFFFF", 0, 0xFFFFFFFF},
  };
  auto ports = serve_tcp({"--tcp", "0"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  TcpPeer peer(ports[0]);
  await_clients(3);
  std::size_t said = 0, hung_up = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawStation bad(bus_);
    Nanos now = monotonic_now();
    std::uint64_t start = c.start >= NOW_PLUS ? c.start : now + c.start;
    bad.send({record(start, c.divisor), record(start, c.divisor), record(start, c.divisor)});
    EXPECT_TRUE(bad.hung_up());
    // One line per peer, not per record; a flood of peers is said at the 1st, 2nd,
    // 4th ... hang-up, with the count so far.
    hung_up++;
    if ((hung_up & (hung_up - 1)) == 0) said++;
    std::string line = "hung up on pid " + std::to_string(getpid()) + " COM3";
    EXPECT_TRUE(eventually([&] {
      hub_->drain(1ms);
      return count_of(hub_->err(), line) >= said;
    })) << hub_->err();
    EXPECT_EQ(count_of(hub_->err(), line), said) << hub_->err();
    if (hung_up > 1 && (hung_up & (hung_up - 1)) == 0) {
      EXPECT_NE(hub_->err().find("; " + std::to_string(hung_up) + " hung up so far"),
                std::string::npos);
    }
    expect_bus_serves(a, b, peer, "OK\r");
  }
}

// A stamp long past is late, not impossible (a station stopped and resumed):
// dropped and counted, and its sender stays.
TEST_F(hub_abuse, characters_stamped_long_ago_are_dropped_and_counted) {
  auto hub = serve();
  BusWire b(address(), 2, NO_START);
  RawStation late(bus_);
  await_clients(2);
  std::vector<CharRecord> old;
  for (int i = 0; i < 100; i++) old.push_back(record(static_cast<std::uint64_t>(i) * 1000, 12));
  late.send(old);
  RosterAnswer answer;
  ASSERT_TRUE(eventually([&] {
    answer = query_roster(socket_path(), 2000);
    if (answer.status != QueryStatus::answered) return false;
    auto it = std::find_if(answer.roster.clients.begin(), answer.roster.clients.end(),
                           [](const RosterEntry& e) { return e.com == 3; });
    return it != answer.roster.clients.end() && it->dropped == 100;
  })) << answer.error;
  EXPECT_EQ(b.chars_heard(), 0u);
  late.send({record(monotonic_now(), 12)});
  EXPECT_TRUE(await_heard(b, 1));
}

// One character at divisor 65535 lasts seconds; once it is over, the line is as before.
TEST_F(hub_abuse, an_absurdly_slow_character_deafens_nobody_once_it_has_passed) {
  auto hub = serve();
  BusWire slow(address(), 1, NO_START), b(address(), 2, NO_START), c(address(), 3, NO_START);
  await_clients(3);
  const Frame crawl{65535, 0};  // 5N1: 7 bits of about 0.57 s
  Nanos start = monotonic_now();
  slow.transmit(0x00, crawl, start);
  ASSERT_TRUE(await_heard(c, 1));
  Nanos over = start + crawl.char_time();
  while (monotonic_now() < over) std::this_thread::sleep_for(10ms);
  std::string text = "&003HELLO\r";
  send_text(b, text, B9600, monotonic_now());
  ASSERT_TRUE(await_heard(c, 1 + text.size()));
  std::vector<RxChar> got = take_due(c, B9600, monotonic_now() + SECOND);
  ASSERT_GE(got.size(), text.size());
  std::vector<RxChar> tail(got.end() - static_cast<std::ptrdiff_t>(text.size()), got.end());
  EXPECT_EQ(bytes_of(tail), text);
  for (const RxChar& r : tail) EXPECT_EQ(r.errors, 0);
}

// Thousands of records at one instant used to make every later one scan them all.
TEST_F(hub_abuse, a_heap_of_records_at_one_instant_does_not_stall_the_hub) {
  auto hub = serve();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  RawStation heap(bus_);
  await_clients(3);
  std::vector<CharRecord> same(229 * MAX_RECORDS, record(monotonic_now(), 12));
  heap.send(same);
  std::uint64_t heard = b.chars_heard();
  send_text(a, "OK\r", B9600, monotonic_now());
  // Seconds of stall were seen; a served hub answers in well under one.
  EXPECT_TRUE(eventually([&] {
    b.pump();
    return b.chars_heard() >= heard + 3;
  }, 2s));
}

// Flooding peers: fast as they can, each throttled to its line rate; the bus
// stays usable and a SIGTERM still ends the hub.
TEST_F(hub_abuse, a_flood_of_tcp_peers_leaves_the_bus_serving_and_a_sigterm_ends_it) {
  constexpr int PEERS = 80;
  auto ports = serve_tcp({"--tcp", "0", "--tcp-rate", "115200", "--tcp-max", "100"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int i = 0; i < PEERS; i++) peers.push_back(std::make_unique<TcpPeer>(ports[0]));
  await_clients(2 + PEERS);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string garbage(4096, '\0');
    for (std::size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>(i * 7);
    char sink[4096];
    while (!stop) {
      for (const auto& p : peers) {
        ::send(p->fd(), garbage.data(), garbage.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (::recv(p->fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
    }
  });
  double cpu_before = cpu_seconds(hub_->pid());
  Nanos flood_start = monotonic_now();
  // During about three seconds of flood: `list` answers and the stations' characters cross.
  for (int round = 0; round < 3; round++) {
    std::uint64_t heard = b.chars_heard();
    send_text(a, "OK\r", B9600, monotonic_now());
    RosterAnswer answer = query_roster(socket_path(), 2000);
    EXPECT_EQ(answer.status, QueryStatus::answered) << "round " << round;
    EXPECT_TRUE(eventually([&] {
      b.pump();
      return b.chars_heard() >= heard + 3;
    }, 3s)) << "round " << round;
    std::this_thread::sleep_for(700ms);
  }
  double cpu = (cpu_seconds(hub_->pid()) - cpu_before) / (double(monotonic_now() - flood_start) / SECOND);
  hub_->signal(SIGTERM);
  Nanos signalled = monotonic_now();
  auto status = hub_->wait(5s);
  Nanos took = monotonic_now() - signalled;
  stop = true;
  flood.join();
  EXPECT_EQ(status, 0) << "the hub did not end on SIGTERM under the flood";
  std::printf("hub CPU during the flood: %.0f%% of a core; SIGTERM to exit: %.1f ms\n", cpu * 100,
              double(took) / 1e6);
}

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

// Out of descriptors, accept() fails and the listener stays ready: the hub must
// not spin on it, and those already on the bus keep their service.
TEST_F(hub_abuse, out_of_descriptors_the_hub_turns_newcomers_away_and_serves_the_rest) {
  auto ports = serve_tcp({"--tcp", "0"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  TcpPeer first(ports[0]);
  await_clients(3);
  rlimit few{24, 24};
  ASSERT_EQ(prlimit(hub_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<TcpPeer>> crowd;
  for (int i = 0; i < 40; i++) crowd.push_back(std::make_unique<TcpPeer>(ports[0]));
  std::this_thread::sleep_for(300ms);
  double before = cpu_seconds(hub_->pid());
  std::this_thread::sleep_for(1s);
  // A spinning hub takes a whole core; a waiting one next to nothing.
  EXPECT_LT(cpu_seconds(hub_->pid()) - before, 0.5) << "the hub spins on its listener";
  expect_bus_serves(a, b, first, "OK\r");
  hub_->drain(100ms);
  EXPECT_EQ(count_of(hub_->err(), "out of file descriptors"), 1u) << hub_->err();
  // The turned-away ones were hung up on, not left waiting.
  std::size_t hung_up = 0;
  for (const auto& p : crowd) hung_up += p->hung_up(100ms) ? 1 : 0;
  EXPECT_GT(hung_up, 0u);
  crowd.clear();
  EXPECT_TRUE(eventually([&] { return clients_now() == 3; }));
  TcpPeer again(ports[0]);
  EXPECT_TRUE(eventually([&] { return clients_now() == 4; }));
}

}  // namespace
}  // namespace rs485::bus::test
