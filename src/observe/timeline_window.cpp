// The times --from and --to give, and the part of a file's frames they choose.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "observe/timeline.h"
#include "observe/timeline_window.h"

namespace rs485::bus {

namespace {

constexpr Nanos DAY = 86'400 * SECOND;
constexpr unsigned HOURS = 24, MINUTES = 60, SECONDS = 61;  // a leap second may show as :60
constexpr std::size_t FRACTION_DIGITS = 9;                  // nanoseconds
// Seconds stay below this, so adding a fraction of less than a second still cannot pass
// TIMELINE_LATEST.
constexpr std::uint64_t MOST_SECONDS = TIMELINE_LATEST / SECOND;

// Leading decimal digits of `s` as a number below `limit`, or nothing.
std::optional<std::uint64_t> whole(std::string_view s, std::uint64_t limit) {
  // The digits must fill all of `s`: "12a", a sign and an empty string are refused, as is a number
  // too large for 64 bits.
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || v >= limit) return std::nullopt;
  return v;
}

// ".250" after the seconds, as nanoseconds; empty: none.
std::optional<Nanos> fraction(std::string_view s) {
  if (s.empty()) return Nanos{0};
  if (s[0] != '.' || s.size() == 1 || s.size() > FRACTION_DIGITS + 1) return std::nullopt;
  Nanos v = 0;
  // Missing places count as zeros, so ".25" becomes 250,000,000 ns.
  for (std::size_t i = 1; i <= FRACTION_DIGITS; i++) {
    char c = i < s.size() ? s[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<Nanos>(c - '0');
  }
  return v;
}

}  // namespace

// Without a colon the time is an offset from the file's start, as in "12.5"; with colons it is a
// time of day. The flag in the result tells resolve_time() which.
std::optional<TimelineTime> parse_timeline_time(std::string_view s) {
  auto dot = s.find('.');
  auto fine = fraction(dot == std::string_view::npos ? std::string_view{} : s.substr(dot));
  if (!fine) return std::nullopt;
  std::string_view clock = s.substr(0, dot);
  if (clock.find(':') == std::string_view::npos) {
    auto secs = whole(clock, MOST_SECONDS);
    if (!secs) return std::nullopt;
    return TimelineTime{false, *secs * SECOND + *fine};
  }
  // H:MM:SS or HH:MM:SS.
  auto first = clock.find(':'), second = clock.find(':', first + 1);
  // Minutes and seconds need two digits each, hours one or two: "9:05:07" has colons at 1 and 4
  // and a size of 7. "12:30" is refused for want of a second colon.
  if (second == std::string_view::npos || second != first + 3 || clock.size() != second + 3 || first == 0 ||
      first > 2) {
    return std::nullopt;
  }
  auto h = whole(clock.substr(0, first), HOURS), m = whole(clock.substr(first + 1, 2), MINUTES),
       sec = whole(clock.substr(second + 1), SECONDS);
  if (!h || !m || !sec) return std::nullopt;
  return TimelineTime{true, ((*h * 60 + *m) * 60 + *sec) * SECOND + *fine};
}

Nanos resolve_time(const TimelineTime& t, Nanos origin, std::int64_t local_offset) {
  // The offset is capped before it is added, so the sum cannot pass TIMELINE_LATEST. This needs an
  // origin no later than that.
  if (!t.clock) return origin + std::min(t.at, TIMELINE_LATEST - origin);
  const auto day = static_cast<std::int64_t>(DAY);
  auto start = static_cast<std::int64_t>(origin);
  std::int64_t local = start + local_offset;
  // Steps back to local midnight, adds the time of day and returns to the file's time. The double
  // modulo keeps the remainder positive when local time falls before 1970.
  std::int64_t at = local - ((local % day) + day) % day + static_cast<std::int64_t>(t.at) - local_offset;
  // For a file starting at 22:00, 01:00 lies 21 hours back and moves to the next day, while 20:00
  // stays two hours before the start.
  if (at < start - day / 2) at += day;  // past the midnight after the file's start
  return at < 0 ? 0 : std::min(TIMELINE_LATEST, static_cast<Nanos>(at));
}

std::string window_text(Nanos at, Nanos origin) {
  // The sign is printed apart from the size, so half a second before the origin keeps it:
  // "-0.500000 s".
  Nanos d = at >= origin ? at - origin : origin - at;  // a clock time may fall before the start
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%06u s", at >= origin ? "" : "-", static_cast<unsigned long long>(d / SECOND),
                static_cast<unsigned>(d % SECOND / MICROSECOND));
  return buf;
}

std::int64_t local_offset_at(Nanos utc) {
  auto secs = static_cast<std::time_t>(utc / SECOND);
  std::tm tm{};
  // tm_gmtoff holds for this very instant, summer time included. If the conversion fails, local
  // time is taken as UTC.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<std::int64_t>(tm.tm_gmtoff) * static_cast<std::int64_t>(SECOND);
}

}  // namespace rs485::bus
