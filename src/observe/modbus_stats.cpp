/*
 * Keeps reply times as counts in logarithmic buckets and prints one slave's counters as text or
 * JSON. add sorts a time into its bucket with bucket_of; quantile and histogram walk the buckets
 * and turn an index back into a time with bucket_time. That time is an estimate, so both clamp it
 * to the exact minimum and maximum.
 */
#include "observe/modbus_stats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace rs485::bus {

namespace {

constexpr double BUCKET_RATIO = 1.01;
// 1 us to about 20 minutes; shorter times share the first bucket, longer the last.
constexpr std::size_t BUCKETS = 2100;
constexpr double MEDIAN = 0.5, P99 = 0.99;

std::size_t bucket_of(Nanos t) {
  if (t < MICROSECOND) return 0;
  // 5 ms is 5000 us: ln 5000 / ln 1.01 is about 855.97, so it goes in bucket 856, whose middle
  // bucket_time gives as about 4.977 ms.
  double i = 1 + std::floor(std::log(static_cast<double>(t) / MICROSECOND) / std::log(BUCKET_RATIO));
  return std::min(BUCKETS - 1, static_cast<std::size_t>(i));
}

// The middle of a bucket, on its scale.
Nanos bucket_time(std::size_t i) {
  if (i == 0) return 0;
  return static_cast<Nanos>(MICROSECOND * std::pow(BUCKET_RATIO, static_cast<double>(i) - 0.5));
}

double ms(Nanos t) { return static_cast<double>(t) / MILLISECOND; }

}  // namespace

void ReplyTimes::add(Nanos t) {
  if (buckets_.empty()) buckets_.assign(BUCKETS, 0);
  buckets_[bucket_of(t)]++;
  // The first time sets both ends; otherwise the initial 0 would stay the minimum.
  min_ = count_ == 0 ? t : std::min(min_, t);
  max_ = count_ == 0 ? t : std::max(max_, t);
  count_++;
}

Nanos ReplyTimes::quantile(double q) const {
  if (count_ == 0) return 0;
  // The rank of the reply wanted, rounded up: of 10 replies the median is the 5th, and p99 is the
  // 10th, which is the maximum.
  auto wanted = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  // The first and last are known exactly.
  if (wanted <= 1) return min_;
  if (wanted >= count_) return max_;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); i++) {
    seen += buckets_[i];
    if (seen >= wanted) return std::clamp(bucket_time(i), min_, max_);
  }
  return max_;
}

std::vector<std::uint64_t> ReplyTimes::histogram(std::size_t bins) const {
  std::vector<std::uint64_t> h(bins, 0);
  if (bins == 0) return h;
  double span = static_cast<double>(max_ - min_);
  for (std::size_t i = 0; i < buckets_.size(); i++) {
    if (buckets_[i] == 0) continue;
    Nanos t = std::clamp(bucket_time(i), min_, max_);
    double at = span > 0 ? static_cast<double>(t - min_) / span * static_cast<double>(bins) : 0;
    // The maximum comes out as exactly bins, one past the end, and is put in the last bin. A
    // bucket goes whole into the bin of its middle.
    h[std::min(bins - 1, static_cast<std::size_t>(at))] += buckets_[i];
  }
  return h;
}

std::string slave_stats_text(std::uint8_t slave, const SlaveStats& s) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "slave %u: %" PRIu64 " requests, %" PRIu64 " replies, %" PRIu64 " exceptions, %" PRIu64
                " bad CRC, %" PRIu64 " no reply, %" PRIu64 " timing breaches",
                slave, s.requests, s.replies, s.exceptions, s.bad_crc, s.no_replies, s.breaches);
  std::string text = buf;
  const ReplyTimes& t = s.reply_times;
  if (t.count() > 0) {
    std::snprintf(buf, sizeof buf, ", reply time min %.3f median %.3f p99 %.3f max %.3f ms", ms(t.min()),
                  ms(t.quantile(MEDIAN)), ms(t.quantile(P99)), ms(t.max()));
    text += buf;
  }
  return text;
}

std::string slave_stats_json(std::uint8_t slave, const SlaveStats& s) {
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "{\"kind\":\"stats\",\"slave\":%u,\"requests\":%" PRIu64 ",\"replies\":%" PRIu64
                ",\"exceptions\":%" PRIu64 ",\"bad_crc\":%" PRIu64 ",\"no_replies\":%" PRIu64
                ",\"timing_breaches\":%" PRIu64 ",\"reply_ms\":",
                slave, s.requests, s.replies, s.exceptions, s.bad_crc, s.no_replies, s.breaches);
  std::string json = buf;
  const ReplyTimes& t = s.reply_times;
  // The first part leaves the object open after reply_ms, so each way out closes it: null} here,
  // }} below.
  if (t.count() == 0) return json + "null}";
  std::snprintf(buf, sizeof buf, "{\"min\":%.6f,\"median\":%.6f,\"p99\":%.6f,\"max\":%.6f}}", ms(t.min()),
                ms(t.quantile(MEDIAN)), ms(t.quantile(P99)), ms(t.max()));
  return json + buf;
}

}  // namespace rs485::bus
