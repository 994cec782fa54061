// Where the monitor and the timeline write: a standard output nobody reads, full
// or closed, and the files they create in folders others share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "wire/bus_wire.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

const Frame B115200{1, UART_LCR_WLEN8};
constexpr uid_t NOBODY = 65534;
constexpr int PAGE = 4096;

using monitor_output = BusTest;

// Lines from a station of the test's own, back to back from where the last ended,
// never far ahead of the clock.
class Talker {
 public:
  explicit Talker(const BusAddress& address) : wire_(address, 1) {}
  bool connected() const { return wire_.connected(); }
  void line() {
    wire_.pump();
    Nanos now = monotonic_now();
    if (at_ > now + 20 * MILLISECOND) return;
    at_ = std::max(at_, now);
    send_text(wire_, LINE, B115200, at_);
    at_ += LINE.size() * B115200.char_time();
    wire_.pump();
  }

 private:
  static constexpr std::string_view LINE = "&001 the same forty characters each time\r";
  BusWire wire_;
  Nanos at_ = 0;
};

// `command` with FIFO standing for `fifo`.
std::string with_fifo(std::string command, const std::filesystem::path& fifo) {
  for (std::size_t at; (at = command.find("FIFO")) != std::string::npos;) command.replace(at, 4, shell_word(fifo));
  return command;
}

TEST_F(monitor_output, an_output_nobody_reads_does_not_keep_the_monitor_from_ending) {
  struct Case {
    const char* what;
    std::string args;
    const char* says;
  };
  const Case cases[] = {
      {"standard output", "-x " + bus_ + " > FIFO", "standard output did not take"},
      {"the log", "--log FIFO " + bus_ + " > /dev/null", "did not take"},
      {"the capture", "--pcap FIFO " + bus_ + " > /dev/null", "did not take"},
      {"the capture on standard output", "--pcap - " + bus_ + " > FIFO", "standard output did not take"},
  };
  for (const Case& c : cases) {
    std::filesystem::path fifo = dir_.path() / "out";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open and never read; a pipe of four pages fills after a few hundred lines.
    UniqueFd held(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held);
    fcntl(held.get(), F_SETPIPE_SZ, 4 * PAGE);
    auto monitor = shell(env(), with_fifo("exec " + shell_word(RS485BUS_PATH) + " monitor " + c.args, fifo));
    ASSERT_TRUE(monitor->wait_error("monitoring")) << c.what << ": " << monitor->err();
    Talker talker(address());
    ASSERT_TRUE(talker.connected()) << c.what;
    await_clients(2);
    // Our end opens the pipe for writing too: it polls as the monitor's does.
    auto full = [&] {
      pollfd p{held.get(), POLLOUT, 0};
      return ::poll(&p, 1, 0) == 0;
    };
    ASSERT_TRUE(eventually([&] {
      talker.line();
      return full();
    })) << c.what << ": never filled; " << monitor->err();
    // More behind it, so a monitor that writes as it goes is stuck in a write.
    for (int i = 0; i < 100; i++) {
      talker.line();
      std::this_thread::sleep_for(3ms);
    }
    monitor->signal(SIGTERM);
    // It gives a blocked output 0.2 s; stuck in a write, it would never end.
    EXPECT_EQ(monitor->wait(2s), 0) << c.what << ": " << monitor->err();
    EXPECT_NE(monitor->err().find(c.says), std::string::npos) << c.what << ": " << monitor->err();
  }
}

TEST_F(monitor_output, an_output_that_fails_is_said_with_status_1_and_a_reader_gone_ends_it_quietly) {
  struct Case {
    const char* what;
    std::string command;  // a FIFO in it gets a reader that leaves once the monitor is up
    int status;
    const char* says;  // on standard error; nothing but the greeting when empty
  };
  const std::string monitor = shell_word(RS485BUS_PATH) + " monitor " + bus_;
  const Case cases[] = {
      {"standard output full", monitor + " > /dev/full", 1, "cannot write standard output: No space left on device"},
      {"the log full", monitor + " --log /dev/full > /dev/null", 1, "cannot write /dev/full: No space left on device"},
      {"the capture full", monitor + " --pcap /dev/full > /dev/null", 1,
       "cannot write /dev/full: No space left on device"},
      {"the capture on a full standard output", monitor + " --pcap - > /dev/full", 1,
       "cannot write standard output: No space left on device"},
      {"the log's reader gone", monitor + " --log FIFO > /dev/null", 1, "/out: Broken pipe"},
      {"standard output's reader gone", monitor + " | true; exit ${PIPESTATUS[0]}", 0, ""},
      // The lines go to standard error then.
      {"the capture's reader gone from standard output",
       monitor + " --pcap - | head -c 100 > /dev/null; exit ${PIPESTATUS[0]}", 0, "rate 115200 8N1: &001"},
  };
  for (const Case& c : cases) {
    std::filesystem::path fifo = dir_.path() / "out";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto p = shell(env(), with_fifo(c.command, fifo));
    ASSERT_TRUE(p->wait_error("monitoring")) << c.what << ": " << p->err();
    reader.reset();
    Talker talker(address());
    ASSERT_TRUE(talker.connected()) << c.what;
    for (int i = 0; i < 20 && p->running(); i++) {
      talker.line();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(p->wait(10s), c.status) << c.what << ": " << p->err();
    p->drain(10ms);
    if (*c.says != 0) {
      EXPECT_NE(p->err().find(c.says), std::string::npos) << c.what << ": " << p->err();
    } else {
      EXPECT_EQ(p->err().find('\n'), p->err().rfind('\n')) << c.what << ": " << p->err();
    }
  }
}

// The hub holds a monitor's characters for a while: a Ctrl-C just after a line must
// still show it, on standard output and in the log.
TEST_F(monitor_output, ctrl_c_just_after_a_line_still_shows_it) {
  std::filesystem::path log = dir_.path() / "last.log";
  auto monitor = rs485bus({"monitor", "--log", log.string(), bus_});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  BusWire station(address(), 1);
  await_clients(2);
  const std::string_view last = "&001 last words\r";
  Nanos at = monotonic_now();
  send_text(station, last, B115200, at);
  Nanos end = at + last.size() * B115200.char_time();
  while (monotonic_now() < end + MILLISECOND) std::this_thread::sleep_for(100us);
  monitor->signal(SIGINT);
  ASSERT_EQ(monitor->wait(10s), 0) << monitor->err();
  monitor->drain(10ms);
  EXPECT_NE(monitor->out().find("&001 last words"), std::string::npos) << monitor->out();
  EXPECT_NE(slurp(log).find("&001 last words"), std::string::npos) << slurp(log);
}

class output_files : public BusTest {
 protected:
  // A monitor's log with one line, for the timeline to draw.
  std::filesystem::path a_log() const {
    return dir_.write("in.log",
                      "# rs485bus 0.9.0 monitor of bus 'x', started 2026-12-25 07:00:00 +0000, framing line, text\n"
                      "07:00:00.000000 +0.000000 pid 1 COM1 rate 9600 8N1: AB\\r\n");
  }
  // rs485bus under `umask`; its status, its standard error in `err`.
  int run(const std::string& umask, const std::string& args, std::string& err) {
    auto p = shell(env(), "umask " + umask + "; exec " + shell_word(RS485BUS_PATH) + " " + args + " < /dev/null");
    auto status = p->wait(20s);
    p->drain(10ms);
    err = p->err();
    return status.value_or(-1);
  }
};

TEST_F(output_files, are_created_as_the_umask_says_with_errors_that_name_the_cause) {
  std::string in = a_log().string(), err;
  struct Case {
    const char* umask;
    mode_t mode;
  };
  for (const Case& c : {Case{"077", 0600}, Case{"022", 0644}, Case{"027", 0640}}) {
    std::filesystem::path svg = dir_.path() / (std::string("u") + c.umask + ".svg");
    ASSERT_EQ(run(c.umask, "timeline " + in + " -o " + svg.string(), err), 0) << err;
    struct stat st {};
    ASSERT_EQ(stat(svg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "umask " << c.umask;
  }
  // The monitor's files, ended by the hub it brings up being stopped.
  std::filesystem::path log = dir_.path() / "m.log", pcap = dir_.path() / "m.pcap";
  auto monitor = shell(env(), "umask 027; exec " + shell_word(RS485BUS_PATH) + " monitor --log " + log.string() +
                                  " --pcap " + pcap.string() + " " + bus_);
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  monitor->signal(SIGTERM);
  EXPECT_EQ(monitor->wait(), 0);
  for (const auto& file : {log, pcap}) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << file;
  }
  EXPECT_EQ(run("022", "timeline " + in + " -o " + (dir_.path() / "nodir/x.svg").string(), err), 1);
  EXPECT_NE(err.find("nodir/x.svg: No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(run("022", "timeline " + in + " -o " + dir_.path().string(), err), 1);
  EXPECT_NE(err.find(": Is a directory"), std::string::npos) << err;
}

TEST_F(output_files, never_follow_a_link_another_user_planted_in_a_shared_folder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant a link owned by another user";
  std::filesystem::path shared = dir_.path() / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::filesystem::path victim = dir_.write("victim", "precious\n");
  std::string in = a_log().string(), err;
  const std::string planted[] = {"monitor --log " + (shared / "bus.log").string() + " " + bus_,
                                 "monitor --pcap " + (shared / "bus.pcap").string() + " " + bus_,
                                 "timeline " + in + " -o " + (shared / "bus.svg").string()};
  for (const std::string& args : planted) {
    std::filesystem::path link = args.substr(args.find(shared.string()), args.find(' ', args.find(shared.string())) -
                                                                              args.find(shared.string()));
    std::filesystem::create_symlink(victim, link);
    ASSERT_EQ(lchown(link.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(run("022", args, err), 1) << args;
    EXPECT_NE(err.find("it is a symbolic link of another user's (uid 65534), not followed"), std::string::npos)
        << args << ": " << err;
    EXPECT_EQ(slurp(victim), "precious\n") << args;
  }
  // A link of one's own is followed.
  std::filesystem::path mine = shared / "mine.svg", target = dir_.path() / "target.svg";
  std::filesystem::create_symlink(target, mine);
  EXPECT_EQ(run("022", "timeline " + in + " -o " + mine.string(), err), 0) << err;
  EXPECT_NE(slurp(target).find("<svg"), std::string::npos);
}

}  // namespace
}  // namespace rs485::bus::test
