#include "hub/line_log.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace rs485::bus {
namespace {

// The log grows and wraps around its ring while stations trail behind; what it
// keeps is read back by position, by id (ids wrap around too) and in runs.
TEST(line_log, keeps_what_stations_still_need_in_order_as_its_ring_wraps_and_grows) {
  LineLog log;
  const std::uint32_t first_id = UINT32_MAX - 700;  // ids wrap halfway
  std::uint32_t next_id = first_id;
  for (int round = 0; round < 6; round++) {
    // Each round appends more than it drops, so the ring grows while it wraps.
    for (int i = 0; i < 300 * (round + 1); i++) {
      CharRecord r;
      r.id = next_id++;
      log.append(LogEntry{r, static_cast<int>(r.id % 7), r.id % 2 == 0});
    }
    log.drop_before(log.begin() + 200 * static_cast<std::uint64_t>(round + 1));
    std::uint64_t pos = log.begin();
    for (std::span<const CharRecord> run = log.run(pos, SIZE_MAX); !run.empty(); run = log.run(pos, SIZE_MAX)) {
      for (const CharRecord& r : run) {
        ASSERT_EQ(r.id, static_cast<std::uint32_t>(first_id + pos)) << "round " << round << " at " << pos;
        ASSERT_EQ(log.rec(pos).id, r.id);
        ASSERT_EQ(log.origin(pos).sender_fd, static_cast<int>(r.id % 7));
        ASSERT_EQ(log.origin(pos).sender_echo, r.id % 2 == 0);
        ASSERT_EQ(log.find(r.id), pos);
        pos++;
      }
    }
    EXPECT_EQ(pos, log.end()) << "round " << round;
    EXPECT_EQ(log.run(log.begin(), 3).size(), 3u);
    EXPECT_EQ(log.find(static_cast<std::uint32_t>(first_id + log.begin() - 1)), std::nullopt);
    EXPECT_EQ(log.find(next_id), std::nullopt);
  }
  log.drop_before(log.end() + 5);
  EXPECT_EQ(log.begin(), log.end());
  EXPECT_EQ(log.find(first_id), std::nullopt);
}

}  // namespace
}  // namespace rs485::bus
