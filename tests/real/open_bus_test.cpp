// Serial programs nobody here wrote on the virtual bus: pyserial over RFC 2217, and a
// "real" line (a socat pty pair standing in for an adapter, pyserial on its far end)
// joined by `rs485bus bridge`, directly and through ser2net.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>

#include "e2e/bus_link.h"
#include "common/unique_fd.h"
#include "real/real_peers.h"

namespace rs485::test {
namespace {

// pyserial as a user's program: `ask` sends a line and prints the answer; `time`
// does so 20 times and prints the median round trip in ms (or "bad" and the answer);
// `answer` prints the line it hears and answers it; `echo` sends back every byte it
// hears, as a two-wire adapter does (with `collide`, the first one changed, as when
// another transmitter drove the line then), until the line is quiet for its wait;
// `flood` writes at twice the line's rate for `text` seconds, then 8,000 bytes at
// once, then asks remote 1 and prints the answer, saying on stderr how much it wrote.
// Every wait is bounded by its timeout.
constexpr std::string_view SERIAL_SCRIPT = R"(import sys, time, serial
mode, url, rate, text, wait = sys.argv[1:6]
port = serial.serial_for_url(url, baudrate=int(rate), timeout=float(wait))
sys.stderr.write("ready\n")
sys.stderr.flush()
if mode == "ask":
    port.write(text.encode() + b"\r")
    sys.stdout.write(port.read_until(b"\r").decode(errors="replace"))
elif mode == "flood":
    end, sent = time.monotonic() + float(text), 0
    while time.monotonic() < end:
        sent += port.write(b"x" * 80)
        time.sleep(80 * 10 / (2 * int(rate)))
    sent += port.write(b"y" * 8000) + port.write(b"\r&001HI\r")
    sys.stderr.write("wrote %d\n" % sent)
    sys.stderr.flush()
    sys.stdout.write(port.read_until(b"\r").decode(errors="replace"))
elif mode == "time":
    times = []
    for _ in range(20):
        t0 = time.monotonic()
        port.write(text.encode() + b"\r")
        got = port.read_until(b"\r")
        times.append(time.monotonic() - t0)
        if not got.endswith(b"\r"):
            sys.stdout.write("bad %r" % got)
            sys.exit(1)
    sys.stdout.write("%.3f" % (sorted(times)[len(times) // 2] * 1e3))
elif mode == "echo":
    heard = b""
    while True:
        b = port.read(1)
        if not b:
            break
        heard += b
        port.write(bytes([b[0] ^ 0x20]) if text == "collide" and len(heard) == 1 else b)
    sys.stdout.write(heard.decode(errors="replace"))
else:
    sys.stdout.write(port.read_until(b"\r").decode(errors="replace"))
    sys.stdout.flush()
    port.write(text.encode() + b"\r")
    port.flush()
)";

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

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Debian's python3, which python3-serial installs into.
std::optional<std::string> python_with_pyserial() {
  for (const char* python : {"/usr/bin/python3"}) {
    Process probe(ProcessOptions{{python, "-c", "import serial"}, "/", {}, {}, false});
    if (probe.wait(20s) == 0) return python;
  }
  return std::nullopt;
}

// `rs485bus serve` with listeners, beside the stations of bus_link.
class served : public bus_link {
 protected:
  // `rs485bus serve e2e OPTIONS`, up; the port its first listener named by `what` got.
  std::unique_ptr<Process> serve(std::vector<std::string> options, const std::string& what, int& port) {
    options.insert(options.begin(), {"serve", "e2e"});
    auto p = busctl(options);
    EXPECT_TRUE(p->wait_error("serving")) << p->err();
    std::smatch m;
    if (std::regex_search(p->err(), m, std::regex(what + " stations at 127\\.0\\.0\\.1:([0-9]+)"))) {
      port = std::stoi(m[1]);
    }
    return p;
  }
  // What `rs485bus list` says.
  std::string list() {
    auto l = busctl({"list"});
    EXPECT_EQ(l->wait(), 0);
    return l->out();
  }
};

class open_bus : public served {
 protected:
  void SetUp() override {
    auto python = python_with_pyserial();
    if (!python) GTEST_SKIP() << "pyserial is missing (python3-serial; scripts/setup installs it)";
    python_ = *python;
    script_ = dirs.write("serial_peer.py", SERIAL_SCRIPT);
  }
  // `wait`: how long it waits for a line, in seconds.
  std::unique_ptr<Process> pyserial(const std::string& mode, const std::string& url, int rate,
                                    const std::string& text, int wait = 15) {
    return std::make_unique<Process>(ProcessOptions{
        {python_, script_.string(), mode, url, std::to_string(rate), text, std::to_string(wait)}, dirs.path(),
        env(), {}, false});
  }
  // A socat pty pair standing in for a real line: the bridge opens `adapter` as its
  // adapter, the "real device" `device`. Skips without socat.
  void make_line() {
    auto socat = find_program("socat");
    if (!socat) GTEST_SKIP() << "socat is missing (scripts/setup installs it)";
    adapter = (dirs.path() / "adapter").string();
    device = (dirs.path() / "device").string();
    socat_ = std::make_unique<Process>(ProcessOptions{
        {*socat, "pty,raw,echo=0,link=" + adapter, "pty,raw,echo=0,link=" + device}, dirs.path(), {}, {}, false});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(device) && std::filesystem::exists(adapter); }));
  }
  std::string python_;
  std::filesystem::path script_;
  std::unique_ptr<Process> socat_;
  std::string adapter, device;
};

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

// A device writing faster than its line is held back to the line's pace, as a
// transceiver would hold it: nothing it wrote is lost or stamped ahead (the hub
// would hang up), and a line after the flood still gets its answer.
TEST_F(open_bus, a_device_faster_than_its_line_is_paced_and_loses_nothing) {
  ASSERT_NO_FATAL_FAILURE(make_line());
  if (IsSkipped()) return;
  auto r1 = remote(1, 19200);
  auto bridge = busctl({"bridge", "--rate", "19200", "e2e", "serialdev," + adapter});
  ASSERT_TRUE(bridge->wait_error("open, the line at 19200 8N1")) << bridge->err();
  auto writer = pyserial("flood", device, 19200, "3", 60);
  ASSERT_EQ(writer->wait(90s), 0) << writer->err() << bridge->err();
  EXPECT_EQ(writer->out(), "Echo from remote_PC_1\r") << bridge->err();
  std::smatch wrote;
  ASSERT_TRUE(std::regex_search(writer->err(), wrote, std::regex("wrote ([0-9]+)"))) << writer->err();
  std::string roster = list();
  // Every byte the device wrote, and the answer.
  EXPECT_NE(roster.find(" " + std::to_string(std::stol(wrote[1]) + 22) + " characters relayed"), std::string::npos)
      << roster << bridge->err();
  EXPECT_EQ(roster.find("dropped"), std::string::npos) << roster;
  EXPECT_EQ(roster.find("lost from the line"), std::string::npos) << roster;
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(20s), 0);
  EXPECT_EQ(bridge->err().find("hung up"), std::string::npos) << bridge->err();
  EXPECT_EQ(bridge->err().find("lost"), std::string::npos) << bridge->err();
}

// The hub gone under the bridge: it says so, and what the line carried meanwhile
// either reached the next hub or is said and counted there as lost.
TEST_F(open_bus, a_bridge_off_the_bus_says_so_and_counts_what_the_line_lost) {
  ASSERT_NO_FATAL_FAILURE(make_line());
  if (IsSkipped()) return;
  auto bridge = busctl({"bridge", "--rate", "19200", "e2e", "serialdev," + adapter});
  ASSERT_TRUE(bridge->wait_error("open, the line at 19200 8N1")) << bridge->err();
  pid_t hub = hub_pid();
  ASSERT_NE(hub, 0);
  kill(hub, SIGKILL);
  ASSERT_TRUE(bridge->wait_error("the hub of bus 'e2e' went away; what the line carries is lost")) << bridge->err();
  auto writer = pyserial("ask", device, 19200, "&001HI", 1);
  ASSERT_EQ(writer->wait(30s), 0) << writer->err();
  ASSERT_TRUE(bridge->wait_error("back on bus 'e2e'")) << bridge->err();
  std::smatch relayed, dropped;
  std::string roster;
  // Told once the bridge is back: wait for its count, if it lost any.
  eventually([&] {
    roster = list();
    return bridge->err().find("characters from the line lost") == std::string::npos ||
           roster.find(" lost from the line") != std::string::npos;
  }, 5s);
  ASSERT_TRUE(std::regex_search(roster, relayed, std::regex("([0-9]+) characters relayed"))) << roster;
  long lost = std::regex_search(roster, dropped, std::regex("bridge .*, ([0-9]+) lost from the line")) ? std::stol(dropped[1]) : 0;
  EXPECT_EQ(std::stol(relayed[1]) + lost, 7) << roster << bridge->err();
  if (lost > 0) {
    EXPECT_TRUE(bridge->wait_error(std::to_string(lost) + " characters from the line lost on the way to bus 'e2e'"))
        << bridge->err();
  }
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
