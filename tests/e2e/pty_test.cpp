// Pseudo-terminal stations as processes: serial programs nobody here wrote (pyserial,
// picocom, mbpoll, pymodbus slaves) and our own stations on one private bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "bus_link.h"

namespace rs485::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Debian's interpreter, the one its python3-serial and python3-pymodbus are for.
constexpr const char* PYTHON = "/usr/bin/python3";
const fs::path SCRIPTS = fs::path(__FILE__).parent_path().parent_path() / "pty";

// Where `name` is on PATH; empty if nowhere.
std::string find_program(const std::string& name) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

bool python_has(const std::string& module) {
  if (::access(PYTHON, X_OK) != 0) return false;
  Process p({{PYTHON, "-c", "import " + module}, fs::temp_directory_path(), {}, {}, false});
  return p.wait() == 0;
}

// A serial port opened as a program opens one: raw, at `speed`.
class Port {
 public:
  Port(const fs::path& path, speed_t speed) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  bool ok() const { return fd_ >= 0; }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Reads until `count` bytes came or `quiet` passed without any.
  std::string read(std::size_t count, std::chrono::milliseconds quiet = 2s) {
    std::string got;
    while (got.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

class pty_station : public bus_link {
 protected:
  // `rs485bus pty` with links in the test's folder, once it has made them all.
  std::unique_ptr<Process> links(const std::vector<std::string>& names, bool echo = false) {
    std::vector<std::string> args{"pty"};
    if (echo) args.push_back("--echo");
    args.push_back("e2e");
    for (const auto& n : names) args.push_back((dirs.path() / n).string());
    auto p = busctl(args);
    for (const auto& n : names) {
      std::string bare = n.substr(0, n.find(':'));
      EXPECT_TRUE(p->wait_output((dirs.path() / bare).string() + " -> /dev/pts/")) << p->err();
    }
    return p;
  }
  fs::path link(const std::string& name) const { return dirs.path() / name; }
  std::unique_ptr<Process> run(std::vector<std::string> argv) {
    return std::make_unique<Process>(ProcessOptions{std::move(argv), dirs.path(), env(), {}, false});
  }
  static void need(const std::string& program) {
    if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
  }
  static void need_python(const std::string& module, const std::string& package) {
    if (!python_has(module)) GTEST_SKIP() << package << " is not installed (scripts/setup installs it)";
  }
};

constexpr Clock::duration wire_time(std::size_t chars, int rate) {
  return std::chrono::microseconds(chars * 10 * 1'000'000 / static_cast<std::size_t>(rate));
}

// `n` printable characters in a repeating run, so that a loss shows where it is.
std::string counting(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; i++) text += static_cast<char>('0' + i % 75);
  return text;
}

TEST_F(pty_station, characters_cross_at_the_writers_rate_and_the_sender_hears_itself_only_with_echo) {
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "--echo" : "no echo");
    auto p = links({"a", "b"}, echo);
    Port a(link("a"), B19200), b(link("b"), B19200);
    ASSERT_TRUE(a.ok() && b.ok());
    std::this_thread::sleep_for(200ms);  // the station looks at its port's rate on its own timer too
    const std::string text = "Hello from a pty\r";
    auto began = Clock::now();
    a.write(text);
    EXPECT_EQ(b.read(text.size()), text);
    EXPECT_GE(Clock::now() - began, wire_time(text.size(), 19200));
    EXPECT_EQ(a.read(text.size(), echo ? 2s : 300ms), echo ? text : "");
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
  }
}

TEST_F(pty_station, a_reader_at_another_rate_hears_garbage) {
  auto p = links({"a", "b"});
  Port a(link("a"), B19200), b(link("b"), B9600);
  ASSERT_TRUE(a.ok() && b.ok());
  std::this_thread::sleep_for(200ms);
  const std::string text = "&001HELLO\r";
  a.write(text);
  std::string heard = b.read(text.size(), 500ms);
  EXPECT_NE(heard, text);
  EXPECT_EQ(heard.find("HELLO"), std::string::npos) << heard;
}

TEST_F(pty_station, nothing_written_is_lost_and_the_line_carries_it_at_its_rate) {
  auto p = links({"a", "b"});
  Port a(link("a"), B115200), b(link("b"), B115200);
  ASSERT_TRUE(a.ok() && b.ok());
  std::this_thread::sleep_for(200ms);
  const std::string text = counting(3000);
  auto began = Clock::now();
  std::thread writer([&] { a.write(text); });
  std::string heard = b.read(text.size());
  writer.join();
  EXPECT_EQ(heard, text);
  EXPECT_GE(Clock::now() - began, wire_time(text.size(), 115200));
}

// What a program writes at once goes out as from a UART's FIFO, back to back, even
// when the station is not run in time for each byte of it.
TEST_F(pty_station, a_line_written_at_once_stays_whole_when_the_station_is_held_up) {
  auto monitor = busctl({"monitor", "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring bus"));
  auto p = links({"a"});
  Port a(link("a"), B9600);
  ASSERT_TRUE(a.ok());
  std::this_thread::sleep_for(200ms);
  std::string text;
  for (int i = 0; i < 60; i++) text += static_cast<char>('a' + i % 26);
  a.write(text + "\r");  // 62 ms on the line
  std::this_thread::sleep_for(20ms);
  // Stopped for many character times, well within how long the monitor waits for more.
  p->signal(SIGSTOP);
  std::this_thread::sleep_for(15ms);
  p->signal(SIGCONT);
  EXPECT_TRUE(monitor->wait_output("rate 9600 8N1: " + text + "\\r")) << monitor->out();
}

TEST_F(pty_station, list_shows_link_rate_and_frame_and_the_monitor_names_the_link) {
  auto monitor = busctl({"monitor", "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring bus"));
  auto p = links({"a", "b:8E1"});
  Port a(link("a"), B19200);
  ASSERT_TRUE(a.ok());
  std::string a_entry = "pty " + link("a").string() + " 19200 8N1";
  std::string b_entry = "pty " + link("b").string() + " 9600 8E1";
  std::string listed;
  EXPECT_TRUE(eventually([&] {
    auto list = busctl({"list"});
    list->wait();
    listed = list->out();
    return listed.find(a_entry) != std::string::npos && listed.find(b_entry) != std::string::npos;
  })) << listed;
  a.write("hi\r");
  EXPECT_TRUE(monitor->wait_output("pty " + link("a").string() + " rate 19200 8N1: hi\\r")) << monitor->out();
}

TEST_F(pty_station, links_go_at_each_stop_signal_and_a_file_not_ours_is_left_alone) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto p = links({"a"});
    EXPECT_TRUE(fs::is_symlink(link("a")));
    p->signal(sig);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link("a"))));
  }
  dirs.write("mine", "keep me");
  auto refused = busctl({"pty", "e2e", link("mine").string()});
  EXPECT_EQ(refused->wait(), 1);
  EXPECT_NE(refused->err().find("exists; not replacing it"), std::string::npos) << refused->err();
  std::ifstream mine(link("mine"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "keep me");
  // A link left by a run that was killed points nowhere: it is taken over.
  fs::create_symlink("/dev/pts/no-such", link("left"));
  auto taken = links({"left"});
  EXPECT_TRUE(fs::exists(link("left")));
}

TEST_F(pty_station, pyserial_reaches_a_remote_of_ours_and_the_reply_takes_the_wire_time) {
  need_python("serial", "python3-serial");
  auto r = remote(1, 19200);
  auto p = links({"port"});
  auto script = run({PYTHON, (SCRIPTS / "serial_exchange.py").string(), link("port").string(), "19200", "&001HI"});
  ASSERT_EQ(script->wait(), 0) << script->err();
  const std::string& out = script->out();
  ASSERT_EQ(out.rfind("b'Echo from remote_PC_1\\r' ", 0), 0u) << out;
  double seconds = std::stod(out.substr(out.rfind(' ')));
  // The command (7 characters) and the echo (22) both crossed the wire at 19200.
  EXPECT_GE(seconds, std::chrono::duration<double>(wire_time(7 + 22, 19200)).count());
}

// A tool that opens the port for each exchange (mbpoll -1, scripts, cron jobs): its
// first write goes on the line at once, as on a real port, so each echo takes the
// wire time and the remote's turn, not a wait for the link to notice the program.
TEST_F(pty_station, a_program_opening_the_port_for_each_exchange_is_sent_at_once) {
  need_python("serial", "python3-serial");
  auto r = remote(1, 19200);
  auto p = links({"port"});
  constexpr int EXCHANGES = 10;
  auto script = run({PYTHON, (SCRIPTS / "serial_exchange.py").string(), "--reopen", link("port").string(), "19200",
                     "&001HI", std::to_string(EXCHANGES)});
  ASSERT_EQ(script->wait(60s), 0) << script->err();
  // The wire time is 15.1 ms, and 15.3 the median here; under ASan with two busy
  // loops on its 2 cores, 39 at worst of 100. A link that waits for a timer to
  // notice its program takes 115 on each exchange after the first.
  constexpr double EACH = 0.090, MEDIAN = 0.040;
  std::istringstream lines(script->out());
  std::vector<double> seconds;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("b'Echo from remote_PC_1\\r' ", 0), 0u) << script->out();
    seconds.push_back(std::stod(line.substr(line.rfind(' '))));
    EXPECT_LE(seconds.back(), EACH) << script->out();
  }
  ASSERT_EQ(seconds.size(), std::size_t{EXCHANGES});
  std::sort(seconds.begin(), seconds.end());
  EXPECT_LE(seconds[EXCHANGES / 2], MEDIAN) << script->out();
}

// A link learns of its program at once without looking for it: idle, whether never
// opened, held by a program or closed again, it takes no CPU to speak of.
TEST_F(pty_station, an_idle_link_spins_in_no_state) {
  auto p = links({"a"});
  auto idle = [&] {
    std::this_thread::sleep_for(100ms);
    double before = cpu_seconds(p->pid());
    std::this_thread::sleep_for(1s);
    return cpu_seconds(p->pid()) - before;
  };
  EXPECT_LT(idle(), 0.1) << "never opened";
  {
    Port a(link("a"), B9600);
    ASSERT_TRUE(a.ok());
    EXPECT_LT(idle(), 0.1) << "held";
  }
  EXPECT_LT(idle(), 0.1) << "closed again";
}

// The program's rate is the line's; B0 (hang-up) and rates no 16550 makes put the
// link off the line, each said once on standard error as what it is.
TEST_F(pty_station, a_rate_the_bus_cannot_carry_is_named_on_standard_error) {
  auto p = links({"a"});
  struct Case {
    speed_t speed;
    const char* says;
  };
  const Case cases[] = {{B230400, "a: 230400 bit/s is no rate a 16550 makes"}, {B0, "a: hang-up (B0): off the line"}};
  for (const Case& c : cases) {
    Port a(link("a"), c.speed);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(p->wait_error(c.says, 5s)) << p->err();
  }
  EXPECT_EQ(p->err().find("a rate of its own"), std::string::npos) << p->err();
}

// FRAME as users write it (8e1 is 8E1); a tail after the last colon that starts as a
// frame must be one, and a bad one is refused before any link is made.
TEST_F(pty_station, a_bad_link_frame_is_refused_and_makes_nothing) {
  for (const char* bad : {"q:9N1", ":9N1", "q:8X1", "q:8N1.5", "q:8N", "q:8E1x", "q:"}) {
    SCOPED_TRACE(bad);
    auto p = busctl({"pty", "e2e", bad});
    ASSERT_EQ(p->wait(), 2);
    p->drain(10ms);
    EXPECT_NE(p->err().find(std::string("'") + bad + "'"), std::string::npos) << p->err();
    EXPECT_TRUE(fs::is_empty(dirs.path()));
  }
  auto p = links({"q:8e1"});
  std::string listed;
  EXPECT_TRUE(eventually([&] {
    auto list = busctl({"list"});
    list->wait();
    listed = list->out();
    return listed.find("pty " + link("q").string() + " 9600 8E1") != std::string::npos;
  })) << listed;
}

// A program that holds the port and does not read loses what the line carries past
// what the pty and the link keep: every character is either read or counted.
TEST_F(pty_station, what_a_program_does_not_read_is_lost_and_counted_in_list) {
  auto p = links({"writer", "sleeper"});
  Port sleeper(link("sleeper"), B115200), writer(link("writer"), B115200);
  ASSERT_TRUE(sleeper.ok() && writer.ok());
  std::this_thread::sleep_for(200ms);
  const std::string text = counting(40000);
  writer.write(text);  // 3.5 s on the line
  auto lost_in_list = [&](const std::string& key) -> std::uint64_t {
    auto list = busctl({"list"});
    list->wait();
    const std::string& out = list->out();
    std::size_t line = out.find(key);
    if (line == std::string::npos) return 0;
    std::size_t end = out.find('\n', line);
    std::size_t lost = out.rfind(", ", end);
    if (lost == std::string::npos || lost < line || out.find(" lost to overrun", lost) > end) return 0;
    return std::stoull(out.substr(lost + 2));
  };
  ASSERT_TRUE(eventually([&] { return busctl({"list"})->wait_output("40000 characters relayed", 1s); }, 20s));
  std::string got;
  std::uint64_t lost = 0;
  EXPECT_TRUE(eventually([&] {
    got += sleeper.read(text.size(), 100ms);
    lost = lost_in_list("pty " + link("sleeper").string());
    return got.size() + lost == text.size();
  })) << got.size() << " read, " << lost << " lost";
  EXPECT_GT(lost, 0u);
  EXPECT_TRUE(text.ends_with(got.substr(got.size() - 100)));
}

TEST_F(pty_station, picocom_driven_through_tmux_reaches_a_remote) {
  need("picocom");
  need("tmux");
  auto r = remote(1, 9600);
  auto p = links({"term"});
  std::string tmux = find_program("tmux");
  std::string socket = (runtime.path() / "tmux").string();
  auto tmux_cmd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tmux, "-S", socket});
    auto t = run(args);
    t->wait();
    return t->out();
  };
  tmux_cmd({"new-session", "-d", "-x", "120", "-y", "20",
            find_program("picocom") + " -b 9600 --omap crlf --imap crlf " + link("term").string()});
  std::string screen;
  EXPECT_TRUE(eventually([&] { return (screen = tmux_cmd({"capture-pane", "-p"})).find("Terminal ready") != std::string::npos; }))
      << screen;
  tmux_cmd({"send-keys", "-l", "&001HI"});
  tmux_cmd({"send-keys", "Enter"});
  EXPECT_TRUE(eventually([&] {
    return (screen = tmux_cmd({"capture-pane", "-p"})).find("Echo from remote_PC_1") != std::string::npos;
  })) << screen;
  tmux_cmd({"kill-server"});
}

// mbpoll as the master and pymodbus slaves, each on a link of its own.
class modbus_bus : public pty_station {
 protected:
  void SetUp() override {
    need("mbpoll");
    need_python("pymodbus.server, serial_asyncio", "python3-pymodbus");
  }
  std::unique_ptr<Process> slave(const std::string& port, int rate, int address, bool keep_step = false) {
    std::vector<std::string> argv{PYTHON, (SCRIPTS / "modbus_slave.py").string()};
    if (keep_step) argv.push_back("--keep-step");
    for (std::string a : {link(port).string(), std::to_string(rate), std::to_string(address)}) argv.push_back(a);
    for (int v = 1; v <= 3; v++) argv.push_back(std::to_string(address * 100 + v));
    auto s = run(argv);
    EXPECT_TRUE(s->wait_output("slave " + std::to_string(address))) << s->err();
    return s;
  }
  // One read of three holding registers at 19200: mbpoll's output, or nothing on an error.
  std::optional<std::string> poll(int address, const std::string& port = "master") {
    auto m = run({find_program("mbpoll"), "-m", "rtu", "-b", "19200", "-P", "none", "-a", std::to_string(address),
                  "-r", "1", "-c", "3", "-1", "-o", "0.5", link(port).string()});
    if (m->wait() != 0) return std::nullopt;
    return m->out();
  }
  // A slave just started opens its port a moment later: the first poll may find it closed.
  std::optional<std::string> first_poll(int address, const std::string& port = "master") {
    std::optional<std::string> got;
    eventually([&] { return (got = poll(address, port)).has_value(); }, 10s);
    return got;
  }
  static std::string values(int address) {
    std::string s;
    for (int v = 1; v <= 3; v++) {
      s.append("[").append(std::to_string(v)).append("]: \t").append(std::to_string(address * 100 + v)).append("\n");
    }
    return s;
  }
};

// The values arrive, the monitor in modbus mode shows the request and the reply with
// good CRCs, and its capture decodes in tshark as function 3 both ways.
TEST_F(modbus_bus, mbpoll_reads_the_holding_registers_of_slave_1) {
  fs::path pcap = dirs.path() / "modbus.pcap";
  auto monitor = busctl({"monitor", "--frame", "modbus", "--pcap", pcap.string(), "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring bus"));
  auto p = links({"master", "s1"});
  auto s1 = slave("s1", 19200, 1);
  auto got = first_poll(1);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(values(1)), std::string::npos) << *got;
  const std::string request = "slave 1 fn 3 read holding registers: 01 03 00 00 00 03";
  const std::string reply = "slave 1 fn 3 read holding registers: 01 03 06 00 65 00 66 00 67";
  ASSERT_TRUE(monitor->wait_output(reply)) << monitor->out();
  EXPECT_NE(monitor->out().find(request), std::string::npos) << monitor->out();
  EXPECT_EQ(monitor->out().find("[BAD CRC]"), std::string::npos) << monitor->out();
  monitor->signal(SIGINT);
  EXPECT_EQ(monitor->wait(), 0);

  std::string tshark = find_program("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it): capture not checked";
  auto read = run({tshark, "-r", pcap.string(), "-d", "rtacser.data,mbrtu", "-T", "fields", "-e", "mbrtu.unit_id",
                   "-e", "modbus.func_code"});
  ASSERT_EQ(read->wait(), 0) << read->err();
  read->drain(10ms);
  // The last poll's request and its reply, each decoded as slave 1, function 3.
  EXPECT_NE(read->out().find("1\t3\n1\t3\n"), std::string::npos) << read->out();
}

// mbpoll neither flushes nor skips what it did not ask for: a byte the line carried
// before it opened the port would be its reply. Whether the link was never opened
// (it listens at 9600 then) or a program before it left a reply from slave 2 unread,
// the first poll reads slave 1's values.
TEST_F(modbus_bus, mbpoll_reads_nothing_the_line_carried_before_it_opened_the_link) {
  auto p = links({"probe", "s1", "talker", "master"});
  auto s1 = slave("s1", 19200, 1, true);  // it hears the stray reply too
  ASSERT_TRUE(first_poll(1, "probe"));
  const std::string stray("\x02\x03\x02\x00\x07\x7d\x86", 7);
  for (bool opened_before : {false, true}) {
    SCOPED_TRACE(opened_before ? "left unread by a program" : "never opened");
    {
      std::optional<Port> holder;
      if (opened_before) holder.emplace(link("master"), B19200);
      Port talker(link("talker"), opened_before ? B19200 : B9600);
      ASSERT_TRUE(talker.ok());
      std::this_thread::sleep_for(200ms);  // the talker's link takes up its rate
      talker.write(stray);
      std::this_thread::sleep_for(200ms);
    }
    auto got = poll(1);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(values(1)), std::string::npos) << *got;
  }
}

TEST_F(modbus_bus, a_slave_at_9600_gives_mbpoll_an_error_never_a_value) {
  auto p = links({"master", "s1"});
  auto s1 = slave("s1", 9600, 1);
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(poll(1)) << *poll(1);
}

TEST_F(modbus_bus, two_slaves_at_one_address_collide_and_the_monitor_marks_it) {
  auto monitor = busctl({"monitor", "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring bus"));
  auto p = links({"master", "s1", "s1b"});
  auto s1 = slave("s1", 19200, 1, true);
  auto s1b = slave("s1b", 19200, 1, true);
  std::this_thread::sleep_for(500ms);
  // Both answer every poll; on a loaded machine one may be run late enough that the
  // two answers miss each other, so not every poll need fail, but some must.
  int failed = 0;
  for (int i = 0; i < 10 && failed < 2; i++) failed += poll(1) ? 0 : 1;
  EXPECT_GE(failed, 1);
  EXPECT_TRUE(monitor->wait_output("[COLLISION]")) << monitor->out();
}

// pymodbus 3.0 slaves lose step for good after hearing each other's replies; with a
// silence between frames they keep it. A poll may still miss on a loaded machine.
TEST_F(modbus_bus, slaves_1_and_2_answer_in_turn_with_a_retry_allowed_per_poll) {
  auto p = links({"master", "s1", "s2"});
  auto s1 = slave("s1", 19200, 1, true);
  auto s2 = slave("s2", 19200, 2, true);
  ASSERT_TRUE(first_poll(1));
  ASSERT_TRUE(first_poll(2));
  for (int address : {1, 2, 2, 1, 2, 1}) {
    SCOPED_TRACE(address);
    auto got = poll(address);
    if (!got) got = poll(address);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(values(address)), std::string::npos) << *got;
  }
}

}  // namespace
}  // namespace rs485::test
