// The gensio back end on real peers: a pty as the device, ser2net on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

#include "backends/gensio_loop.h"
#include "platform/platform.h"
#include "real/real_peers.h"
#include "support/virtual_clock.h"
#include "uart/uart.h"
#include "common/uart_regs.h"
#include "common/program_name.h"

namespace rs485::test {
namespace {

// The driver's set-up and an exchange through a pty; the device takes the rate.
TEST(gensio_serialdev, exchanges_lines_and_programs_the_rate) {
  Pty device;
  Responder far(device.master(), echo_from_remote_1);
  {
    GensioStation station("serialdev," + device.path());
    for (auto [rate, speed] : {std::pair<int, speed_t>{9600, B9600}, {115200, B115200}}) {
      station.open_com(rate);
      EXPECT_EQ(station.exchange("&001"), "Echo from remote_PC_1") << rate;
      EXPECT_TRUE(eventually([&] { return device.speed() == speed; })) << rate;
    }
    EXPECT_TRUE(station.messages().all().empty()) << station.messages().all().front();
  }
  // Closing gave the device back its own settings.
  EXPECT_EQ(device.speed(), B38400);
}

// What arrived before a receiver FIFO reset is gone, also what the host held.
TEST(gensio_serialdev, fifo_reset_flushes_the_host) {
  Pty device;
  GensioStation station("serialdev," + device.path());
  ASSERT_TRUE(station.wait_open());
  station.open_com(115200);
  // The set-up's own FIFO reset has reached the device once the line is quiet.
  ASSERT_TRUE(eventually([] { return (port_in(0x2F8 + UART_LSR) & UART_LSR_TEMT) != 0; }));
  std::string junk(200, 'x');
  ASSERT_EQ(::write(device.master(), junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ASSERT_TRUE(eventually([&] { return station.port().input_held() == junk.size(); }));
  port_out(0x2F8 + UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR_RCVR);
  Responder far(device.master(), echo_from_remote_1);
  EXPECT_EQ(station.exchange("&001"), "Echo from remote_PC_1");
}

// An adapter pulled and plugged back (the path now leads to a new device): silence,
// then the same line settings again.
TEST(gensio_serialdev, survives_the_device_going_away) {
  TempDir dir;
  std::filesystem::path link = dir.path() / "ttyRS485";
  auto first = std::make_unique<Pty>();
  std::filesystem::create_symlink(first->path(), link);
  auto far = std::make_unique<Responder>(first->master(), echo_from_remote_1);
  GensioStation station("serialdev," + link.string());
  station.open_com(115200);
  ASSERT_EQ(station.exchange("&001"), "Echo from remote_PC_1");

  far.reset();
  first->close_master();
  ASSERT_TRUE(station.messages().wait_for(std::string(program_name()) + ": COM2 (serialdev," + link.string() +
                                          "): lost: the device hung up (unplugged?)"));
  std::int16_t status = 0;
  station.send("&001");
  station.receive(status, 60001);
  EXPECT_EQ(status, COM_TIMEOUT);

  Pty second;
  Responder far2(second.master(), echo_from_remote_1);
  std::filesystem::path next = dir.path() / "next";
  std::filesystem::create_symlink(second.path(), next);
  std::filesystem::rename(next, link);
  ASSERT_TRUE(station.messages().wait_for("open again; line settings sent again"));
  EXPECT_TRUE(eventually([&] { return second.speed() == B115200; }));
  EXPECT_EQ(station.exchange("&001"), "Echo from remote_PC_1");
}

// A pty has no RS-485 mode: the user is told, and the line still works.
TEST(gensio_serialdev, reports_a_driver_without_rs485_mode) {
  Pty device;
  Responder far(device.master(), echo_from_remote_1);
  GensioStation station("serialdev," + device.path() + ",rs485=0:0:rts_on_send");
  station.open_com(9600);
  EXPECT_EQ(station.exchange("&001"), "Echo from remote_PC_1");
  EXPECT_TRUE(station.messages().wait_for("COM2 (serialdev," + device.path() +
                                          ",rs485=0:0:rts_on_send): RS-485 mode: the device's "
                                          "driver has none"));
}

// A gensio port on a pty, on a virtual clock, programmed to 115200 bit/s 8N1 with FIFOs.
struct PtyPort {
  Pty device;
  VirtualClock clock;
  Messages messages;
  std::unique_ptr<GensioPort> port;
  PtyPort() {
    auto setting = parse_gensio_setting("serialdev," + device.path());
    if (!setting) throw std::runtime_error(setting.error());
    port = std::make_unique<GensioPort>(clock, *setting, 2, messages.reporter());
    port->out8(UART_LCR, UART_LCR_DLAB);
    port->out8(UART_DLL, 1);  // 115200 bit/s
    port->out8(UART_DLM, 0);
    port->out8(UART_LCR, UART_LCR_WLEN8);
    port->out8(UART_FCR, UART_FCR_ENABLE);
  }
};

// The pacer must not let virtual time run into the station's own character: the
// port reports the software UART's transmitter busy until that character is out.
TEST(gensio_port, reports_the_character_in_flight_to_the_pacer) {
  PtyPort p;
  GensioPort& port = *p.port;
  EXPECT_EQ(port.transmitting_until(), std::nullopt);

  const Nanos char_time = Frame{1, UART_LCR_WLEN8}.char_time();
  p.clock.advance_to(1'000'000);
  port.out8(UART_THR, 'A');
  port.out8(UART_THR, 'B');  // waits in the FIFO behind 'A'
  EXPECT_EQ(port.transmitting_until(), 1'000'000 + char_time);
  p.clock.advance_to(1'000'000 + char_time);
  port.in8(UART_LSR);
  EXPECT_EQ(port.transmitting_until(), 1'000'000 + 2 * char_time);
  p.clock.advance_to(1'000'000 + 2 * char_time);
  port.in8(UART_LSR);
  EXPECT_EQ(port.transmitting_until(), std::nullopt);
  port.finish();
}

// What the device has been handed so far, waiting (bounded) until it holds `want`
// characters, or only `settle` when nothing more is expected.
std::string device_output(int master, std::size_t want, std::chrono::milliseconds settle) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + (want > 0 ? 10'000ms : settle);
  while (got.size() < want || want == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Once the port's owner flushes (the Pacer, when its transmission ends in virtual
// time and before it blocks), what the station sent waits for the next flush, or
// the port's end, and goes to the device in one write; without flushes each
// character goes at once. TEMT comes back once the device has let it all go,
// without the event loop having been told of the write.
TEST(gensio_port, a_line_waits_for_the_flush_and_goes_whole) {
  enum class Then { nothing, flush, finish };
  for (Then then : {Then::nothing, Then::flush, Then::finish}) {
    SCOPED_TRACE(static_cast<int>(then));
    PtyPort p;
    GensioPort& port = *p.port;
    ASSERT_TRUE(eventually([&] { return port.is_open() && (port.in8(UART_LSR) & UART_LSR_TEMT) != 0; }));
    if (then != Then::nothing) port.flush();

    const Nanos char_time = Frame{1, UART_LCR_WLEN8}.char_time();
    Nanos t = p.clock.now();
    for (char c : std::string("ABC")) port.out8(UART_THR, static_cast<std::uint8_t>(c));
    p.clock.advance_to(t + 3 * char_time);  // all three are out of the software UART
    port.in8(UART_LSR);
    if (then == Then::nothing) {
      EXPECT_EQ(device_output(p.device.master(), 3, {}), "ABC");
      continue;
    }
    EXPECT_EQ(device_output(p.device.master(), 0, 50ms), "");
    if (then == Then::flush) port.flush();
    if (then == Then::finish) port.finish();
    EXPECT_EQ(device_output(p.device.master(), 3, {}), "ABC");
    if (then == Then::flush) {
      EXPECT_TRUE(eventually([&] { return (port.in8(UART_LSR) & UART_LSR_TEMT) != 0; }));
    }
  }
}

// A station runs ahead of real time (the Pacer's lead). Taking a character then
// must not move the next one's due time out by that lead: one that arrives after
// it is due when it arrives.
TEST(gensio_port, a_station_running_ahead_does_not_delay_the_next_character) {
  PtyPort p;
  GensioPort& port = *p.port;
  ASSERT_TRUE(eventually([&] { return port.is_open(); }));
  ASSERT_EQ(::write(p.device.master(), "A", 1), 1);
  ASSERT_TRUE(eventually([&] { return port.input_held() == 1; }));
  p.clock.advance_to(monotonic_now() + 1'000'000'000);  // far ahead, so a slow machine cannot hide it
  ASSERT_NE(port.in8(UART_LSR) & UART_LSR_DR, 0);  // 'A' taken
  ASSERT_EQ(::write(p.device.master(), "B", 1), 1);
  ASSERT_TRUE(eventually([&] { return port.input_held() == 1; }));
  ASSERT_TRUE(port.next_arrival());
  EXPECT_LE(*port.next_arrival(), monotonic_now());
  port.finish();
}

// A FIFO reset reaches the device as the driver makes it: a transmitter reset leaves
// what had arrived, a receiver reset what arrives after it. The loop thread is held
// meanwhile, so that a reset it made late would catch 'A' in the device.
TEST(gensio_port, a_fifo_reset_keeps_what_it_must) {
  struct Case {
    const char* what;
    std::uint8_t fcr;
    bool byte_first;
  };
  const Case cases[] = {
      {"transmitter reset, 'A' before it", UART_FCR_ENABLE | UART_FCR_CLEAR_XMIT, true},
      {"receiver reset, 'A' after it", UART_FCR_ENABLE | UART_FCR_CLEAR_RCVR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPort p;
    GensioPort& port = *p.port;
    ASSERT_TRUE(eventually([&] { return port.is_open(); }));
    std::promise<void> entered;
    std::promise<void> release;
    GensioLoop::get()->post([&entered, held = release.get_future().share()] {
      entered.set_value();
      held.wait();
    });
    entered.get_future().wait();
    // No ASSERT until the loop is let go.
    auto send_a = [&] { EXPECT_EQ(::write(p.device.master(), "A", 1), 1); };
    if (c.byte_first) send_a();
    port.out8(UART_FCR, c.fcr);
    if (!c.byte_first) send_a();
    release.set_value();
    EXPECT_TRUE(eventually([&] { return port.input_held() == 1; }));
    port.finish();
  }
}

// Retries are silent: each problem is told once.
TEST(gensio_errors, name_the_port_and_the_cause_once) {
  TempDir dir;
  Pty device;
  std::filesystem::path link = dir.path() / "ttyLOCKED";
  std::filesystem::create_symlink(device.path(), link);
  GensioStation holder("serialdev," + link.string());  // takes the UUCP lock
  ASSERT_TRUE(holder.wait_open());

  struct Case {
    std::string setting;
    std::string cause;
  };
  const Case cases[] = {
      {"serialdev,/dev/rs485-no-such-tty", "no such device"},
      {"serialdev," + link.string() + ",115200n81",
       "busy: process " + std::to_string(getpid()) + " (real_tests) holds its UUCP lock"},
      {"tcp,127.0.0.1," + std::to_string(free_tcp_port()), "connection refused"},
  };
  RealClock clock;
  Messages messages;
  std::vector<std::unique_ptr<GensioPort>> ports;
  for (const Case& c : cases) {
    auto setting = parse_gensio_setting(c.setting);
    ASSERT_TRUE(setting) << setting.error();
    ports.push_back(std::make_unique<GensioPort>(clock, *setting, 3, messages.reporter()));
    ports.back()->start();
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(messages.wait_for(std::string(program_name()) + ": COM3 (" + c.setting + "): " + c.cause)) << c.setting;
  }
  std::this_thread::sleep_for(3 * std::chrono::nanoseconds(GensioPort::RETRY_INTERVAL));
  for (const Case& c : cases) EXPECT_EQ(messages.count("(" + c.setting + ")"), 1u) << c.setting;
  for (auto& p : ports) EXPECT_FALSE(p->is_open());
}

}  // namespace
}  // namespace rs485::test
