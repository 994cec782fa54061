// The monitor's Modbus analysis against real programs on pty links: mbpoll asking
// a slave that is not there, and a Python master and slave that break the line's
// silences on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

namespace fs = std::filesystem;
// Debian's interpreter, the one its python3-serial and python3-pymodbus are for.
constexpr const char* PYTHON = "/usr/bin/python3";
const fs::path SCRIPTS = fs::path(__FILE__).parent_path().parent_path() / "pty";

class modbus_timing : public BusTest {
 protected:
  // Skips unless `module` imports; `tool` too when given.
  bool have(const std::string& module, const char* tool = nullptr) {
    Process p({{PYTHON, "-c", "import " + module}, fs::temp_directory_path(), {}, {}, false});
    if (::access(PYTHON, X_OK) != 0 || p.wait() != 0) return false;
    return tool == nullptr || !rs485::test::which(tool).empty();
  }
  // `rs485bus pty` with these links in the test's folder, each up.
  std::unique_ptr<Process> links(const std::vector<std::string>& names) {
    std::vector<std::string> args{"pty", bus_};
    for (const std::string& n : names) args.push_back(link(n));
    auto p = rs485bus(args);
    for (const std::string& n : names) EXPECT_TRUE(p->wait_output(link(n) + " -> ")) << p->err();
    return p;
  }
  std::string link(const std::string& name) const { return (dir_.path() / name).string(); }
  std::unique_ptr<Process> run(std::vector<std::string> argv) {
    rs485::test::ProcessOptions o;
    o.argv = std::move(argv);
    o.env = env();
    return std::make_unique<Process>(o);
  }
  // The monitor's lines that carry `needle`.
  static std::vector<std::string> lines_with(const std::string& out, const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

// mbpoll reads slave 1, then slave 2, which is not on the bus: the monitor gives
// the second request up once 300 ms pass, with no frame after it to show it.
TEST_F(modbus_timing, mbpoll_asking_a_missing_slave_gets_a_no_reply_line_when_the_time_out_passes) {
  if (!have("pymodbus.server, serial_asyncio", "mbpoll")) GTEST_SKIP() << "needs mbpoll and python3-pymodbus";
  auto monitor = rs485bus({"monitor", "--frame", "modbus", "--reply-timeout", "300", "--stats", bus_});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  auto pty = links({"master", "s1"});
  auto slave = run({PYTHON, (SCRIPTS / "modbus_slave.py").string(), link("s1"), "19200", "1", "101", "102", "103"});
  ASSERT_TRUE(slave->wait_output("slave 1")) << slave->err();
  auto poll = [&](int address) {
    auto m = run({rs485::test::which("mbpoll"), "-m", "rtu", "-b", "19200", "-P", "none", "-a",
                  std::to_string(address), "-r", "1", "-c", "3", "-1", "-o", "1", link("master")});
    return m->wait(30s).value_or(-1);
  };
  // The slave opens its port a moment after it says it is up.
  ASSERT_TRUE(eventually([&] { return poll(1) == 0; }, 20s)) << monitor->out();
  EXPECT_NE(poll(2), 0);
  ASSERT_TRUE(monitor->wait_output("no reply from slave 2 within 300 ms")) << monitor->out();
  std::string out = monitor->out();
  auto replies = lines_with(out, "01 03 06 00 65 00 66 00 67");
  ASSERT_FALSE(replies.empty()) << out;
  EXPECT_TRUE(std::regex_search(replies.back(), std::regex("  reply in [0-9]+\\.[0-9]{3} ms, registers 101 102 103")))
      << replies.back();
  auto asked = lines_with(out, "02 03 00 00 00 03");
  ASSERT_EQ(asked.size(), 1u) << out;
  EXPECT_NE(asked[0].find("  request, start 0, count 3"), std::string::npos) << asked[0];
  EXPECT_NE(out.find(" no reply from slave 2 within 300 ms", out.find(asked[0])), std::string::npos) << out;
  monitor->signal(SIGINT);
  ASSERT_EQ(monitor->wait(), 0);
  monitor->drain(10ms);
  EXPECT_NE(monitor->out().find("slave 2: 1 requests, 0 replies, 0 exceptions, 0 bad CRC, 1 no reply"),
            std::string::npos)
      << monitor->out();
}

// At 300 bit/s a character is 33.3 ms: a pause of 2.1 characters inside a request
// is over t1.5 and under the 3.5 that would split it, and a reply sent the moment
// the request is heard comes well inside t3.5; the waits before are timed from
// what the line carried, so a loaded machine only makes them longer by a wake-up.
TEST_F(modbus_timing, a_pause_inside_a_request_and_a_reply_too_soon_are_marked_at_the_line_rate) {
  if (!have("serial")) GTEST_SKIP() << "needs python3-serial";
  auto monitor = rs485bus({"monitor", "--frame", "modbus", bus_});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  auto pty = links({"master", "slave"});
  auto peer = run({PYTHON, (SCRIPTS / "modbus_timing_peer.py").string(), link("master"), link("slave"), "300"});
  ASSERT_EQ(peer->wait(60s).value_or(-1), 0) << peer->err();
  ASSERT_TRUE(eventually([&] {
    monitor->drain(1ms);
    return lines_with(monitor->out(), "  re").size() >= 4;
  })) << monitor->out();
  std::string out = monitor->out();
  auto requests = lines_with(out, "01 03 00 00 00 01 84 0a  request, start 0, count 1");
  auto replies = lines_with(out, "01 03 02 00 2a 39 9b  reply in ");
  ASSERT_EQ(requests.size(), 2u) << out;
  ASSERT_EQ(replies.size(), 2u) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(requests[0], m, std::regex("  \\[GAP ([0-9.]+) chars\\]$"))) << requests[0];
  EXPECT_GT(std::stod(m[1]), 1.5);
  EXPECT_LT(std::stod(m[1]), 3.5);
  EXPECT_EQ(requests[1].find('['), std::string::npos) << requests[1];
  // Five characters of quiet is no breach; no quiet at all is, in milliseconds.
  EXPECT_EQ(replies[0].find('['), std::string::npos) << replies[0];
  ASSERT_TRUE(std::regex_search(replies[1], m, std::regex("reply in ([0-9.]+) ms.*  \\[t3\\.5 ([0-9.]+) ms\\]$")))
      << replies[1];
  EXPECT_LT(std::stod(m[2]), 3.5 * 1000 / 30.0);
  // The silence is its reply time here; each is printed to 0.01 ms, so five print
  // steps apart is within the tolerance, not on its edge.
  EXPECT_NEAR(std::stod(m[1]), std::stod(m[2]), 0.055);
  EXPECT_EQ(out.find("COLLISION"), std::string::npos) << out;
}

}  // namespace
}  // namespace rs485::bus::test
