// The hub at the end of its resources: floods of peers and bytes, running out of
// descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "wire/bus_wire.h"
#include "wire/client.h"
#include "hub_abuse_fixture.h"

namespace rs485::bus::test {
namespace {

// Flooding peers: fast as they can, each throttled to its line rate; the bus
// stays usable and a SIGTERM still ends the hub.
TEST_F(hub_abuse, a_flood_of_tcp_peers_leaves_the_bus_serving_and_a_sigterm_ends_it) {
  constexpr int PEERS = 80;
  auto ports = serve_tcp({"--tcp", "0", "--tcp-rate", "115200", "--tcp-max", "100"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int i = 0; i < PEERS; i++) peers.push_back(std::make_unique<TcpPeer>(ports[0]));
  await_clients(2 + PEERS);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string garbage(4096, '\0');
    for (std::size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>(i * 7);
    char sink[4096];
    while (!stop) {
      for (const auto& p : peers) {
        ::send(p->fd(), garbage.data(), garbage.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (::recv(p->fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
    }
  });
  double cpu_before = cpu_seconds(hub_->pid());
  Nanos flood_start = monotonic_now();
  // During about three seconds of flood: `list` answers and the stations' characters cross.
  for (int round = 0; round < 3; round++) {
    std::uint64_t heard = b.chars_heard();
    send_text(a, "OK\r", B9600, monotonic_now());
    RosterAnswer answer = query_roster(socket_path(), 2000);
    EXPECT_EQ(answer.status, QueryStatus::answered) << "round " << round;
    EXPECT_TRUE(eventually([&] {
      b.pump();
      return b.chars_heard() >= heard + 3;
    }, 3s)) << "round " << round;
    std::this_thread::sleep_for(700ms);
  }
  double cpu = (cpu_seconds(hub_->pid()) - cpu_before) / (double(monotonic_now() - flood_start) / SECOND);
  hub_->signal(SIGTERM);
  Nanos signalled = monotonic_now();
  auto status = hub_->wait(5s);
  Nanos took = monotonic_now() - signalled;
  stop = true;
  flood.join();
  EXPECT_EQ(status, 0) << "the hub did not end on SIGTERM under the flood";
  std::printf("hub CPU during the flood: %.0f%% of a core; SIGTERM to exit: %.1f ms\n", cpu * 100,
              double(took) / 1e6);
}

// Out of descriptors, accept() fails and the listener stays ready: the hub must
// not spin on it, and those already on the bus keep their service.
TEST_F(hub_abuse, out_of_descriptors_the_hub_turns_newcomers_away_and_serves_the_rest) {
  auto ports = serve_tcp({"--tcp", "0"});
  ASSERT_EQ(ports.size(), 1u) << hub_->err();
  BusWire a(address(), 1, NO_START), b(address(), 2, NO_START);
  TcpPeer first(ports[0]);
  await_clients(3);
  rlimit few{24, 24};
  ASSERT_EQ(prlimit(hub_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<TcpPeer>> crowd;
  for (int i = 0; i < 40; i++) crowd.push_back(std::make_unique<TcpPeer>(ports[0]));
  std::this_thread::sleep_for(300ms);
  double before = cpu_seconds(hub_->pid());
  std::this_thread::sleep_for(1s);
  // A spinning hub takes a whole core; a waiting one next to nothing.
  EXPECT_LT(cpu_seconds(hub_->pid()) - before, 0.5) << "the hub spins on its listener";
  expect_bus_serves(a, b, first, "OK\r");
  hub_->drain(100ms);
  EXPECT_EQ(count_of(hub_->err(), "out of file descriptors"), 1u) << hub_->err();
  // The turned-away ones were hung up on, not left waiting.
  std::size_t hung_up = 0;
  for (const auto& p : crowd) hung_up += p->hung_up(100ms) ? 1 : 0;
  EXPECT_GT(hung_up, 0u);
  crowd.clear();
  EXPECT_TRUE(eventually([&] { return clients_now() == 3; }));
  TcpPeer again(ports[0]);
  EXPECT_TRUE(eventually([&] { return clients_now() == 4; }));
}

}  // namespace
}  // namespace rs485::bus::test
