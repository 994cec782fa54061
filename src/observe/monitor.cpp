/*
 * Turns the characters seen on the bus into printed lines, as text or JSON, and keeps the totals.
 * add, tick and finish drive framer_, which puts completed frames in done_; emit then takes each
 * through modbus_, when there is one, formats it and appends it to the caller's list. Formatting
 * reads last_line_start_ and bytes_by_frame_, which emit updates after the line is made, so a line
 * is compared with those before it. A request without a reply gets a line of its own, ahead of the
 * frame that cut it short, or from tick or finish.
 */
#include "observe/monitor.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "wire/concat.h"
#include "observe/json_text.h"
#include "observe/modbus.h"

namespace rs485::bus {

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr char ESC = '\x1b';
// ANSI foreground colours that read on dark and light terminals alike; red is
// left out, so no sender looks like an error.
constexpr std::array<std::string_view, 6> COLOURS{"36", "33", "35", "32", "34", "1;36"};

// Local time, with the microseconds cut off and not rounded; with date, the day and a T come in
// front.
std::string clock_text(Nanos wall, bool date) {
  std::time_t secs = static_cast<std::time_t>(wall / SECOND);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char day[40] = "";
  if (date) std::snprintf(day, sizeof day, "%04d-%02d-%02dT", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%02d:%02d:%02d.%06u", day, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(wall % SECOND / MICROSECOND));
  return buf;
}

std::string ms_text(Nanos d, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(d) / MILLISECOND);
  return buf;
}

// Indexed by the value of ModbusKind, so the order here must be that of the enum.
constexpr std::string_view KIND_NAMES[] = {"request", "reply", "invalid"};

// Whole-number arithmetic, so a long time keeps its microseconds exactly; anything finer is cut
// off. 1.5 s gives 1.500000.
std::string seconds_text(Nanos d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06u", d / SECOND, static_cast<unsigned>(d % SECOND / MICROSECOND));
  return buf;
}

}  // namespace

std::string frame_text(const Frame& f) {
  char parity = 'N';
  if (f.parity()) {
    bool even = (f.lcr & UART_LCR_EPAR) != 0;
    // With stick parity the bit is constant, and the even flag picks its value: set means space
    // (0), clear means mark (1).
    if (f.lcr & UART_LCR_SPAR) {
      parity = even ? 'S' : 'M';
    } else {
      parity = even ? 'E' : 'O';
    }
  }
  const char* stop = f.half_stop_bits() == 2 ? "1" : f.half_stop_bits() == 3 ? "1.5" : "2";
  std::string s = std::to_string(f.rate());
  s.append(" ").append(std::to_string(f.data_bits())).append(1, parity).append(stop);
  return s;
}

// The result is printable ASCII on one line: a line feed becomes \x0a and an escape byte \x1b. The
// backslash is doubled, so that one sent by a station cannot be taken for the start of these
// escapes.
std::string escape_text(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    if (b == CR) {
      s += "\\r";
    } else if (b == '\\') {
      s += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      s += static_cast<char>(b);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      s += buf;
    }
  }
  return s;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, s.empty() ? "%02x" : " %02x", b);
    s += buf;
  }
  return s;
}

// Drops each run from an escape byte to the next m; the outer loop's own step then passes the m.
// Without an m, the rest of the text goes too.
std::string without_colour(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != ESC) {
      out += s[i];
      continue;
    }
    while (i < s.size() && s[i] != 'm') i++;
  }
  return out;
}

std::string MonitorView::sender_colour(const BusFrame& l) {
  auto known = std::find_if(colour_keys_.begin(), colour_keys_.end(),
                            [&](const BusFrame& k) { return k.same_sender(l); });
  // Taken before push_back, which may move the keys and leave known dangling; for a new sender it
  // is already the place its key will get.
  auto index = static_cast<std::size_t>(known - colour_keys_.begin());
  if (known == colour_keys_.end()) {
    BusFrame key;
    key.pid = l.pid;
    key.com = l.com;
    key.peer = l.peer;
    key.injected = l.injected;
    colour_keys_.push_back(key);
  }
  // Colours go round in order of first appearance: the seventh sender (index 6) gets the first
  // colour again.
  return concat({std::string_view(&ESC, 1), "[", COLOURS[index % COLOURS.size()], "m"});
}

MonitorView::MonitorView(MonitorStyle style, std::int64_t wall_offset)
    : style_(style), wall_offset_(wall_offset), framer_(style.framing) {
  // Only this mode has an exchange; elsewhere modbus_ stays empty, which the other methods take to
  // mean that frames are not read as Modbus.
  if (style.framing.mode == FrameMode::modbus) modbus_.emplace(style.reply_timeout);
}

// The first rule that fits wins: fault, TCP peer, named pty, bridge, then the identity with pid
// and port, then those two alone.
std::string MonitorView::sender_text(const BusFrame& l) const {
  if (l.injected || l.held_low) return "fault";
  if (l.peer.port != 0) return "tcp " + l.peer.text();
  if (auto name = names_.find({l.pid, l.com}); name != names_.end()) return "pty " + name->second;
  if (l.com == 0) return concat({"pid ", std::to_string(l.pid), " bridge"});  // a real line's traffic
  // Named first when the hub said who it is; the pid and port keep two alike apart.
  std::string pid_com = concat({"pid ", std::to_string(l.pid), " COM", std::to_string(l.com)});
  if (auto who = identities_.find({l.pid, l.com}); who != identities_.end()) return concat({who->second, " ", pid_com});
  return pid_com;
}

void MonitorView::identify(const SenderRecord& who) {
  // A record without an address changes nothing, so an identity learned earlier stays.
  if (who.address == NO_ADDRESS) return;
  identities_[{who.pid, who.com}] = who.address == 0 ? "master" : concat({"remote ", std::to_string(who.address)});
}

std::string MonitorView::format(const BusFrame& l, const ModbusReport& m) {
  // From start to start, and 0 for the first line or for a frame that starts no later than the
  // last one, since the unsigned difference would wrap.
  Nanos delta = last_line_start_ && l.start > *last_line_start_ ? l.start - *last_line_start_ : 0;
  // Modular: a stamp no hub would relay still formats, as some time or other.
  std::string s = clock_text(l.start + static_cast<Nanos>(wall_offset_), style_.date);
  s.append(" +").append(seconds_text(delta));
  if (l.held_low) {
    // Its last bit time is a stop bit, the line already back at mark.
    s.append(" fault: line held low for ").append(seconds_text(l.end - l.start - l.frame.bit_time())).append(" s");
    return s + marks(l, m);
  }
  s.append(" ").append(sender_text(l)).append(" rate ").append(frame_text(l.frame)).append(": ");
  if (modbus_) {
    s.append(modbus_summary(l.bytes)).append(": ").append(hex_text(l.bytes));
    // After the bytes: a log's reader finds them after the last ": ".
    if (m.kind != ModbusKind::invalid) s.append("  ").append(KIND_NAMES[static_cast<int>(m.kind)]);
    if (m.reply_time) s.append(" in ").append(ms_text(*m.reply_time, 3)).append(" ms");
    if (std::string values = modbus_values_text(m.values); !values.empty()) s.append(", ").append(values);
  } else if (style_.hex) {
    s.append(hex_text(l.bytes)).append(" |").append(escape_text(l.bytes)).append("|");
  } else {
    s += escape_text(l.bytes);
  }
  return s + marks(l, m);
}

std::string MonitorView::format_json(const BusFrame& l, const ModbusReport& m) {
  // The string after kind is left open, and each branch below begins with its value and the
  // closing quote.
  std::string s = concat({"{\"time\":\"", clock_text(l.start + static_cast<Nanos>(wall_offset_), true),
                          "\",\"sender\":", json_string(sender_text(l)), ",\"rate\":\"", frame_text(l.frame), "\",\"kind\":\""});
  if (l.held_low) {
    s.append("held low\",\"held_low_s\":").append(seconds_text(l.end - l.start - l.frame.bit_time()));
  } else if (!modbus_) {
    s.append("frame\",\"bytes\":\"").append(hex_text(l.bytes)).append("\",\"text\":").append(json_string(escape_text(l.bytes)));
  } else {
    s.append(KIND_NAMES[static_cast<int>(m.kind)]).append("\",\"bytes\":\"").append(hex_text(l.bytes)).append("\"");
    // A bad CRC does not keep these out: four bytes are enough to read them, and the kind then
    // says invalid.
    if (l.bytes.size() >= MODBUS_MIN_FRAME) {
      std::uint8_t fn = l.bytes[1] & ~MODBUS_EXCEPTION_BIT;
      s.append(",\"slave\":").append(std::to_string(l.bytes[0])).append(",\"function\":").append(std::to_string(fn));
      s.append(",\"function_name\":").append(json_string(modbus_function_name(fn)));
      if ((l.bytes[1] & MODBUS_EXCEPTION_BIT) != 0) {
        s.append(",\"exception\":").append(std::to_string(l.bytes[2]));
        s.append(",\"exception_name\":").append(json_string(modbus_exception_name(l.bytes[2])));
      }
    }
    if (m.reply_time) s.append(",\"reply_ms\":").append(ms_text(*m.reply_time, 6));
    for (const ModbusField& f : m.values.fields) s.append(",\"").append(f.name).append("\":").append(std::to_string(f.value));
    if (!m.values.list_name.empty()) {
      s.append(",\"").append(m.values.list_name).append("\":[");
      for (std::size_t i = 0; i < m.values.list.size(); i++) s.append(i == 0 ? "" : ",").append(std::to_string(m.values.list[i]));
      s += "]";
    }
    if (m.values.malformed) s += ",\"malformed\":true";
    if (m.pause_chars) {
      char buf[32];
      std::snprintf(buf, sizeof buf, ",\"pause_chars\":%.3f", *m.pause_chars);
      s += buf;
    }
    if (m.silence) s.append(",\"silence_ms\":").append(ms_text(*m.silence, 6));
  }
  // The flags are the text line's marks, each without its brackets.
  s += ",\"flags\":[";
  std::string all = marks(l, m);
  bool first = true;
  // Each mark is cut out between its brackets: [GAP 4.0 chars] gives "GAP 4.0 chars". A mark must
  // therefore hold no bracket of its own.
  for (std::size_t open = all.find('['); open != std::string::npos; open = all.find('[', open + 1)) {
    std::size_t close = all.find(']', open);
    s.append(first ? "" : ",").append(json_string(std::string_view(all).substr(open + 1, close - open - 1)));
    first = false;
  }
  return s + "]}";
}

std::string MonitorView::marks(const BusFrame& l) const { return marks(l, ModbusReport{}); }

std::string MonitorView::marks(const BusFrame& l, const ModbusReport& m) const {
  std::string s;
  if (modbus_ && !l.held_low && !modbus_crc_good(l.bytes)) s += "  [BAD CRC]";
  if (m.late) s += "  [LATE]";
  if (m.pause_chars) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "  [GAP %.1f chars]", *m.pause_chars);
    s += buf;
  }
  if (m.silence) s.append("  [t3.5 ").append(ms_text(*m.silence, 1)).append(" ms]");
  if (l.collided) s += "  [COLLISION]";
  // A fault's own frame stops here; it is not measured against the bus's usual framing.
  if (l.injected) return s + (l.held_low ? "  [FAULT stuck-low]" : "  [FAULT babble]");
  if (l.flipped + l.dropped > 0) {
    s += "  [FAULT";
    if (l.flipped > 0) s.append(" flip ").append(std::to_string(l.flipped));
    if (l.dropped > 0) s.append(" drop ").append(std::to_string(l.dropped));
    s += "]";
  }
  // The framing most of the bus's bytes came at so far is what this line is judged by.
  auto majority = std::max_element(bytes_by_frame_.begin(), bytes_by_frame_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
  // With no frames counted yet there is nothing to compare. The rate goes first, so a frame that
  // differs in both rate and format gets the rate mark alone.
  if (majority != bytes_by_frame_.end()) {
    if (majority->first.first != l.frame.divisor) {
      s += "  [RATE MISMATCH]";
    } else if (majority->first.second != (l.frame.lcr & 0x3F)) {
      s += "  [FORMAT MISMATCH]";
    }
  }
  return s;
}

// Prints the request given up, if there is one. It leaves lines_ and last_line_start_ alone, so it
// is not counted as a frame and the next frame's delta still runs from the last frame.
void MonitorView::emit(const std::optional<NoReply>& given_up, std::vector<std::string>& out) {
  if (!given_up) return;
  Nanos delta = last_line_start_ && given_up->at > *last_line_start_ ? given_up->at - *last_line_start_ : 0;
  Nanos wall = given_up->at + static_cast<Nanos>(wall_offset_);
  if (style_.json) {
    out.push_back(concat({"{\"time\":\"", clock_text(wall, true), "\",\"kind\":\"no reply\",\"slave\":",
                          std::to_string(given_up->slave), ",\"waited_ms\":", ms_text(given_up->waited, 6),
                          ",\"next_request\":", given_up->next_request ? "true" : "false", "}"}));
    return;
  }
  std::string waited = given_up->next_request ? concat({ms_text(given_up->waited, 3), " ms, before the next request"})
                                              : concat({ms_text(modbus_->reply_timeout(), 0), " ms"});
  out.push_back(concat({clock_text(wall, style_.date), " +", seconds_text(delta), " no reply from slave ",
                        std::to_string(given_up->slave), " within ", waited}));
}

void MonitorView::emit(std::vector<std::string>& out) {
  for (const BusFrame& l : done_) {
    if (sink_) sink_(l);
    ModbusReport report;
    if (modbus_) {
      std::optional<NoReply> given_up;
      // A request that this frame cuts short is printed before the frame's own line.
      report = modbus_->take(l, given_up);
      emit(given_up, out);
    }
    std::string line = style_.json ? format_json(l, report) : format(l, report);
    if (style_.colour && !style_.json) line = concat({sender_colour(l), line, std::string_view(&ESC, 1), "[0m"});
    out.push_back(std::move(line));
    lines_++;
    last_line_start_ = l.start;
    // The fault pseudo-station's framing says nothing of the bus's own.
    if (!l.injected) {
      // Weighted by bytes, so a few short frames at another rate do not outvote the rest. The low
      // six bits of the line control register hold word length, stop bits and parity; the mask
      // drops the others.
      bytes_by_frame_[{l.frame.divisor, static_cast<std::uint8_t>(l.frame.lcr & 0x3F)}] += l.bytes.size();
    }
  }
  done_.clear();
}

void MonitorView::add(const CharRecord& rec, std::vector<std::string>& out) {
  Nanos end = rec.end();
  framer_.add(rec, done_);
  emit(out);
  bytes_++;
  if (rec.garbled()) collisions_++;
  if (rec.flags & CHAR_FLIPPED) flipped_++;
  if (rec.flags & CHAR_DROPPED) dropped_++;
  if (rec.flags & CHAR_INJECTED) injected_++;
  // Busy time is the union of the characters' intervals: overlaps count once.
  if (rec.start >= busy_until_) {
    busy_ += end - rec.start;
  } else if (end > busy_until_) {
    busy_ += end - busy_until_;
  }
  busy_until_ = std::max(busy_until_, end);
}

void MonitorView::garble(std::uint32_t id) {
  collisions_++;
  framer_.garble(id);
}

std::optional<Nanos> MonitorView::next_tick() const {
  auto t = framer_.next_tick();
  // A request's time out is sure to have passed once the framer has handed out
  // every frame that could start before it.
  if (auto d = modbus_ ? modbus_->deadline() : std::nullopt) t = std::min(t.value_or(NEVER), saturating_add(*d, MONITOR_HOLD));
  return t;
}

void MonitorView::tick(Nanos now, std::vector<std::string>& out) {
  // Kept from going backwards; finish uses it as the time at which an open request is given up.
  now_ = std::max(now_, now);
  framer_.tick(now, done_);
  emit(out);
  // Comes after emit, so that the frames handed out have gone through take: a reply among them
  // closes its request before the deadline is judged.
  if (modbus_) emit(modbus_->expire(framer_.handed_out_before(now)), out);
}

void MonitorView::finish(std::vector<std::string>& out) {
  // The framer's remaining frames go first, since one of them may be the reply to the open
  // request.
  framer_.finish(done_);
  emit(out);
  if (modbus_) emit(modbus_->finish(now_), out);
}

std::vector<std::string> MonitorView::slave_statistics() const {
  std::vector<std::string> lines;
  if (!modbus_) return lines;
  for (const auto& [slave, stats] : modbus_->stats()) {
    lines.push_back(style_.json ? slave_stats_json(slave, stats) : slave_stats_text(slave, stats));
  }
  return lines;
}

std::string MonitorView::statistics(Nanos elapsed) const {
  char buf[320];
  // No elapsed time gives 0 and not a division by zero; the result is capped at 100 where it is
  // printed.
  double percent = elapsed > 0 ? 100.0 * static_cast<double>(busy_) / static_cast<double>(elapsed) : 0.0;
  char faults[128] = "";
  // The text names the fault counters only when one is above 0; the JSON has all three in any
  // case.
  if (flipped_ + dropped_ + injected_ > 0) {
    std::snprintf(faults, sizeof faults, ", %" PRIu64 " flipped, %" PRIu64 " dropped, %" PRIu64 " injected", flipped_,
                  dropped_, injected_);
  }
  if (style_.json) {
    std::snprintf(buf, sizeof buf,
                  "{\"kind\":\"totals\",\"frames\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"collisions\":%" PRIu64
                  ",\"flipped\":%" PRIu64 ",\"dropped\":%" PRIu64 ",\"injected\":%" PRIu64
                  ",\"busy_percent\":%.2f,\"seconds\":%s}",
                  lines_, bytes_, collisions_, flipped_, dropped_, injected_, std::min(percent, 100.0),
                  seconds_text(elapsed).c_str());
    return buf;
  }
  std::snprintf(buf, sizeof buf,
                "%" PRIu64 " %s, %" PRIu64 " bytes, %" PRIu64 " collisions%s, bus busy %.2f%% of %s s", lines_,
                style_.framing.mode == FrameMode::line ? "lines" : "frames",
                bytes_, collisions_, faults, std::min(percent, 100.0), seconds_text(elapsed).c_str());
  return buf;
}

}  // namespace rs485::bus
