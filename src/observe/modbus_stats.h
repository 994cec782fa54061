// What the monitor counts per Modbus slave: requests, replies, exceptions, bad
// CRCs, requests left unanswered, timing breaches, and how long it took to reply.
#ifndef RS485_OBSERVE_MODBUS_STATS_H
#define RS485_OBSERVE_MODBUS_STATS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"

namespace rs485::bus {

// Reply times in buckets 1% wide, so a bus watched for days holds a few kB per
// slave; the minimum and maximum are exact, a quantile within 1%.
class ReplyTimes {
 public:
  void add(Nanos t);
  std::uint64_t count() const { return count_; }
  Nanos min() const { return min_; }
  Nanos max() const { return max_; }
  // The `q` (0 to 1) quantile: a time at least that share of the replies took at most.
  Nanos quantile(double q) const;
  // How many fall in each of `bins` equal parts of min() to max() (all in the first when they are equal).
  std::vector<std::uint64_t> histogram(std::size_t bins) const;

 private:
  std::vector<std::uint32_t> buckets_;  // empty until the first reply
  std::uint64_t count_ = 0;
  Nanos min_ = 0, max_ = 0;
};

struct SlaveStats {
  std::uint64_t requests = 0;
  std::uint64_t replies = 0;
  std::uint64_t exceptions = 0;
  std::uint64_t bad_crc = 0;
  std::uint64_t no_replies = 0;
  std::uint64_t breaches = 0;  // frames that broke t1.5 or t3.5
  ReplyTimes reply_times;
};

// By slave address, as each frame's first byte says.
using ModbusStats = std::map<std::uint8_t, SlaveStats>;

// "slave 1: 10 requests, 10 replies, 0 exceptions, 0 bad CRC, 0 no reply, 0 timing
// breaches, reply time min 5.100 median 5.200 p99 5.400 max 5.400 ms".
std::string slave_stats_text(std::uint8_t slave, const SlaveStats& s);
// The same as one JSON object, times in ms (null when it never replied).
std::string slave_stats_json(std::uint8_t slave, const SlaveStats& s);

}  // namespace rs485::bus

#endif
