// What the bridge does with a line's characters the bus cannot take at once: a
// device faster than its line is held back, and what the line carried while the hub
// was gone is counted as lost.
#include <gtest/gtest.h>

#include <regex>

#include "real/open_bus_fixture.h"

namespace rs485::test {
namespace {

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

}  // namespace
}  // namespace rs485::test
