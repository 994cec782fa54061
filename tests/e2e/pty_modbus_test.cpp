// Modbus RTU across pty links: registers read, nothing from before a poll, a
// collision marked, two slaves in turn.
#include <signal.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty_fixture.h"

namespace rs485::test {
namespace {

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
