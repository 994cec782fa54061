/*
 * Turns a stream of captured characters into printable lines and running totals. One line at most
 * is in progress: add() opens or extends it, and emit() formats it, hands it to the caller's
 * vector and clears it. A CR, a new sender or framing, or a silence noticed by the next character
 * or by tick() ends a line, and finish() flushes what is left. Each finished line leaves its start
 * time and framing behind, and the next is judged against them.
 */
#include "bus/monitor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace rs485::bus {

namespace {

constexpr std::uint8_t CR = 0x0D;

// The remainder is taken before the division, so the fraction is whole microseconds, cut and not
// rounded. The hour is that of the local time zone.
std::string clock_text(Nanos wall) {
  std::time_t secs = static_cast<std::time_t>(wall / SECOND);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(wall % SECOND / MICROSECOND));
  return buf;
}

// Cuts to microseconds as clock_text() does: 1,234,567,890 ns gives 1.234567.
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
    // Stick parity holds the parity bit constant, and the even bit then picks which constant:
    // space when set, mark when clear.
    if (f.lcr & UART_LCR_SPAR) {
      parity = even ? 'S' : 'M';
    } else {
      parity = even ? 'E' : 'O';
    }
  }
  // Stop bits are counted in halves, so 2 is one stop bit and 3 is one and a half.
  const char* stop = f.half_stop_bits() == 2 ? "1" : f.half_stop_bits() == 3 ? "1.5" : "2";
  std::string s = std::to_string(f.rate());
  s.append(" ").append(std::to_string(f.data_bits())).append(1, parity).append(stop);
  return s;
}

std::string escape_text(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    if (b == CR) {
      s += "\\r";
    } else if (b == '\\') {
      // A backslash is doubled so that a sent backslash followed by r does not read like a CR.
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

std::string MonitorView::format(const Line& l) {
  // Zero for the first line, and for a line that starts no later than the one before, where the
  // subtraction would go below zero.
  Nanos delta = last_line_start_ && l.start > *last_line_start_ ? l.start - *last_line_start_ : 0;
  // Modular: a stamp no hub would relay still formats, as some time or other.
  std::string s = clock_text(l.start + static_cast<Nanos>(wall_offset_));
  s.append(" +").append(seconds_text(delta));
  if (l.held_low) {
    // Its last bit time is a stop bit, the line already back at mark.
    s.append(" fault: line held low for ").append(seconds_text(l.end - l.start - l.frame.bit_time())).append(" s");
    return s + marks(l);
  }
  // The order decides the name: an injected line is called a fault whoever it claims to be from,
  // and a line with a peer port goes by its peer whatever its com.
  if (l.injected) {
    s.append(" fault");
  } else if (l.peer.port != 0) {
    s.append(" tcp ").append(l.peer.text());
  } else if (l.com == 0) {
    s.append(" pid ").append(std::to_string(l.pid)).append(" bridge");  // a real line's traffic
  } else {
    s.append(" pid ").append(std::to_string(l.pid)).append(" COM").append(std::to_string(l.com));
  }
  s.append(" rate ").append(frame_text(l.frame)).append(": ");
  if (hex_) {
    for (std::uint8_t b : l.bytes) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x ", b);
      s += buf;
    }
    s.append("|").append(escape_text(l.bytes)).append("|");
  } else {
    s += escape_text(l.bytes);
  }
  return s + marks(l);
}

std::string MonitorView::marks(const Line& l) const {
  std::string s;
  if (l.collided) s += "  [COLLISION]";
  // Injected lines return here, so they carry no flip or drop counts and are not compared with the
  // bus's framing.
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
  if (majority != bytes_by_frame_.end()) {
    // The rate is tested first, so a line that differs in both is marked only for its rate. With
    // 40 bytes so far at divisor 12, a line at divisor 6 gets the rate mark. The first line finds
    // the map empty and gets neither.
    if (majority->first.first != l.frame.divisor) {
      s += "  [RATE MISMATCH]";
    } else if (majority->first.second != (l.frame.lcr & 0x3F)) {
      s += "  [FORMAT MISMATCH]";
    }
  }
  return s;
}

void MonitorView::emit(std::vector<std::string>& out) {
  if (!line_) return;
  // Formatting must come before the updates below: it needs the previous line's start for the
  // delta, and the byte counts without this line, which would otherwise vote for its own framing.
  out.push_back(format(*line_));
  lines_++;
  last_line_start_ = line_->start;
  // The fault pseudo-station's framing says nothing of the bus's own.
  if (!line_->injected) bytes_by_frame_[{line_->frame.divisor, static_cast<std::uint8_t>(line_->frame.lcr & 0x3F)}] +=
      line_->bytes.size();
  line_.reset();
}

void MonitorView::add(const CharRecord& rec, std::vector<std::string>& out) {
  Frame f = rec.frame();
  Nanos end = rec.end();
  if (line_) {
    bool injected = (rec.flags & CHAR_INJECTED) != 0;
    bool other_sender = line_->pid != rec.sender_pid || line_->com != rec.com || !(line_->peer == rec.peer) ||
                        !(line_->frame == f) || line_->injected != injected;
    // Three character times, about 3.1 ms at 9600 8N1, must be exceeded, not just reached. A
    // different framing has already ended the line, so the new character's time serves for both.
    bool idle_gap = rec.start > line_->end + IDLE_GAP_CHARS * f.char_time();
    if (other_sender || idle_gap) emit(out);
  }
  if (!line_) {
    // Filled by position, so the values must keep the order in which Line declares its fields. The
    // byte and its id are appended below, for a new line and a continued one alike.
    line_ = Line{rec.sender_pid, rec.com, rec.peer, f, rec.start, end, {}, {}, false,
                 (rec.flags & CHAR_INJECTED) != 0, (rec.flags & CHAR_HELD_LOW) != 0, 0, 0};
  }
  // Only the data bits count: with 7 of them the mask is 0x7F, so 0x8D becomes 0x0D and ends the
  // line as a CR.
  std::uint8_t byte = static_cast<std::uint8_t>(rec.byte & ((1u << f.data_bits()) - 1));
  line_->bytes.push_back(byte);
  line_->ids.push_back(rec.id);
  // Characters may overlap, and a later one may end sooner, so the end never moves back.
  line_->end = std::max(line_->end, end);
  bytes_++;
  if (rec.garbled()) {
    line_->collided = true;
    collisions_++;
  }
  if (rec.flags & CHAR_FLIPPED) {
    line_->flipped++;
    flipped_++;
  }
  if (rec.flags & CHAR_DROPPED) {
    line_->dropped++;
    dropped_++;
  }
  if (rec.flags & CHAR_INJECTED) injected_++;
  // Busy time is the union of the characters' intervals: overlaps count once.
  if (rec.start >= busy_until_) {
    // Characters at 0 to 10 and 4 to 14 add 10 and then 4, which makes 14 busy and not 20. One
    // lying wholly inside time already counted adds nothing.
    busy_ += end - rec.start;
  } else if (end > busy_until_) {
    busy_ += end - busy_until_;
  }
  busy_until_ = std::max(busy_until_, end);
  if (byte == CR) emit(out);
}

void MonitorView::garble(std::uint32_t id) {
  // Counted even when the character's line has already been emitted; the mark can only reach a
  // line still in progress.
  collisions_++;
  if (line_ && std::find(line_->ids.begin(), line_->ids.end(), id) != line_->ids.end()) {
    line_->collided = true;
  }
}

std::optional<Nanos> MonitorView::next_tick() const {
  if (!line_) return std::nullopt;
  // The hub's batching is allowed for here: at 9600 8N1 a line without a CR is due about 63 ms
  // after its last character ends.
  return line_->end + IDLE_GAP_CHARS * line_->frame.char_time() + MONITOR_SLACK;
}

void MonitorView::tick(Nanos now, std::vector<std::string>& out) {
  if (auto t = next_tick(); t && now >= *t) emit(out);
}

void MonitorView::finish(std::vector<std::string>& out) { emit(out); }

std::string MonitorView::statistics(Nanos elapsed) const {
  char buf[320];
  // No elapsed time gives 0 instead of a division by zero, and the printed figure is capped at
  // 100.
  double percent = elapsed > 0 ? 100.0 * static_cast<double>(busy_) / static_cast<double>(elapsed) : 0.0;
  char faults[128] = "";
  if (flipped_ + dropped_ + injected_ > 0) {
    std::snprintf(faults, sizeof faults, ", %" PRIu64 " flipped, %" PRIu64 " dropped, %" PRIu64 " injected", flipped_,
                  dropped_, injected_);
  }
  std::snprintf(buf, sizeof buf,
                "%" PRIu64 " lines, %" PRIu64 " bytes, %" PRIu64 " collisions%s, bus busy %.2f%% of %s s", lines_,
                bytes_, collisions_, faults, std::min(percent, 100.0), seconds_text(elapsed).c_str());
  return buf;
}

}  // namespace rs485::bus
