// What crosses a pty link: at the program's rate, whole, at the line's pace, and what
// a program does not read.
#include <signal.h>

#include <string>
#include <thread>

#include "pty_fixture.h"

namespace rs485::test {
namespace {

TEST_F(pty_station, characters_cross_at_the_writers_rate_and_the_sender_hears_itself_only_with_echo) {
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "--echo" : "no echo");
    auto p = links({"a", "b"}, echo);
    Port a(link("a"), B19200), b(link("b"), B19200);
    ASSERT_TRUE(a.ok() && b.ok());
    std::this_thread::sleep_for(200ms);  // the station looks at its port's rate on its own timer too
    const std::string text = "Hello from a pty\r";
    auto began = Clock::now();
    a.write(text);
    EXPECT_EQ(b.read(text.size()), text);
    EXPECT_GE(Clock::now() - began, wire_time(text.size(), 19200));
    EXPECT_EQ(a.read(text.size(), echo ? 2s : 300ms), echo ? text : "");
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
  }
}

TEST_F(pty_station, a_reader_at_another_rate_hears_garbage) {
  auto p = links({"a", "b"});
  Port a(link("a"), B19200), b(link("b"), B9600);
  ASSERT_TRUE(a.ok() && b.ok());
  std::this_thread::sleep_for(200ms);
  const std::string text = "&001HELLO\r";
  a.write(text);
  std::string heard = b.read(text.size(), 500ms);
  EXPECT_NE(heard, text);
  EXPECT_EQ(heard.find("HELLO"), std::string::npos) << heard;
}

TEST_F(pty_station, nothing_written_is_lost_and_the_line_carries_it_at_its_rate) {
  auto p = links({"a", "b"});
  Port a(link("a"), B115200), b(link("b"), B115200);
  ASSERT_TRUE(a.ok() && b.ok());
  std::this_thread::sleep_for(200ms);
  const std::string text = counting(3000);
  auto began = Clock::now();
  std::thread writer([&] { a.write(text); });
  std::string heard = b.read(text.size());
  writer.join();
  EXPECT_EQ(heard, text);
  EXPECT_GE(Clock::now() - began, wire_time(text.size(), 115200));
}

// What a program writes at once goes out as from a UART's FIFO, back to back, even
// when the station is not run in time for each byte of it.
TEST_F(pty_station, a_line_written_at_once_stays_whole_when_the_station_is_held_up) {
  auto monitor = busctl({"monitor", "e2e"});
  ASSERT_TRUE(monitor->wait_error("monitoring bus"));
  auto p = links({"a"});
  Port a(link("a"), B9600);
  ASSERT_TRUE(a.ok());
  std::this_thread::sleep_for(200ms);
  std::string text;
  for (int i = 0; i < 60; i++) text += static_cast<char>('a' + i % 26);
  a.write(text + "\r");  // 62 ms on the line
  std::this_thread::sleep_for(20ms);
  // Stopped for many character times, well within how long the monitor waits for more.
  p->signal(SIGSTOP);
  std::this_thread::sleep_for(15ms);
  p->signal(SIGCONT);
  EXPECT_TRUE(monitor->wait_output("rate 9600 8N1: " + text + "\\r")) << monitor->out();
}

// A link outlives its hub: once a new one serves the bus, the line carries again.
TEST_F(pty_station, the_line_carries_again_once_a_new_hub_serves_the_bus) {
  auto p = links({"a", "b"});
  Port a(link("a"), B115200), b(link("b"), B115200);
  ASSERT_TRUE(a.ok() && b.ok());
  pid_t hub = hub_pid();
  ASSERT_NE(hub, 0);
  ASSERT_EQ(::kill(hub, SIGKILL), 0);  // no goodbye: as if it crashed
  for (const char* name : {"a", "b"}) {
    EXPECT_TRUE(p->wait_error(link(name).string() + ": back on the bus", 20s)) << p->err();
  }
  const std::string text = "Hello again\r";
  a.write(text);
  EXPECT_EQ(b.read(text.size()), text);
}

// A program that holds the port and does not read loses what the line carries past
// what the pty and the link keep: every character is either read or counted.
TEST_F(pty_station, what_a_program_does_not_read_is_lost_and_counted_in_list) {
  auto p = links({"writer", "sleeper"});
  Port sleeper(link("sleeper"), B115200), writer(link("writer"), B115200);
  ASSERT_TRUE(sleeper.ok() && writer.ok());
  std::this_thread::sleep_for(200ms);
  const std::string text = counting(40000);
  writer.write(text);  // 3.5 s on the line
  auto lost_in_list = [&](const std::string& key) -> std::uint64_t {
    auto list = busctl({"list"});
    list->wait();
    const std::string& out = list->out();
    std::size_t line = out.find(key);
    if (line == std::string::npos) return 0;
    std::size_t end = out.find('\n', line);
    std::size_t lost = out.rfind(", ", end);
    if (lost == std::string::npos || lost < line || out.find(" lost to overrun", lost) > end) return 0;
    return std::stoull(out.substr(lost + 2));
  };
  ASSERT_TRUE(eventually([&] { return busctl({"list"})->wait_output("40000 characters relayed", 1s); }, 20s));
  std::string got;
  std::uint64_t lost = 0;
  EXPECT_TRUE(eventually([&] {
    got += sleeper.read(text.size(), 100ms);
    lost = lost_in_list("pty " + link("sleeper").string());
    return got.size() + lost == text.size();
  })) << got.size() << " read, " << lost << " lost";
  EXPECT_GT(lost, 0u);
  EXPECT_TRUE(text.ends_with(got.substr(got.size() - 100)));
}

}  // namespace
}  // namespace rs485::test
