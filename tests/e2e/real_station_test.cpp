// The station with real back ends behind its port map, run as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "support/process.h"

namespace rs485::test {
namespace {

class station_port_map : public ::testing::Test {
 protected:
  // ADDR.DAT is written before the process is launched, so the station finds its settings from the
  // start.
  Process start(const std::string& addr_dat, const std::string& com1) {
    dir.write("ADDR.DAT", addr_dat);
    return Process({{RS485TEST_PATH}, dir.path(), {{"RS485_COM1", com1}}, {"RS485_TRACE"}, false});
  }
  // Belongs to the fixture, so it outlives each Process a test body holds.
  TempDir dir;
};

// A pty pair stands in for a USB adapter; the test answers on the far side.
TEST_F(station_port_map, master_exchange_through_a_serial_device) {
  int far = -1, near = -1;
  char name[64];
  ASSERT_EQ(openpty(&far, &near, name, nullptr, nullptr), 0);
  termios raw{};
  tcgetattr(far, &raw);
  cfmakeraw(&raw);
  // Without raw mode the terminal layer would echo the reply back to the far side and turn its
  // carriage return into a newline.
  tcsetattr(far, TCSANOW, &raw);
  Process m = start("0 1 115200", std::string("serialdev,") + name);
  close(near);  // the station opens its own end
  ASSERT_TRUE(m.wait_output("Command="));
  m.write("&001HELLO\n");
  std::string heard;
  // Bytes may arrive in pieces, so they are gathered up to the carriage return; 200 polls of 50 ms
  // bound the wait at about 10 seconds.
  for (int n = 0; n < 200 && heard.find('\r') == std::string::npos; n++) {
    pollfd p{far, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[64];
      ssize_t got = read(far, buf, sizeof buf);
      // A failed read gives -1, which the cast would turn into a huge length.
      if (got > 0) heard.append(buf, static_cast<std::size_t>(got));
    }
  }
  EXPECT_EQ(heard, "&001HELLO\r");
  ASSERT_EQ(write(far, "Echo from remote_PC_1\r", 22), 22);
  EXPECT_TRUE(m.wait_output("Receive=Echo from remote_PC_1\nCommand=")) << m.out();
  termios seen{};
  // On Linux, asking the far end of a pty returns the settings of the near end, which the station
  // set.
  ASSERT_EQ(tcgetattr(far, &seen), 0);
  EXPECT_EQ(cfgetospeed(&seen), B115200);  // the driver's divisor reached the device
  m.write("q\n");
  EXPECT_EQ(m.wait(), 0);
  close(far);
}

TEST_F(station_port_map, missing_device_is_named_and_the_line_is_silent) {
  Process m = start("0 1 9600", "serialdev,/dev/rs485-test-no-such-tty");
  ASSERT_TRUE(m.wait_output("Command="));
  m.write("&001X\n");
  ASSERT_TRUE(m.wait_output("Receive=Timeout"));
  m.write("q\n");
  EXPECT_EQ(m.wait(), 0);
  // Read after the exit, when the process can write no more errors.
  EXPECT_NE(m.err().find("COM1"), std::string::npos) << m.err();
  EXPECT_NE(m.err().find("/dev/rs485-test-no-such-tty"), std::string::npos) << m.err();
}

TEST_F(station_port_map, settings_refused_before_the_station_starts) {
  for (const char* bad : {"serialdev,/dev/ttyS0,rs485=nonsense", "bus:bad name", "io"}) {
    SCOPED_TRACE(bad);
    Process m = start("0 1 9600", bad);
    auto status = m.wait();
    // GTEST_SKIP returns from the whole test, so "io" stays last in the list for the other
    // settings to be checked first.
    if (std::string(bad) == "io" && status == 0) GTEST_SKIP() << "this machine grants port I/O";
    EXPECT_EQ(status, 64);
    EXPECT_EQ(m.out(), "");
    EXPECT_NE(m.err().find("rs485test: "), std::string::npos);
  }
}

}  // namespace
}  // namespace rs485::test
