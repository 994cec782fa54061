/*
 * Runs BusWire against real hub processes: who hears a character and when, what other rates and
 * overlaps do to it, and how wires and hubs outlive, replace or refuse each other. Most tests
 * start a hub, connect wires, wait for the roster, transmit at a chosen time, wait for the relay
 * and then take what is due. Waiting for the roster matters, as a station that joins late misses
 * what was sent before. Due times are passed in as arguments, so they can be checked to the
 * nanosecond without sleeping.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "bus_fixture.h"
#include "wire/bus_wire.h"
#include "wire/client.h"
#include "wire/line_decode.h"
#include "wire/runtime_dir.h"

namespace rs485::bus::test {
namespace {

// The first number divides 115200 bit/s: 115200 / 12 = 9600, and 115200 / 6 = 19200 below.
const Frame B9600{12, UART_LCR_WLEN8};
const Frame B19200{6, UART_LCR_WLEN8};
// For tests that run their own hub; the stale-socket test leaves the options at their defaults so
// that its first wire brings one up.
const BusWire::Options NO_START{false};

TEST(bus_setting, reads_each_form_and_refuses_the_rest) {
  struct Case {
    const char* text;
    std::optional<BusAddress> want;
  };
  // The name may be left out along with its colon, but not left empty after one, and "echo" is the
  // only suffix accepted here. "busy" checks that a mere prefix match is not enough.
  const Case cases[] = {
      {"bus", BusAddress{"default", false}},
      {"bus:lab-2.a_b", BusAddress{"lab-2.a_b", false}},
      {"bus:lab:echo", BusAddress{"lab", true}},
      {"bus:", std::nullopt},
      {"bus::echo", std::nullopt},
      {"bus:a/b", std::nullopt},
      {"bus:lab:loud", std::nullopt},
      {"busy", std::nullopt},
      {"none", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bus_setting(c.text), c.want) << c.text;
}

using bus_wire = BusTest;

TEST_F(bus_wire, stations_hear_each_other_at_the_end_of_the_stop_bit_but_not_themselves) {
  auto hub = serve();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START), e(address(true), 3, NO_START);
  ASSERT_TRUE(a.connected() && b.connected() && e.connected()) << a.problem();
  await_clients(3);
  Nanos t = monotonic_now();
  Nanos ct = B9600.char_time();
  a.transmit('x', B9600, t);
  ASSERT_TRUE(await_heard(b, 1));
  EXPECT_EQ(b.next_due(), t + ct);
  // One nanosecond before the stop bit ends, nothing may show yet.
  EXPECT_TRUE(take_due(b, B9600, t + ct - 1).empty());
  EXPECT_EQ(bytes_of(take_due(b, B9600, t + ct)), "x");

  // With :echo a station hears itself as well.
  e.transmit('y', B9600, t + 2 * ct);
  // Two in all: the 'x' from a and its own 'y', which ends at t + 3 ct.
  ASSERT_TRUE(await_heard(e, 2));
  EXPECT_EQ(bytes_of(take_due(e, B9600, t + 10 * ct)), "xy");
  ASSERT_TRUE(await_heard(a, 1));
  EXPECT_EQ(bytes_of(take_due(a, B9600, t + 10 * ct)), "y");
  EXPECT_EQ(a.chars_heard(), 1u);  // never its own 'x'
}

// A pacer waits for the whole of what was heard: the newest character's end, by its
// sender's framing, until nothing is left to take.
TEST_F(bus_wire, the_last_character_heard_is_due_at_the_end_its_sender_gave_it) {
  auto hub = serve();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  ASSERT_TRUE(a.connected() && b.connected()) << a.problem();
  await_clients(2);
  Nanos t = monotonic_now();
  Nanos ct = B9600.char_time();
  EXPECT_FALSE(b.last_due());
  a.transmit('A', B9600, t);
  a.transmit('B', B9600, t + 2 * ct);
  ASSERT_TRUE(await_heard(b, 2));
  // 'B' starts at t + 2 ct and lasts one character time. Taking 'A' below must not move this,
  // since it follows the newest character, not the next one due.
  EXPECT_EQ(b.last_due(), t + 3 * ct);
  EXPECT_EQ(bytes_of(take_due(b, B9600, t + ct)), "A");
  EXPECT_EQ(b.last_due(), t + 3 * ct);
  EXPECT_EQ(bytes_of(take_due(b, B9600, t + 3 * ct)), "B");
  EXPECT_FALSE(b.last_due());
}

TEST_F(bus_wire, a_receiver_at_another_rate_decodes_the_senders_waveform) {
  auto hub = serve();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  await_clients(2);
  Nanos t = monotonic_now();
  send_text(a, "U\xff\x0f", B9600, t);
  ASSERT_TRUE(await_heard(b, 3));
  auto got = take_due(b, B19200, t + 10 * B9600.char_time());
  std::vector<LineChar> line;
  // The expected result comes from running the same three characters through decode_line, so this
  // checks that the wire keeps their times and frames, not the decoding rules themselves.
  for (int i = 0; i < 3; i++) line.push_back({t + Nanos(i) * B9600.char_time(), B9600, std::uint8_t("U\xff\x0f"[i])});
  auto want = decode_line(line, B19200);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].byte, want[i].rx.byte);
    EXPECT_EQ(got[i].errors, want[i].rx.errors);
  }
  // Guards against both sides ignoring the rate. Each 9600 bit spans two bits at 19200, so the
  // start of 'U' (0, then 1 0 1 0...) is seen as 0 | 0 1 1 0 0 1 1 0 | 0: byte 0x66 with a low
  // stop bit, a framing error.
  EXPECT_NE(bytes_of(got), "U\xff\x0f");
}

TEST_F(bus_wire, overlapping_transmissions_are_garbled_for_every_listener) {
  auto hub = serve();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START), c(address(), 3, NO_START);
  await_clients(3);
  Nanos t = monotonic_now();
  Nanos ct = B9600.char_time();
  a.transmit('A', B9600, t);
  ASSERT_TRUE(await_heard(c, 1));  // c has 'A' clean before the overlapping one comes
  // Covers t + ct/4 to t + 5/4 ct, so it runs into the last three quarters of 'A', which c already
  // holds and must now mark as garbled.
  b.transmit('B', B9600, t + ct / 4);
  b.transmit('\r', B9600, t + 10 * ct);  // well clear of both: arrives after any notice
  ASSERT_TRUE(await_heard(c, 3));
  auto got = take_due(c, B9600, t + 20 * ct);
  ASSERT_GE(got.size(), 2u);
  // Leaves out the last one, the clean '\r'. How many characters the overlap decodes to is left
  // open, hence the lower bound above.
  for (std::size_t i = 0; i + 1 < got.size(); i++) {
    EXPECT_EQ(got[i].errors & UART_LSR_FE, UART_LSR_FE) << "character " << i;
  }
  EXPECT_EQ(got.back().byte, '\r');
  EXPECT_EQ(got.back().errors, 0);
  // The sender of the first character hears the second one garbled, too.
  ASSERT_TRUE(await_heard(a, 2));
  auto at_a = take_due(a, B9600, t + 20 * ct);
  ASSERT_FALSE(at_a.empty());
  // Its own 'A' is not echoed, so the first character here comes from b.
  EXPECT_TRUE(at_a.front().errors & UART_LSR_FE);
}

TEST_F(bus_wire, is_silent_while_the_hub_is_gone_and_back_once_a_new_one_serves) {
  auto hub = serve();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  ASSERT_TRUE(a.connected() && b.connected());
  // SIGKILL gives the hub no chance to remove its socket.
  hub->signal(SIGKILL);
  hub->wait();
  // A wire learns of the loss only when pumped, so both are polled until they have.
  ASSERT_TRUE(eventually([&] {
    a.pump();
    b.pump();
    return !a.connected() && !b.connected();
  }));
  Nanos t = monotonic_now();
  // Sent with no hub, this is lost, not queued: b later hears "z" alone.
  a.transmit('x', B9600, t);
  EXPECT_FALSE(b.receive(t + 1'000'000'000, B9600));
  ASSERT_TRUE(a.reconnect_due());

  // The dead hub left its socket behind: serve replaces it, and the wires come back.
  auto again = serve();
  ASSERT_TRUE(eventually([&] {
    Nanos now = monotonic_now();
    // Nothing but receive is called in this loop, so it has to do the reconnecting.
    a.receive(now, B9600);
    b.receive(now, B9600);
    return a.connected() && b.connected();
  })) << a.problem();
  await_clients(2);
  t = monotonic_now();
  a.transmit('z', B9600, t);
  ASSERT_TRUE(await_heard(b, 1));
  EXPECT_EQ(bytes_of(take_due(b, B9600, t + B9600.char_time())), "z");
}

TEST_F(bus_wire, the_first_station_brings_the_hub_up_over_a_stale_socket_and_it_goes_when_unused) {
  // A socket nobody listens on, as a crashed hub leaves it.
  auto dir = open_runtime_dir();
  // The folder must exist before a socket can be bound in it.
  ASSERT_TRUE(dir) << dir.error();
  {
    UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    // Bound but never listened on; closing the descriptor leaves the file behind.
    ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_EQ(query_roster(socket_path(), 2000).status, QueryStatus::stale);

  pid_t hub_pid = 0;
  {
    BusWire a(address(), 1), b(address(), 2);
    ASSERT_TRUE(a.connected() && b.connected()) << a.problem();
    await_clients(2);
    RosterAnswer answer = query_roster(socket_path(), 2000);
    ASSERT_EQ(answer.status, QueryStatus::answered) << answer.error;
    // Noted while the hub still answers; once the wires are gone there is nobody to ask.
    hub_pid = static_cast<pid_t>(answer.roster.hub.hub_pid);
    EXPECT_EQ(answer.roster.clients.size(), 2u);
    Nanos t = monotonic_now();
    a.transmit('k', B9600, t);
    ASSERT_TRUE(await_heard(b, 1));
    EXPECT_EQ(bytes_of(take_due(b, B9600, t + B9600.char_time())), "k");
  }
  // Leaving the block closed both wires, and a hub brought up by a station ends by itself when
  // none is left.
  EXPECT_TRUE(eventually([&] { return process_gone(hub_pid); }));
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// A hub that stops reading fills the station's socket; what the station tells it
// meanwhile (its frame, for `list`) reaches it once it reads again.
TEST_F(bus_wire, a_frame_told_while_the_socket_is_full_reaches_the_hub_once_it_reads) {
  auto hub = serve();
  BusWire w(address(), 1, NO_START, BusWire::Identity{ClientKind::pty, "link"});
  ASSERT_TRUE(w.connected()) << w.problem();
  w.announce(B9600);
  await_clients(1);
  // Gives 0 unless exactly one client is listed, so a query that fails just makes the caller poll
  // again.
  auto divisor = [&] {
    RosterAnswer a = query_roster(socket_path(), 2000);
    return a.roster.clients.size() == 1 ? a.roster.clients[0].divisor : 0;
  };
  ASSERT_TRUE(rs485::test::eventually([&] { return divisor() == B9600.divisor; }));
  hub->signal(SIGSTOP);
  // A stop signal takes effect a little later; until the state is T the hub could still empty the
  // socket.
  ASSERT_TRUE(rs485::test::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(hub->pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "T";
  }));
  Message filler(MsgType::lost);
  filler.add(LostRecord{0});
  filler.set_count(1);
  SendResult r = SendResult::sent;
  // Sent straight through the descriptor, behind the wire's back. The cap ends the loop should the
  // socket never fill.
  for (int i = 0; i < 1'000'000 && r == SendResult::sent; i++) r = send_message(w.fd(), filler);
  ASSERT_EQ(r, SendResult::full);
  // There is no room for this now, so the wire has to keep it and send it from a later pump.
  w.announce(B19200);
  hub->signal(SIGCONT);
  EXPECT_TRUE(rs485::test::eventually([&] {
    w.pump();
    return divisor() == B19200.divisor;
  })) << divisor();
}

TEST_F(bus_wire, a_folder_others_can_reach_is_refused) {
  // Made before any wire exists, so the wire meets a folder with the wrong mode instead of
  // creating its own.
  std::filesystem::create_directories(folder());
  std::filesystem::permissions(folder(), std::filesystem::perms(0755));
  BusWire a(address(), 1);
  EXPECT_FALSE(a.connected());
  EXPECT_NE(a.problem().find("mode 755"), std::string::npos) << a.problem();
  // Receiving on a wire that never connected gives nothing.
  EXPECT_FALSE(a.receive(monotonic_now(), B9600));
}

}  // namespace
}  // namespace rs485::bus::test
