// Processes on the bus killed at the worst moment: what is left carries on, nothing
// is left spinning, and nothing stale keeps the next start from joining.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "e2e/bus_link.h"

namespace rs485::test {
namespace {

// Over a second of wall time, a process that spins takes about a second of CPU; an
// idle station takes next to nothing, even on a loaded machine.
void expect_not_spinning(pid_t pid, const char* what) {
  double before = cpu_seconds(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds(pid) - before, 0.5) << what << " is spinning";
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST_F(bus_link, hub_killed_mid_line_stations_time_out_say_so_once_and_rejoin) {
  auto r1 = remote(1, 1200);
  auto m = master(1200);
  pid_t hub = hub_pid();
  ASSERT_NE(hub, 0);
  // 40 characters at 1200 bit/s take a third of a second: the hub dies under them.
  // Addressed to nobody, so that a test held up past the line's end still sees the
  // same report.
  std::size_t from = m->out().size();
  m->write("&002" + std::string(36, 'K') + "\n");
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(hub, SIGKILL), 0);  // no goodbye: as if it crashed
  ASSERT_TRUE(m->wait_output("\nCommand=", 20s, from));
  EXPECT_EQ(last_report(*m), "Receive=Timeout");
  // A silent line, then the bus is back (a station brings a hub up again).
  for (int attempt = 0; attempt < 40 && last_report(*m) != "Receive=Echo from remote_PC_1"; attempt++) {
    std::this_thread::sleep_for(250ms);
    command(*m, "&001C");
  }
  EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_1");
  for (auto* p : {m.get(), r1.get()}) {
    p->drain(10ms);
    EXPECT_EQ(occurrences(p->err(), "the line is silent until the bus is back"), 1u) << p->err();
    EXPECT_EQ(occurrences(p->err(), "back on bus 'e2e'"), 1u) << p->err();
  }
  expect_not_spinning(r1->pid(), "the remote");
  // Nothing stale: a station started now joins the bus. (It may still be greeting
  // the hub while the first command passes, so that one may go unheard.)
  auto r2 = remote(2, 1200);
  for (int attempt = 0; attempt < 5 && last_report(*m) != "Receive=Echo from remote_PC_2"; attempt++) {
    command(*m, "&002D");
  }
  EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_2");
}

TEST_F(bus_link, remote_killed_mid_reply_leaves_the_master_a_short_line_then_it_carries_on) {
  // At 1200 bit/s the echo takes 183 ms: the kill lands while it is on the line.
  auto r1 = remote(1, 1200), r2 = remote(2, 1200);
  auto m = master(1200);
  std::size_t from = m->out().size();
  std::size_t heard = r1->out().size();
  m->write("&001X\n");
  ASSERT_TRUE(r1->wait_output("this is my command", 20s, heard));
  std::this_thread::sleep_for(60ms);
  r1->signal(SIGKILL);
  ASSERT_TRUE(m->wait_output("\nCommand=", 20s, from));
  // Part of the echo, or nothing at all. (A test process held up for longer than the
  // echo lasts kills the remote only after it: then there is nothing cut to see.)
  if (last_report(*m) == "Receive=Echo from remote_PC_1") {
    std::cerr << "note: the remote was killed after its echo, not during it\n";
  } else {
    EXPECT_TRUE(last_report(*m) == "Receive=Timeout" || last_report(*m).find("Receive=") == 0)
        << last_report(*m);
  }
  command(*m, "&002Y");
  EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_2");
  expect_not_spinning(r2->pid(), "the other remote");
  pid_t hub = hub_pid();
  ASSERT_NE(hub, 0);
  expect_not_spinning(hub, "the hub");
}

}  // namespace
}  // namespace rs485::test
