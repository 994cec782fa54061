// Reading a monitor's log and capture back as frames on a time line.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "wire/concat.h"
#include "observe/modbus.h"
#include "observe/monitor.h"
#include "observe/pcap.h"
#include "observe/pcapng.h"
#include "observe/timeline.h"
#include "observe/xml_text.h"

namespace rs485::bus {

namespace {

constexpr Nanos DAY = 86'400 * SECOND;
constexpr unsigned FIRST_YEAR = 1970;
constexpr unsigned LAST_YEAR = 2499;  // TIMELINE_LATEST is the end of it
constexpr unsigned HOURS = 24, MINUTES = 60, SECONDS = 61;  // a leap second may show as :60
constexpr unsigned MONTHS = 12, MONTH_DAYS = 31;
constexpr std::string_view HEADER = "# rs485bus ";
constexpr std::string_view HELD_LOW = "fault: line held low for ";
// The monitor's marks after a line, and what each says of its frame.
struct LineMark {
  std::string_view text;
  bool prefix;  // "[FAULT flip 1]": any mark that starts so
  FrameMarks mark;
};
constexpr LineMark LINE_MARKS[] = {
    {"[COLLISION]", false, MARK_COLLISION},
    {"[BAD CRC]", false, MARK_BAD_CRC},
    {"[FAULT", true, MARK_FAULT},
};
constexpr std::string_view CAPTURE_SENDER = "line";
constexpr std::string_view NO_REPLY = "no reply from slave ";
constexpr std::string_view REQUEST_IS = "  request";
constexpr std::string_view REPLY_IS = "  reply in ";
constexpr std::string_view SLAVE_IS = "slave ";
// Frames after a request held back for a line that gives it up; past this, drawn as they are.
constexpr std::size_t MAX_HELD_BACK = 64;
// The names the monitor puts before a station's pid, and after a bridge's.
constexpr std::string_view MASTER = "master", REMOTE = "remote ", BRIDGE = " bridge";

std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Stamp {
  Nanos at = 0;
  bool dated = false;
  bool in_range = true;  // a clock's fields, a date from 1970 to 2499
  std::size_t length = 0;
};

// "15:04:05.123456" or "2026-12-23T15:04:05.123456" at the start of `line`.
std::optional<Stamp> stamp(std::string_view line) {
  Stamp s;
  std::size_t at = 0;
  Nanos day = 0;
  if (line.size() > 10 && line[10] == 'T') {
    auto y = digits(line, 0, 4), mo = digits(line, 5, 2), d = digits(line, 8, 2);
    if (!y || !mo || !d || line[4] != '-' || line[7] != '-') return std::nullopt;
    s.in_range = *y >= FIRST_YEAR && *y <= LAST_YEAR && *mo >= 1 && *mo <= MONTHS && *d >= 1 && *d <= MONTH_DAYS;
    if (s.in_range) day = static_cast<Nanos>(days_from_civil(*y, *mo, *d)) * DAY;
    s.dated = true;
    at = 11;
  }
  auto h = digits(line, at, 2), mi = digits(line, at + 3, 2), se = digits(line, at + 6, 2),
       us = digits(line, at + 9, 6);
  if (!h || !mi || !se || !us || line[at + 2] != ':' || line[at + 5] != ':' || line[at + 8] != '.') {
    return std::nullopt;
  }
  s.in_range = s.in_range && *h < HOURS && *mi < MINUTES && *se < SECONDS;
  s.at = day + ((*h * 60 + *mi) * 60 + *se) * SECOND + *us * MICROSECOND;
  s.length = at + 15;
  return s;
}

// "9600 8N1" as the monitor writes it: the time of one character.
std::optional<Nanos> char_time_of(std::string_view rate, std::string_view format) {
  unsigned bps = 0;
  auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), bps);
  if (ec != std::errc{} || end != rate.data() + rate.size() || bps == 0 || format.size() < 3) return std::nullopt;
  if (format[0] < '5' || format[0] > '8') return std::nullopt;
  double bits = 1 + (format[0] - '0') + (format[1] == 'N' ? 0 : 1);
  std::string_view stop = format.substr(2);
  bits += stop == "1" ? 1 : stop == "1.5" ? 1.5 : 2;
  return static_cast<Nanos>(bits * static_cast<double>(SECOND) / bps);
}

// Bytes written as escape_text() writes them.
std::size_t text_bytes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); n++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      i++;
    } else {
      i += s[i + 1] == 'x' ? 4 : 2;
    }
  }
  return n;
}

// Leading "48 69 0d" pairs.
std::size_t hex_bytes(std::string_view s) {
  std::size_t n = 0;
  while (s.size() >= 2 && std::isxdigit(static_cast<unsigned char>(s[0])) &&
         std::isxdigit(static_cast<unsigned char>(s[1])) && (s.size() == 2 || s[2] == ' ')) {
    n++;
    s.remove_prefix(std::min<std::size_t>(3, s.size()));
  }
  return n;
}

// The end of `count` characters of `each` from `at`; nothing past TIMELINE_LATEST.
std::optional<Nanos> end_of(Nanos at, std::uint64_t count, Nanos each) {
  if (at > TIMELINE_LATEST || (each != 0 && count > (TIMELINE_LATEST - at) / each)) return std::nullopt;
  return at + count * each;
}

struct LogStyle {
  bool modbus = false;
  bool hex = false;
};

// A line's frame, or why it is none.
struct LineFrame {
  std::optional<TimelineFrame> frame;
  std::string problem;
  bool request = false;  // a Modbus request, which a later line may give up
};

// A Modbus line's slave ("slave 3 fn ...") and what follows its bytes ("  reply in 4.210 ms, ...").
void read_exchange(std::string_view summary, std::string_view after_bytes, LineFrame& line) {
  if (after_bytes.starts_with(REQUEST_IS)) line.request = true;
  if (!after_bytes.starts_with(REPLY_IS) || !summary.starts_with(SLAVE_IS)) return;
  summary.remove_prefix(SLAVE_IS.size());
  after_bytes.remove_prefix(REPLY_IS.size());
  unsigned slave = 0;
  double ms = 0;
  auto [s_end, s_ec] = std::from_chars(summary.data(), summary.data() + summary.size(), slave);
  auto [m_end, m_ec] = std::from_chars(after_bytes.data(), after_bytes.data() + after_bytes.size(), ms);
  if (s_ec != std::errc{} || slave > UINT8_MAX || m_ec != std::errc{} || !std::isfinite(ms) || ms < 0 ||
      ms * MILLISECOND >= static_cast<double>(TIMELINE_LATEST)) {
    return;
  }
  line.frame->reply = std::pair{static_cast<std::uint8_t>(slave), static_cast<Nanos>(ms * MILLISECOND)};
}

constexpr std::string_view NOT_A_LINE = "is not a monitor's line";
constexpr std::string_view TOO_LATE = "ends after the year 2499";

LineFrame frame_of_line(std::string_view line, const LogStyle& style, Nanos at) {
  TimelineFrame f;
  f.start = at;
  // The marks after two spaces, from the end: "  [COLLISION]  [RATE MISMATCH]".
  while (line.ends_with("]")) {
    auto cut = line.rfind("  [");
    if (cut == std::string_view::npos) break;
    std::string_view mark = line.substr(cut + 2);
    for (const LineMark& m : LINE_MARKS) {
      if (m.prefix ? mark.starts_with(m.text) : mark == m.text) f.marks |= m.mark;
    }
    line = line.substr(0, cut);
  }
  if (line.starts_with(HELD_LOW)) {
    std::string_view s = line.substr(HELD_LOW.size());
    double seconds = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (ec != std::errc{} || !std::isfinite(seconds) || seconds < 0) {
      return {std::nullopt, concat({"holds the line low for '", s.substr(0, s.find(' ')), "' s: not a length of time"})};
    }
    // Compared as a double first: a cast of one out of range is undefined.
    double held = seconds * static_cast<double>(SECOND);
    if (held >= static_cast<double>(TIMELINE_LATEST - at)) return {std::nullopt, std::string(TOO_LATE)};
    f.sender = "fault";
    f.marks |= MARK_FAULT;
    f.end = at + static_cast<Nanos>(held);
    f.text = "line held low";
    return {f, {}};
  }
  auto rate_at = line.find(" rate ");
  auto colon = line.find(": ", rate_at);
  if (rate_at == std::string_view::npos || colon == std::string_view::npos) return {std::nullopt, std::string(NOT_A_LINE)};
  f.sender = line.substr(0, rate_at);
  std::string_view framing = line.substr(rate_at + 6, colon - rate_at - 6);
  auto space = framing.find(' ');
  if (space == std::string_view::npos) return {std::nullopt, std::string(NOT_A_LINE)};
  auto char_time = char_time_of(framing.substr(0, space), framing.substr(space + 1));
  if (!char_time) return {std::nullopt, std::string(NOT_A_LINE)};
  std::string_view body = line.substr(colon + 2);
  std::size_t n = 0;
  std::string_view after_bytes;
  if (style.modbus) {
    auto last = body.rfind(": ");
    std::string_view hex = last == std::string_view::npos ? body : body.substr(last + 2);
    n = hex_bytes(hex);
    after_bytes = hex.substr(std::min(hex.size(), n * 3 - (n > 0 ? 1 : 0)));
    f.text = body.substr(0, last == std::string_view::npos ? 0 : last);
  } else if (style.hex) {
    n = hex_bytes(body);
    auto bar = body.find('|');
    f.text = bar == std::string_view::npos ? body : body.substr(bar + 1, body.size() - bar - 2);
  } else {
    n = text_bytes(body);
    f.text = body;
  }
  auto end = end_of(at, n, *char_time);
  if (!end) return {std::nullopt, std::string(TOO_LATE)};
  f.end = *end;
  LineFrame out{f, {}};
  if (style.modbus) read_exchange(f.text, after_bytes, out);
  return out;
}

// The title from the log's header, and each frame to `sink`.
Result<std::string> read_log(std::string_view text, const FrameSink& sink) {
  std::string title;
  LogStyle style;
  std::optional<Nanos> previous;
  Nanos day = 0;
  std::size_t number = 0;
  // A request and the frames after it, until a line gives it up or the next request comes.
  std::vector<TimelineFrame> held;
  auto flush = [&] {
    for (const TimelineFrame& f : held) sink(f);
    held.clear();
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    bool whole = nl != std::string_view::npos;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(whole ? nl + 1 : text.size());
    number++;
    if (line.starts_with(HEADER)) {
      style.modbus = line.find(", framing modbus") != std::string_view::npos;
      style.hex = line.ends_with(", hex");
      auto of = line.find("monitor of ");
      std::string_view named = line.substr(of == std::string_view::npos ? 2 : of + 11);
      title = std::string(first_chars(named.substr(0, named.find(", framing ")), TIMELINE_TEXT));
      continue;
    }
    auto s = stamp(line);
    if (!s) continue;  // the totals, or anything else that is not a frame
    auto refused = [&](std::string_view why) { return fail(concat({"line ", std::to_string(number), " ", why})); };
    if (!s->in_range) {
      if (!whole) break;
      return refused("has a time no clock shows");
    }
    // The time of day alone wraps at midnight; the stamps only go forwards.
    if (!s->dated && previous && s->at + day + DAY / 2 < *previous) day += DAY;
    Nanos at = s->at + day;
    if (at > TIMELINE_LATEST) return refused(TOO_LATE);  // an undated log may count a day every other line
    std::string_view rest = line.substr(s->length);
    // " +0.001234 " comes next: the time since the previous frame.
    auto space = rest.find(' ', 1);
    if (space != std::string_view::npos && rest.substr(space + 1).starts_with(NO_REPLY)) {
      if (!held.empty()) held.front().marks |= MARK_NO_REPLY;
      flush();
      continue;
    }
    LineFrame f = !rest.starts_with(" +") || space == std::string_view::npos
                      ? LineFrame{std::nullopt, std::string(NOT_A_LINE)}
                      : frame_of_line(rest.substr(space + 1), style, at);
    if (!f.frame) {
      // A log is written a line at a time: one cut short ends where it was cut.
      if (!whole) break;
      return refused(f.problem);
    }
    if (f.request || held.size() >= MAX_HELD_BACK) flush();
    if (f.request || !held.empty()) {
      held.push_back(*f.frame);
    } else {
      sink(*f.frame);
    }
    previous = at;
  }
  flush();
  return title;
}

// A capture's bytes as a label: a Modbus frame's summary, or the first bytes in hex.
std::string capture_text(const PcapRecord& r) {
  if (r.event == SerialEvent::serial_break) return "break";
  if (modbus_crc_good(r.bytes)) return modbus_summary(r.bytes);
  constexpr std::size_t SHOWN = TIMELINE_TEXT / 3 + 1;
  auto head = r.bytes.first(std::min(r.bytes.size(), SHOWN));
  return hex_text(head);
}

}  // namespace

std::string_view lane_name(std::string_view sender) {
  if (sender.starts_with("pid ") && sender.ends_with(BRIDGE)) return BRIDGE.substr(1);
  auto pid = sender.rfind(" pid ");
  if (pid == std::string_view::npos) return sender;
  std::string_view name = sender.substr(0, pid);
  std::string_view number = name.substr(std::min(name.size(), REMOTE.size()));
  bool remote = name.starts_with(REMOTE) && !number.empty() &&
                std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  return remote || name == MASTER ? name : sender;
}

Result<Timeline> read_monitor_log(std::string_view text, const TimelineWindow& window) {
  std::string title;
  auto t = lay_out(
      [&](const FrameSink& sink) -> Result<Done> {
        auto read = read_log(text, sink);
        if (!read) return fail(read.error());
        title = std::move(*read);
        return Done{};
      },
      window);
  if (t) t->title = std::move(title);
  return t;
}

Result<Timeline> capture_timeline(std::span<const std::uint8_t> file, const Frame& frame,
                                  const TimelineWindow& window) {
  TimelineWindow utc = window;
  utc.utc = true;
  auto t = lay_out([&](const FrameSink& sink) -> Result<Done> {
    std::size_t number = 0;
    std::optional<std::string> problem;
    auto take = [&](const PcapRecord& r) {
      number++;
      auto end = end_of(r.wall, r.bytes.size(), frame.char_time());
      if (!end) {
        if (!problem) problem = concat({"record ", std::to_string(number), " ", TOO_LATE});
        return;
      }
      std::string text = capture_text(r);
      std::string_view sender = r.sender.empty() ? CAPTURE_SENDER : r.sender;
      FrameMarks marks = r.event == SerialEvent::framing_error ? MARK_COLLISION
                         : r.event == SerialEvent::serial_break  ? MARK_FAULT
                                                                 : 0;
      sink(TimelineFrame{sender, r.wall, *end, marks, text});
    };
    auto read = looks_like_pcapng(file) ? read_pcapng(file, take) : read_pcap(file, take);
    if (!read) return fail(read.error());
    if (problem) return fail(*problem);
    return Done{};
  }, utc);
  if (t) t->title = concat({"capture at ", std::to_string(frame.rate()), " bit/s"});
  return t;
}

}  // namespace rs485::bus
