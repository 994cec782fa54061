// Serial programs nobody here wrote (pyserial, picocom) on a pty link, against a
// remote of ours.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "pty_fixture.h"

namespace rs485::test {
namespace {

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

}  // namespace
}  // namespace rs485::test
