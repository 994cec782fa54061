// A hub coming up and going away, and the lock that orders both against clients.
#include "hub/hub_lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "wire/bus_wire.h"
#include "wire/client.h"
#include "hub/hub.h"
#include "wire/runtime_dir.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

// How many of this process's descriptors are open on `path`.
int opened(const std::filesystem::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == path) n++;
  }
  return n;
}

TEST(bus_lock, a_taker_that_waited_on_a_removed_lock_file_takes_the_lock_anew) {
  rs485::test::TempDir dir;
  auto path = dir.path() / "b.lock";
  auto going = BusLock::take(path, BusLock::Mode::exclusive);
  ASSERT_TRUE(going);
  std::optional<BusLock> next;
  std::thread taker([&] { next = BusLock::take(path, BusLock::Mode::exclusive); });
  // The taker has opened the file that is about to go and waits for its flock.
  bool waiting = eventually([&] { return opened(path) == 2; });
  going->unlink();
  going.reset();
  taker.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(next);
  // It holds the file the path names now: nobody else gets in beside it.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(BusLock::take(path, BusLock::Mode::shared, false));
  next.reset();
  EXPECT_TRUE(BusLock::take(path, BusLock::Mode::shared, false));
}

using hub_lifecycle = BusTest;

TEST_F(hub_lifecycle, a_hub_going_away_takes_its_socket_and_lock_file_with_it) {
  auto lock_path = bus_paths(folder(), bus_).lock;
  pid_t hub_pid = 0;
  {
    BusWire a(address(), 1);
    ASSERT_TRUE(a.connected()) << a.problem();
    RosterAnswer answer = query_roster(socket_path(), 2000);
    ASSERT_EQ(answer.status, QueryStatus::answered) << answer.error;
    hub_pid = static_cast<pid_t>(answer.roster.hub.hub_pid);
    EXPECT_TRUE(std::filesystem::exists(lock_path));
  }
  ASSERT_TRUE(eventually([&] { return process_gone(hub_pid); }));
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_FALSE(std::filesystem::exists(lock_path));

  // So does one stopped by a signal.
  auto hub = serve();
  hub->signal(SIGTERM);
  EXPECT_EQ(hub->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

// Monitors start one after another across the moment the unused hub goes: each
// either joins it in time or brings a new one up, and all end up on one hub.
TEST_F(hub_lifecycle, clients_arriving_as_the_hub_goes_end_up_on_one_hub) {
  constexpr int MONITORS = 12;
  constexpr auto SPACING = 40ms;
  pid_t first_hub = 0;
  {
    BusWire a(address(), 1);
    ASSERT_TRUE(a.connected()) << a.problem();
    first_hub = static_cast<pid_t>(query_roster(socket_path(), 2000).roster.hub.hub_pid);
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(HUB_GRACE) - MONITORS / 2 * SPACING);
  std::vector<std::unique_ptr<Process>> monitors;
  for (int i = 0; i < MONITORS; i++) {
    monitors.push_back(rs485bus({"monitor", bus_}));
    std::this_thread::sleep_for(SPACING);
  }
  for (auto& m : monitors) {
    EXPECT_TRUE(eventually([&] {
      m->drain(1ms);
      return m->err().find("monitoring") != std::string::npos;
    })) << m->err();
  }
  RosterAnswer answer;
  EXPECT_TRUE(eventually([&] {
    answer = query_roster(socket_path(), 2000);
    return answer.status == QueryStatus::answered && answer.roster.clients.size() == MONITORS;
  })) << answer.error << " " << answer.roster.clients.size();
  auto serving = static_cast<pid_t>(answer.roster.hub.hub_pid);
  EXPECT_TRUE(serving == first_hub || process_gone(first_hub));
  for (auto& m : monitors) m->signal(SIGINT);
  for (auto& m : monitors) EXPECT_EQ(m->wait(), 0) << m->err();
}

}  // namespace
}  // namespace rs485::bus::test
