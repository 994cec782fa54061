// The io back end inside a QEMU guest, against QEMU's own 16550 at COM2: the register
// accesses the driver makes, and a whole exchange with a master on the host's bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "qemu/guest.h"

namespace rs485::test {
namespace {

// The UART set-up at 9600 bit/s (divisor 12), and what QEMU's chip reads back once
// programmed: no data, IIR "FIFOs on, nothing pending", MCR with OUT2 as QEMU resets
// it, LSR transmitter empty, MSR DCD, DSR and CTS of a line with no modem behind it.
const std::string OPEN_COM_9600 =
    "out 0x2FB 0x80\nout 0x2F8 0x0C\nout 0x2F9 0x00\nout 0x2FB 0x03\nout 0x2F9 0x00\n"
    "out 0x2FA 0x07\nin 0x2F8 0x00\nin 0x2F9 0x00\nin 0x2FA 0xC1\nin 0x2FB 0x03\n"
    "in 0x2FC 0x08\nin 0x2FD 0x60\nin 0x2FE 0xB0\nin 0x2FF 0x00\nout 0x2FA 0x01\n";

class qemu_guest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = guest_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(qemu_guest, master_programs_qemus_16550_register_by_register) {
  Guest g({"0 2 9600", "q\n"}, {"-serial", "null"});
  ASSERT_EQ(g.wait(100s), 0) << g.console() << g.qemu().err();
  ASSERT_EQ(g.status(), "0") << g.console();
  // THRE is set at every write: QEMU sends each byte at once.
  EXPECT_EQ(g.block("trace"),
            OPEN_COM_9600 + "in 0x2FD 0x60\nout 0x2F8 0x71\nin 0x2FD 0x60\nout 0x2F8 0x0D\n");
  EXPECT_EQ(g.block("output"), start_up_report(0, 2, 9600) + "\nCommand=");
  EXPECT_EQ(g.block("stderr"), "");
}

// The guest's COM2 is a TCP station of a served bus; the master is an ordinary
// station on that bus, at the same rate.
TEST_F(qemu_guest, remote_in_the_guest_answers_a_master_on_the_host) {
  TempDir runtime, dirs;
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                                                  {"RS485_COM1", "bus:qemu"}};
  const std::vector<std::string> serve = {RS485BUS_PATH, "serve",      "qemu", "--tcp",
                                          "0",           "--tcp-rate", "9600"};
  Process hub({serve, dirs.path(), env, {}, false});
  ASSERT_TRUE(hub.wait_error("serving bus")) << hub.err();
  std::smatch port;
  ASSERT_TRUE(
      std::regex_search(hub.err(), port, std::regex("tcp stations at 127\\.0\\.0\\.1:([0-9]+),")));

  Guest g(
      {"1 2 9600", std::nullopt},
      {"-chardev", "socket,id=c2,host=127.0.0.1,port=" + port[1].str(), "-serial", "chardev:c2"});
  ASSERT_TRUE(g.qemu().wait_output("rs485-guest: station started", 90s))
      << g.console() << g.qemu().err();

  dirs.write("master/ADDR.DAT", "0 1 9600");
  Process m({{RS485TEST_PATH}, dirs.path() / "master", env, {"RS485_TRACE"}, false});
  ASSERT_TRUE(m.wait_output("Command="));
  // The first commands may reach a UART not yet programmed: retry until one is answered.
  bool answered = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !answered && std::chrono::steady_clock::now() < end;) {
    std::size_t from = m.out().size();
    m.write("&001HELLO\n");
    ASSERT_TRUE(m.wait_output("\nCommand=", 20s, from)) << m.out();
    answered = m.out().find("Receive=Echo from remote_PC_1\nCommand=", from) != std::string::npos;
    if (!answered) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answered) << m.out() << g.console();
  m.write("q\n");
  EXPECT_EQ(m.wait(), 0);

  g.qemu().write("k");  // a key on the guest's console ends the remote
  ASSERT_EQ(g.wait(60s), 0) << g.console();
  EXPECT_EQ(g.status(), "0") << g.console();
  auto out = g.block("output");
  ASSERT_TRUE(out) << g.console();
  EXPECT_EQ(out->rfind(start_up_report(1, 2, 9600), 0), 0u) << *out;
  EXPECT_NE(out->find("Receive=&001HELLO --> this is my command\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("Receive=q --> Receive a Error Comand\n"), std::string::npos) << *out;
  // The same set-up; what it reads back depends on what had arrived by then.
  auto trace = g.block("trace");
  ASSERT_TRUE(trace);
  std::regex open_com(
      std::regex_replace(OPEN_COM_9600, std::regex("(in 0x2F.) 0x.."), "$1 0x[0-9A-F]{2}"));
  EXPECT_TRUE(std::regex_search(*trace, open_com, std::regex_constants::match_continuous))
      << trace->substr(0, 400);
  hub.signal(SIGTERM);
  EXPECT_TRUE(hub.wait().has_value());
}

}  // namespace
}  // namespace rs485::test
