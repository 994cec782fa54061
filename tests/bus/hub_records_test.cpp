// The hub against records a broken or hostile station sends: values no UART could
// send, stamps long past, an absurdly slow character, a heap at one instant.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "wire/bus_wire.h"
#include "wire/client.h"
#include "hub_abuse_fixture.h"

namespace rs485::bus::test {
namespace {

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

}  // namespace
}  // namespace rs485::bus::test
