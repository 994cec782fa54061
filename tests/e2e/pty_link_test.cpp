// A pty link as the user runs it: its name in `list` and the monitor, its symbolic
// link, its frame and rate, and an idle link's cost.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "pty_fixture.h"

namespace rs485::test {
namespace {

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

}  // namespace
}  // namespace rs485::test
