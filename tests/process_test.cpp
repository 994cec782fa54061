// rs485test run as a process, as a user runs it: in a folder with ADDR.DAT, no
// UART behind its ports (the ISA bus floats and reads all ones).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/process.h"

namespace rs485::test {
namespace {

class station_process : public ::testing::Test {
 protected:
  Process start(std::optional<std::string> station_file, std::map<std::string, std::string> env = {},
                bool pty = false) {
    if (station_file) dir.write("ADDR.DAT", *station_file);
    for (int com = 1; com <= 4; com++) env.try_emplace("RS485_COM" + std::to_string(com), "none");
    return Process({{RS485TEST_PATH}, dir.path(), env, {"RS485_TRACE"}, pty});
  }
  TempDir dir;
};

const std::string FLOAT36(36, '\xFF');

TEST_F(station_process, start_up_report_and_floating_port_byte_for_byte) {
  dir.write("ADDR.DAT", "1 2 9600\n");
  // The key is waiting before the station starts, so it ends after its first line.
  Process p({{"/bin/sh", "-c", "printf k | exec \"$0\"", RS485TEST_PATH}, dir.path(),
             {{"RS485_COM1", "none"}, {"RS485_COM2", "none"}, {"RS485_COM3", "none"}, {"RS485_COM4", "none"}},
             {"RS485_TRACE"}, false});
  ASSERT_EQ(p.wait(), 0);
  // All-ones reads: data always ready, every line cut at 36 bytes of 0xFF.
  EXPECT_EQ(p.out(),
            "\nLOAD ADDR.DAT OK\naddress=1          comport=2          baudrate=9600       "
            "\nThis is a Remote PC address=1  \n"
            "[" + FLOAT36 + "]\a\a\aReceive=" + FLOAT36 + " --> Receive a Error Comand\n");
  EXPECT_EQ(p.err(), "");
}

// Floating reads keep a remote busy, never idle: it still looks for a key as it goes.
TEST_F(station_process, a_remote_busy_on_its_line_ends_on_a_key_typed_later) {
  Process p = start("1 2 9600\n");
  ASSERT_TRUE(p.wait_output("Receive a Error Comand\n"));
  p.write("k");
  ASSERT_EQ(p.wait(), 0);
}

TEST_F(station_process, quit_word_status_and_arguments_ignored) {
  dir.write("ADDR.DAT", "0 1 9600");
  Process p({{RS485TEST_PATH, "--help", "x"}, dir.path(), {{"RS485_COM1", "none"}}, {}, false});
  p.write("quit\n");
  ASSERT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(),
            "\nLOAD ADDR.DAT OK\naddress=0          comport=1          baudrate=9600       "
            "\nThis is a Master_PC \n\nCommand=");
}

TEST_F(station_process, refused_port_notice_waits_for_a_key) {
  Process p = start(std::nullopt);
  ASSERT_TRUE(p.wait_output("(iPort=0)"));
  p.drain(300ms);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.out(), "\nCannot open ADDR.DAT: No such file or directory\n(iPort=0)");
  p.write("k");
  ASSERT_TRUE(p.wait_output("Command="));
  p.write("&001X q\n");
  ASSERT_EQ(p.wait(), 1);  // the quit word's send found port 0 refused
  EXPECT_EQ(p.out().substr(p.out().find("\nThis")),
            "\nThis is a Master_PC \n\nCommand=Receive=com value error (must 1/2/3/4)\nCommand=");
}

TEST_F(station_process, end_of_input_ends_key_wait_and_master) {
  Process p = start("0 9 9600");
  p.close_input();
  ASSERT_EQ(p.wait(), 0);
  EXPECT_NE(p.out().find("(iPort=9)\nThis is a Master_PC \n\nCommand="), std::string::npos);
}

TEST_F(station_process, unknown_port_map_value_is_refused_before_start) {
  Process p = start("0 1 9600", {{"RS485_COM3", "bogus"}});
  ASSERT_EQ(p.wait(), 64);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("RS485_COM3='bogus'"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("none"), std::string::npos);
}

TEST_F(station_process, trace_records_every_port_access) {
  std::string trace = (dir.path() / "trace.txt").string();
  Process p = start("0 2 115200", {{"RS485_TRACE", trace}});
  p.write("q\n");
  ASSERT_EQ(p.wait(), 0);
  std::stringstream text;
  text << std::ifstream(trace).rdbuf();
  EXPECT_EQ(text.str(),
            "out 0x2FB 0x80\nout 0x2F8 0x01\nout 0x2F9 0x00\nout 0x2FB 0x03\nout 0x2F9 0x00\n"
            "out 0x2FA 0x07\nin 0x2F8 0xFF\nin 0x2F9 0xFF\nin 0x2FA 0xFF\nin 0x2FB 0xFF\n"
            "in 0x2FC 0xFF\nin 0x2FD 0xFF\nin 0x2FE 0xFF\nin 0x2FF 0xFF\nout 0x2FA 0x01\n"
            "in 0x2FD 0xFF\nout 0x2F8 0x71\nin 0x2FD 0xFF\nout 0x2F8 0x0D\n");
}

TEST_F(station_process, unwritable_trace_is_refused_before_start) {
  Process p = start("0 1 9600", {{"RS485_TRACE", (dir.path() / "no/such/dir/t").string()}});
  ASSERT_EQ(p.wait(), 64);
  EXPECT_NE(p.err().find("RS485_TRACE"), std::string::npos);
}

TEST_F(station_process, signals_end_a_remote_with_0_and_a_master_with_their_number) {
  {
    Process remote = start("3 1 9600");
    remote.close_input();  // input ended: it serves on until a signal
    ASSERT_TRUE(remote.wait_output("Receive a Error Comand"));
    remote.signal(SIGTERM);
    EXPECT_EQ(remote.wait(), 0);
  }
  Process master = start("0 1 9600");
  ASSERT_TRUE(master.wait_output("Command="));
  master.signal(SIGINT);
  EXPECT_EQ(master.wait(), 128 + SIGINT);
}

// A station file that is not a regular file is one that cannot be opened, reported
// at once; the station starts as master on port 0, as without one.
TEST_F(station_process, station_file_that_is_no_regular_file_cannot_be_opened) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"fifo", [](const auto& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const auto& at) { std::filesystem::create_directory(at); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    c.make(folder.path() / "ADDR.DAT");
    Process p({{RS485TEST_PATH}, folder.path(), {{"RS485_COM1", "none"}}, {}, false});
    ASSERT_TRUE(p.wait_output("(iPort=0)"));
    EXPECT_EQ(p.out(), std::string("\nCannot open ADDR.DAT: ") + c.why + "\n(iPort=0)");
    p.close_input();
    EXPECT_EQ(p.wait(), 0);
  }
}

// An output that nobody reads must not swallow the signal that ends the program.
TEST_F(station_process, first_signal_ends_a_station_whose_output_is_blocked) {
  dir.write("ADDR.DAT", "1 1 9600");  // a floating port: a remote prints without end
  std::string fifo = (dir.path() / "out").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int held = open(fifo.c_str(), O_RDWR);  // keeps the FIFO open, never read
  ASSERT_GE(held, 0);
  Process p({{"/bin/sh", "-c", "exec \"$0\" > \"$1\"", RS485TEST_PATH, fifo}, dir.path(),
             {{"RS485_COM1", "none"}}, {}, false});
  // Filled: the FIFO holds what it can (output goes in chunks, each in pages of its
  // own), and the station sleeps in a write to it.
  std::string wchan = "/proc/" + std::to_string(p.pid()) + "/wchan";
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    std::string where;
    std::ifstream(wchan) >> where;
    return ioctl(held, FIONREAD, &queued) == 0 && queued >= 32768 &&
           where.find("pipe_write") != std::string::npos;
  }));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);  // a remote ends on a signal as on a key
  close(held);
}

// With standard output closed, nothing opened later takes its place.
TEST_F(station_process, closed_output_stays_closed_with_a_trace) {
  dir.write("ADDR.DAT", "0 1 9600");
  std::string trace = (dir.path() / "trace.txt").string();
  Process p({{"/bin/sh", "-c", "exec \"$0\" >&-", RS485TEST_PATH}, dir.path(),
             {{"RS485_COM1", "none"}, {"RS485_TRACE", trace}}, {}, false});
  p.write("q\n");
  EXPECT_EQ(p.wait(), 74);
  std::stringstream text;
  text << std::ifstream(trace).rdbuf();
  EXPECT_EQ(text.str().find("ADDR.DAT"), std::string::npos) << text.str();
}

// On a terminal: a key counts without Enter, and the settings come back on every way out.
TEST_F(station_process, terminal_is_restored_after_key_and_signal) {
  for (int sig : {0, SIGHUP, SIGTERM, SIGABRT}) {  // SIGABRT: as a crash
    SCOPED_TRACE(sig);
    Process p = start("2 1 9600", {}, true);
    // The second report comes after the first key test, which set key mode.
    ASSERT_TRUE(p.wait_output("Receive a Error Comand"));
    ASSERT_TRUE(p.wait_output("Receive a Error Comand", 20s, p.out().find("Comand") + 1));
    termios during{};
    ASSERT_EQ(tcgetattr(p.terminal(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    if (sig == 0) {
      p.write("k");  // no Enter
    } else {
      p.signal(sig);
    }
    termios after{};
    auto status = p.wait();
    EXPECT_EQ(status, sig == SIGABRT ? 128 + SIGABRT : 0);
    // The pty master keeps the settings the child left behind.
    ASSERT_EQ(tcgetattr(p.terminal(), &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tcflag_t{ICANON | ECHO});
  }
}

TEST_F(station_process, master_word_input_is_echoed_on_a_terminal) {
  Process p = start("0 1 9600", {}, true);
  ASSERT_TRUE(p.wait_output("Command="));
  p.write("qq\r");
  ASSERT_TRUE(p.wait_output("qq"));
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace rs485::test
