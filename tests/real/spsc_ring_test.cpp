// The ring between the station's thread and the gensio event loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "backends/spsc_ring.h"

namespace rs485 {
namespace {

TEST(spsc_ring, holds_n_items_in_order_across_the_wrap) {
  SpscRing<int, 4> ring;
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 3; round++) {  // the indices pass N and wrap
    while (ring.push(next_in)) next_in++;
    EXPECT_EQ(ring.size(), 4u);
    for (int n = 0; n < 3; n++) {
      ASSERT_NE(ring.peek(), nullptr);
      EXPECT_EQ(*ring.peek(), next_out++);
      ring.pop();
    }
  }
  EXPECT_EQ(ring.size(), 1u);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.peek(), nullptr);
  EXPECT_TRUE(ring.push(99));
  EXPECT_EQ(*ring.peek(), 99);
}

// Another thread sees every item, once, in order, however the two interleave.
TEST(spsc_ring, hands_every_item_across_threads) {
  constexpr std::uint32_t COUNT = 200'000;
  SpscRing<std::uint32_t, 64> ring;
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < COUNT;) {
      if (ring.push(i)) {
        i++;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t expected = 0;
  bool in_order = true;
  while (expected < COUNT) {
    const std::uint32_t* item = ring.peek();
    if (item == nullptr) {
      std::this_thread::yield();
      continue;
    }
    in_order = in_order && *item == expected;
    ring.pop();
    expected++;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace rs485
