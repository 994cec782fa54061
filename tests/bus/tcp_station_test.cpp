// TCP stations: a raw socket in the test joins a served bus beside a BusWire.
#include "wire/tcp_station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "wire/bus_wire.h"
#include "wire/client.h"
#include "wire/line_decode.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

const Frame B9600{12, UART_LCR_WLEN8};
const Frame B19200{6, UART_LCR_WLEN8};
const BusWire::Options NO_START{false};
constexpr std::uint32_t OTHER_LOOPBACK = 0x7F000002;  // 127.0.0.2: loopback, but not 127.0.0.1

using tcp_station = BusTest;

std::vector<LineChar> back_to_back(std::string_view text, const Frame& f, Nanos start) {
  std::vector<LineChar> line;
  for (char c : text) {
    line.push_back({start, f, static_cast<std::uint8_t>(c)});
    start += f.char_time();
  }
  return line;
}

TEST(tcp_options, reads_addresses_formats_and_rates) {
  struct Address {
    const char* text;
    std::optional<Peer> want;
  };
  const Address addresses[] = {
      {"5000", Peer{LOOPBACK, 5000}},
      {"0.0.0.0:1", Peer{0, 1}},
      {"localhost:0", Peer{LOOPBACK, 0}},
      {"10.1.2.3:65535", Peer{0x0A010203, 65535}},
      {"65536", std::nullopt},
      {"1.2.3:4", std::nullopt},
      {"host:", std::nullopt},
  };
  for (const Address& a : addresses) EXPECT_EQ(parse_tcp_address(a.text), a.want) << a.text;
  struct Format {
    const char* text;
    std::optional<std::uint8_t> lcr;
  };
  const Format formats[] = {
      {"8N1", 0x03}, {"7E1", 0x1A}, {"8O2", 0x0F}, {"6M1", 0x29}, {"8S1", 0x3B},
      {"5N1.5", 0x04}, {"5N2", std::nullopt}, {"8N1.5", std::nullopt}, {"9N1", std::nullopt},
      {"8X1", std::nullopt}, {"8N", std::nullopt},
  };
  for (const Format& f : formats) EXPECT_EQ(parse_format(f.text), f.lcr) << f.text;
  EXPECT_EQ(divisor_for_rate("9600"), 12u);
  EXPECT_EQ(divisor_for_rate("50"), 2304u);
  EXPECT_EQ(divisor_for_rate("1000"), std::nullopt);  // 115200 / 1000 is no divisor
  EXPECT_EQ(divisor_for_rate("0"), std::nullopt);
}

// The hub hands a peer each character a little before it is due. A peer that answers
// at once must not have its answer stamped over the character it answers.
TEST(tcp_station_line, an_answer_starts_no_earlier_than_the_end_of_what_it_answers) {
  TcpStation station(B9600);
  const Nanos start = 1'000'000'000;
  CharRecord heard = CharRecord::sent('\r', B9600, start);
  heard.id = 1;
  station.hear(heard);
  std::string out;
  station.take_due(heard.end(), out);
  ASSERT_EQ(out, "\r");
  CharRecord answer = station.stamp('A', heard.end() - 30 * MICROSECOND);
  EXPECT_GE(answer.start, heard.end());
}

TEST_F(tcp_station, bytes_from_the_peer_cross_the_line_back_to_back_at_the_listener_rate) {
  auto ports = serve_tcp({"--tcp", "0", "--tcp-rate", "9600"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  auto monitor = rs485bus({"monitor", bus_});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  BusWire wire(address(), 1, NO_START);
  TcpPeer peer(ports[0]);
  ASSERT_EQ(peer.error(), 0);
  await_clients(3);
  Nanos sent = monotonic_now();
  peer.write("HELLO\r");  // one write: the hub reads it in one go
  ASSERT_TRUE(await_heard(wire, 6));
  std::string got;
  std::vector<Nanos> due;
  while (auto at = wire.next_due()) {
    auto c = wire.receive(*at, B9600);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->errors, 0);
    got += static_cast<char>(c->byte);
    due.push_back(*at);
  }
  EXPECT_EQ(got, "HELLO\r");
  ASSERT_EQ(due.size(), 6u);
  EXPECT_GE(due[0], sent + B9600.char_time());      // not before it arrived
  EXPECT_LT(due[0], sent + 5'000'000'000);           // a generous bound, not a latency test
  for (std::size_t i = 1; i < due.size(); i++) EXPECT_EQ(due[i] - due[i - 1], B9600.char_time()) << i;

  std::string sender = "tcp 127.0.0.1:" + std::to_string(peer.local_port()) + " rate 9600 8N1: HELLO\\r";
  EXPECT_TRUE(monitor->wait_output(sender)) << monitor->out();
}

// A peer writing faster than its rate is read only as the line takes its bytes, at
// most a FIFO's worth ahead, and they still cross it without a gap.
TEST_F(tcp_station, a_burst_waits_in_the_peer_and_crosses_the_line_at_its_rate) {
  auto ports = serve_tcp({"--tcp", "0", "--tcp-rate", "115200"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  const Frame fast{1, UART_LCR_WLEN8};
  BusWire wire(address(), 1, NO_START);
  TcpPeer peer(ports[0]);
  await_clients(2);
  std::string burst;
  for (int i = 0; i < 1000; i++) burst += static_cast<char>('A' + i % 26);
  Nanos sent = monotonic_now();
  peer.write(burst);
  ASSERT_TRUE(await_heard(wire, burst.size()));
  // What the hub has taken in is never more than about 64 characters (and a read) ahead.
  EXPECT_GE(monotonic_now() - sent, (burst.size() - 100) * fast.char_time());
  EXPECT_FALSE(wire.receive(sent, fast));  // nothing due yet; the receiver now runs at 115200
  std::string got;
  std::optional<Nanos> previous;
  // Back to back while the hub keeps up; a loaded machine may leave gaps, but no
  // character ever starts before the one ahead of it has ended.
  while (auto at = wire.next_due()) {
    if (previous) {
      ASSERT_GE(*at - *previous, fast.char_time()) << "after " << got.size() << " characters";
    }
    previous = at;
    auto c = wire.receive(*at, fast);
    ASSERT_TRUE(c);
    got += static_cast<char>(c->byte);
  }
  EXPECT_EQ(got, burst);
}

// Below about 176 bit/s the hub read up to 80 characters, more than 5 s of line, at
// once, and then hung up on the peer for the stamps it had made itself ("stamped 5 s
// ahead"). Each peer writes all its bytes at once, on listeners of its own.
TEST_F(tcp_station, a_slow_peer_writing_at_once_is_read_at_its_rate_and_never_hung_up_on) {
  struct Case {
    const char* rate;
    std::size_t bytes;
  };
  const Case cases[] = {{"50", 27}, {"100", 52}, {"120", 64}, {"150", 90}};
  std::vector<std::string> options;
  for (const Case& c : cases) options.insert(options.end(), {"--tcp", "0", "--tcp-rate", c.rate});
  auto ports = serve_tcp(options);
  ASSERT_EQ(ports.size(), std::size(cases)) << hub_->err();
  BusWire wire(address(), 1, NO_START);
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (std::uint16_t port : ports) peers.push_back(std::make_unique<TcpPeer>(port));
  await_clients(1 + std::size(cases));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < std::size(cases); i++) {
    peers[i]->write(std::string(cases[i].bytes, 'U'));
    total += cases[i].bytes;
  }
  // The slowest takes 6 s of line.
  EXPECT_TRUE(eventually([&] {
    wire.pump();
    return wire.chars_heard() >= total;
  }, 60s)) << wire.chars_heard() << " of " << total << "\n" << hub_->err();
  for (std::size_t i = 0; i < peers.size(); i++) {
    EXPECT_FALSE(peers[i]->hung_up(100ms)) << cases[i].rate;
  }
  hub_->drain(50ms);
  EXPECT_EQ(hub_->err().find("hung up"), std::string::npos) << hub_->err();
}

// Silent connections held every slot for good: with --tcp-idle they are hung up on,
// said, and newcomers get in. A peer that talks keeps its slot, and so does one that
// only hears it.
TEST_F(tcp_station, with_tcp_idle_silent_peers_give_their_slots_back) {
  auto ports = serve_tcp({"--tcp", "0", "--tcp-max", "4", "--tcp-idle", "2"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  std::vector<std::unique_ptr<TcpPeer>> silent;
  for (int i = 0; i < 4; i++) silent.push_back(std::make_unique<TcpPeer>(ports[0]));
  EXPECT_TRUE(eventually([&] { return clients_now() == 4; }));
  EXPECT_TRUE(TcpPeer(ports[0]).hung_up());  // every slot taken
  for (const auto& p : silent) EXPECT_TRUE(p->hung_up(20s));
  EXPECT_TRUE(hub_->wait_error("silent for 2 s (--tcp-idle)")) << hub_->err();

  TcpPeer talker(ports[0]), hearer(ports[0]);
  EXPECT_TRUE(eventually([&] { return clients_now() == 2; }));
  for (int i = 0; i < 25; i++) {  // 5 s
    talker.write("T");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(talker.hung_up(100ms));
  EXPECT_FALSE(hearer.hung_up(100ms));
  EXPECT_EQ(clients_now(), 2u);
}

TEST_F(tcp_station, both_ways_the_line_is_decoded_at_each_ends_own_rate) {
  constexpr Nanos QUIET = 20'000'000;
  struct Case {
    const char* tcp_rate;
    Frame tcp, station;
  };
  const Case cases[] = {
      {"9600", B9600, B9600},
      {"19200", B19200, B9600},
      {"9600", B9600, B19200},
  };
  auto ports = serve_tcp({"--tcp", "0", "--tcp-rate", "9600", "--tcp", "0", "--tcp-rate", "19200"});
  ASSERT_EQ(ports.size(), 2u) << hub_->err();
  const std::string text = "Echo\r";
  BusWire wire(address(), 1, NO_START);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("tcp at ") + c.tcp_rate + ", station at " + std::to_string(c.station.rate()));
    TcpPeer peer(ports[c.tcp == B9600 ? 0 : 1]);
    await_clients(2);

    // The station's characters, as the peer's receiver samples them. They start
    // once the last case's characters, paced at the peer's rate, are off the line.
    Nanos t = monotonic_now() + QUIET;
    send_text(wire, text, c.station, t);
    std::string want_at_peer;
    for (const DecodedChar& d : decode_line(back_to_back(text, c.station, t), c.tcp)) {
      want_at_peer += static_cast<char>(d.rx.byte);
    }
    EXPECT_EQ(peer.read(want_at_peer.size()), want_at_peer);

    // The peer's bytes, as the station's receiver samples them.
    std::uint64_t heard = wire.chars_heard();
    peer.write(text);
    ASSERT_TRUE(await_heard(wire, heard + text.size()));
    auto got = take_due(wire, c.station, monotonic_now() + 1'000'000'000);
    auto want = decode_line(back_to_back(text, c.tcp, 0), c.station);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].byte, want[i].rx.byte) << i;
      EXPECT_EQ(got[i].errors, want[i].rx.errors) << i;
    }
    if (c.tcp == c.station) {
      EXPECT_EQ(want_at_peer, text);
      EXPECT_EQ(bytes_of(got), text);
    } else {
      EXPECT_NE(want_at_peer, text);
      EXPECT_NE(bytes_of(got), text);
    }
    peer.close();
    ASSERT_TRUE(eventually([&] { return clients_now() == 1; }));
  }
}

TEST_F(tcp_station, each_peer_is_a_station_of_its_own_and_leaving_is_clean) {
  auto ports = serve_tcp({"--tcp", "0"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  BusWire wire(address(), 1, NO_START);
  TcpPeer a(ports[0]), b(ports[0]);
  await_clients(3);
  auto list = rs485bus({"list"});
  EXPECT_EQ(list->wait(), 0);
  for (const TcpPeer* p : {&a, &b}) {
    EXPECT_NE(list->out().find("  tcp 127.0.0.1:" + std::to_string(p->local_port()) + " 9600 8N1\n"),
              std::string::npos) << list->out();
  }

  a.write("A\r");
  EXPECT_EQ(b.read(2), "A\r");
  ASSERT_TRUE(await_heard(wire, 2));
  EXPECT_EQ(a.read(1, 200ms), "");  // it does not hear itself

  // One leaves politely, the other with a reset; the hub serves on.
  a.close();
  b.reset();
  ASSERT_TRUE(eventually([&] { return clients_now() == 1; }));
  EXPECT_TRUE(hub_->running());
  TcpPeer c(ports[0]);
  await_clients(2);
  send_text(wire, "Z\r", B9600, monotonic_now());
  EXPECT_EQ(c.read(2), "Z\r");
}

// Two peers sending the same line at the same moment drive the line in step: a
// receiver's samples would read it clean, but two drivers fighting never pass for
// data, however the hub's turns fall.
TEST_F(tcp_station, two_peers_sending_the_same_line_at_once_never_pass_for_data) {
  // Slow, so that no scheduling delay between the two reads can part the lines.
  const Frame b1200{96, UART_LCR_WLEN8};
  auto ports = serve_tcp({"--tcp", "0", "--tcp-rate", "1200"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  BusWire wire(address(), 1, NO_START);
  TcpPeer a(ports[0]), b(ports[0]);
  await_clients(3);
  const std::string line = "THE SAME LINE FROM TWO PEERS AT ONCE\r";
  a.write(line);
  b.write(line);
  ASSERT_TRUE(await_heard(wire, 2 * line.size()));
  std::vector<RxChar> got = take_due(wire, b1200, monotonic_now() + 10 * SECOND);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(bytes_of(got).find(line), std::string::npos) << "read clean: " << bytes_of(got);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const RxChar& c) { return c.errors & UART_LSR_FE; }));
}

// A peer that vanishes with a reset while its character is on the line: the line is
// left to the others, the hub spins nothing, and a newcomer gets served.
TEST_F(tcp_station, a_peer_reset_mid_character_leaves_the_hub_serving) {
  auto ports = serve_tcp({"--tcp", "0", "--tcp-rate", "1200"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  const Frame slow{96, UART_LCR_WLEN8};
  BusWire wire(address(), 1, NO_START);
  {
    TcpPeer gone(ports[0]);
    await_clients(2);
    gone.write(std::string(20, 'U'));  // 170 ms of line at 1200 bit/s
    ASSERT_TRUE(await_heard(wire, 1));
    gone.reset();
  }
  ASSERT_TRUE(eventually([&] { return clients_now() == 1; }));
  double before = rs485::test::cpu_seconds(hub_->pid());
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(rs485::test::cpu_seconds(hub_->pid()) - before, 0.25) << "the hub spins";
  TcpPeer next(ports[0]);
  await_clients(2);
  send_text(wire, "OK\r", slow, monotonic_now());
  EXPECT_EQ(next.read(3), "OK\r");
}

TEST_F(tcp_station, the_listener_takes_only_this_machine_unless_told_otherwise) {
  auto ports = serve_tcp({"--tcp", "0"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  // Bound to 127.0.0.1, not to every address: even another loopback address is refused.
  EXPECT_EQ(TcpPeer(ports[0], OTHER_LOOPBACK).error(), ECONNREFUSED);
  EXPECT_EQ(TcpPeer(ports[0]).error(), 0);
}

TEST_F(tcp_station, peers_past_tcp_max_are_hung_up_on_and_counted) {
  auto ports = serve_tcp({"--tcp", "0", "--tcp-max", "2"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  TcpPeer a(ports[0]), b(ports[0]);
  await_clients(2);
  TcpPeer c(ports[0]), d(ports[0]);
  EXPECT_TRUE(c.hung_up());
  EXPECT_TRUE(d.hung_up());
  EXPECT_TRUE(hub_->wait_error("2 turned away so far")) << hub_->err();
  EXPECT_FALSE(a.hung_up(200ms));
  a.close();
  ASSERT_TRUE(eventually([&] { return clients_now() == 1; }));
  TcpPeer e(ports[0]);
  EXPECT_TRUE(eventually([&] { return clients_now() == 2; }));
  e.write("E\r");
  EXPECT_EQ(b.read(2), "E\r");
}

}  // namespace
}  // namespace rs485::bus::test
