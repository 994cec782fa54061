/*
 * Sorts bus characters into one frame per sender and ends a frame at a CR, at a silence, at a size
 * limit or when another driver takes the line. A character waits in held_, ordered by start, then
 * joins a frame in open_; ended frames wait in ended_ until release() can hand them out in order
 * of start. The caller supplies the time through tick(), and a frame followed by nothing but
 * silence stays open until tick() or finish() closes it.
 */
#include "observe/framing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace rs485::bus {

namespace {

constexpr std::uint8_t CR = 0x0D;
// Modbus RTU above 19200 bit/s fixes its inter-frame silence instead of scaling it.
constexpr std::uint32_t MODBUS_FIXED_GAP_ABOVE = 19200;
constexpr Nanos MODBUS_FIXED_GAP = 1'750'000;
constexpr Nanos MODBUS_FIXED_PAUSE = 750'000;
constexpr double MODBUS_GAP_CHARS = 3.5;
constexpr double MODBUS_PAUSE_CHARS = 1.5;
constexpr double MAX_GAP_CHARS = 1000;

// When a held character is framed.
Nanos framed_at(const CharRecord& rec) {
  return saturating_add(rec.start, rec.frame().char_time() + MONITOR_HOLD);
}

Nanos modbus_silence(const Frame& f, double chars, Nanos fixed) {
  if (f.rate() > MODBUS_FIXED_GAP_ABOVE) return fixed;
  return static_cast<Nanos>(chars * static_cast<double>(f.char_time()));
}

}  // namespace

Nanos modbus_t15(const Frame& f) { return modbus_silence(f, MODBUS_PAUSE_CHARS, MODBUS_FIXED_PAUSE); }
Nanos modbus_t35(const Frame& f) { return modbus_silence(f, MODBUS_GAP_CHARS, MODBUS_FIXED_GAP); }

Nanos Framing::gap(const Frame& f) const {
  switch (mode) {
    // frame() compares with >=, so the extra nanosecond keeps a silence of exactly three character
    // times inside the line.
    case FrameMode::line:
      // Strictly more than the idle gap ends a line.
      return IDLE_GAP_CHARS * f.char_time() + 1;
    case FrameMode::gap:
      return static_cast<Nanos>(gap_chars * static_cast<double>(f.char_time()));
    case FrameMode::modbus:
      return modbus_t35(f);
  }
  return 0;
}

std::optional<Framing> parse_framing(std::string_view text) {
  if (text == "line") return Framing{FrameMode::line};
  if (text == "modbus") return Framing{FrameMode::modbus};
  if (text == "gap") return Framing{FrameMode::gap};
  constexpr std::string_view GAP_IS = "gap=";
  if (!text.starts_with(GAP_IS)) return std::nullopt;
  text.remove_prefix(GAP_IS.size());
  double n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so the end check refuses "gap=3x". It
  // also accepts "nan", which would slip past both range comparisons without isfinite().
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(n) || n <= 0 ||
      n > MAX_GAP_CHARS) {
    return std::nullopt;
  }
  return Framing{FrameMode::gap, n};
}

std::string framing_text(const Framing& framing) {
  switch (framing.mode) {
    case FrameMode::line:
      return "line";
    case FrameMode::gap: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "gap=%g", framing.gap_chars);
      return buf;
    }
    case FrameMode::modbus:
      return "modbus";
  }
  return "";
}

void Framer::add(const CharRecord& rec, std::vector<BusFrame>& out) {
  // upper_bound puts a character after those with the same start, so ties keep their order of
  // arrival.
  auto at = std::upper_bound(held_.begin(), held_.end(), rec.start,
                             [](Nanos start, const CharRecord& r) { return start < r.start; });
  held_.insert(at, rec);
  if (held_.size() > MAX_HELD) {
    frame(held_.front());
    held_.pop_front();
    release(out);
  }
}

void Framer::frame(const CharRecord& rec) {
  Frame f = rec.frame();
  Nanos end = saturating_add(rec.start, f.char_time());
  BusFrame next;
  next.pid = rec.sender_pid;
  next.com = rec.com;
  next.peer = rec.peer;
  next.frame = f;
  next.start = rec.start;
  next.end = end;
  next.injected = (rec.flags & CHAR_INJECTED) != 0;
  next.held_low = (rec.flags & CHAR_HELD_LOW) != 0;
  // A driver that takes the line after another's frame ends that frame, however
  // close it follows; one that overlaps it collided with it, and both go on, also
  // across a pause of the other's that this character starts in.
  for (std::size_t i = open_.size(); i-- > 0;) {
    const BusFrame& o = open_[i];
    // A sender's own frame ends on a changed format or a full silence. Another's ends if it
    // stopped by this start and has no held character that resumes it before this one is over:
    // with `o` ended at 1000 and this character running from 1200 to 2200, a held one at 1500
    // within the gap keeps `o` open.
    bool ends = o.same_sender(next) ? !(o.frame == f) || rec.start >= saturating_add(o.end, framing_.gap(f))
                                    : o.end <= rec.start && !continues(o, end);
    if (ends) close(i);
  }
  auto mine = std::find_if(open_.begin(), open_.end(), [&](const BusFrame& o) { return o.same_sender(next); });
  if (mine == open_.end()) {
    if (open_.size() >= MAX_OPEN) {
      close(static_cast<std::size_t>(
          std::min_element(open_.begin(), open_.end(), [](auto& a, auto& b) { return a.end < b.end; }) -
          open_.begin()));
    }
    open_.push_back(std::move(next));
    mine = open_.end() - 1;
  }
  // With 7 data bits the mask is 0x7F, so 0x8D is stored as 0x0D and ends a line too.
  std::uint8_t byte = static_cast<std::uint8_t>(rec.byte & ((1u << f.data_bits()) - 1));
  if (!mine->bytes.empty() && rec.start > mine->end) mine->longest_pause = std::max(mine->longest_pause, rec.start - mine->end);
  mine->bytes.push_back(byte);
  mine->ids.push_back(rec.id);
  mine->end = std::max(mine->end, end);
  if (rec.garbled()) mine->collided = true;
  if (rec.flags & CHAR_FLIPPED) mine->flipped++;
  if (rec.flags & CHAR_DROPPED) mine->dropped++;
  if ((framing_.mode == FrameMode::line && byte == CR) || mine->bytes.size() >= MAX_FRAME_BYTES) {
    close(static_cast<std::size_t>(mine - open_.begin()));
  }
  // Too many wait behind a long frame: it is cut, so they can go.
  if (ended_.size() > MAX_WAITING) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      // Such a frame is what release() stops at. Closing it puts it at the front of ended_, so
      // later passes compare with its start.
      if (open_[i].start < ended_.front().start) close(i);
    }
  }
}

bool Framer::continues(const BusFrame& o, Nanos until) const {
  Nanos gap_end = saturating_add(o.end, framing_.gap(o.frame));
  auto r = std::lower_bound(held_.begin(), held_.end(), o.end,
                            [](const CharRecord& c, Nanos start) { return c.start < start; });
  // The strict bound on gap_end mirrors the >= in frame(): a character starting exactly there
  // opens a new frame.
  for (; r != held_.end() && r->start < until && r->start < gap_end; ++r) {
    if (o.same_sender(*r) && r->frame() == o.frame) return true;
  }
  return false;
}

// Erasing shifts the higher indexes down, which is why loops that call this run from the back.
void Framer::close(std::size_t open_index) {
  auto at = std::upper_bound(ended_.begin(), ended_.end(), open_[open_index].start,
                             [](Nanos start, const BusFrame& f) { return start < f.start; });
  ended_.insert(at, std::move(open_[open_index]));
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(open_index));
}

void Framer::release(std::vector<BusFrame>& out) {
  Nanos first_open = NEVER;
  for (const BusFrame& o : open_) first_open = std::min(first_open, o.start);
  // An equal start may go out: with a frame open from 100, ended ones at 100 and 140 give up the
  // first and keep the second.
  while (!ended_.empty() && (open_.empty() || ended_.front().start <= first_open)) {
    out.push_back(std::move(ended_.front()));
    ended_.pop_front();
  }
}

// Looks in all three stores; a mark on a held record travels with it into frame(). False means the
// id is in none of them.
bool Framer::garble(std::uint32_t id) {
  for (CharRecord& r : held_) {
    if (r.id != id) continue;
    r.flags |= CHAR_GARBLED;
    return true;
  }
  auto has = [&](BusFrame& f) {
    if (std::find(f.ids.begin(), f.ids.end(), id) == f.ids.end()) return false;
    f.collided = true;
    return true;
  };
  return std::any_of(open_.begin(), open_.end(), has) || std::any_of(ended_.begin(), ended_.end(), has);
}

Nanos Framer::quiet_at(std::size_t open_index) const {
  // The sender's next character, were it to continue the frame, would have been
  // held this long past its own end.
  const BusFrame& o = open_[open_index];
  Nanos next_end = saturating_add(saturating_add(o.end, framing_.gap(o.frame)), o.frame.char_time());
  return saturating_add(next_end, MONITOR_HOLD);
}

std::optional<Nanos> Framer::next_tick() const {
  std::optional<Nanos> t;
  // tick() takes held_ strictly from the front, so the front alone decides when the next character
  // is framed.
  if (!held_.empty()) t = framed_at(held_.front());
  for (std::size_t i = 0; i < open_.size(); i++) t = std::min(t.value_or(NEVER), quiet_at(i));
  return t;
}

Nanos Framer::handed_out_before(Nanos now) const {
  // A character starting up to MONITOR_HOLD ago may still be on its way, so the answer stays at
  // least that far back, but not below zero.
  Nanos t = now > MONITOR_HOLD ? now - MONITOR_HOLD : 0;
  if (!held_.empty()) t = std::min(t, held_.front().start);
  for (const BusFrame& o : open_) t = std::min(t, o.start);
  if (!ended_.empty()) t = std::min(t, ended_.front().start);
  return t;
}

void Framer::tick(Nanos now, std::vector<BusFrame>& out) {
  // Characters are framed before quiet frames are closed; the other way round, one due in this
  // same call could find its frame already ended.
  while (!held_.empty() && framed_at(held_.front()) <= now) {
    frame(held_.front());
    held_.pop_front();
  }
  for (std::size_t i = open_.size(); i-- > 0;) {
    if (quiet_at(i) <= now) close(i);
  }
  release(out);
}

void Framer::finish(std::vector<BusFrame>& out) {
  // held_ stays whole during the loop because continues() looks ahead in it.
  for (const CharRecord& r : held_) frame(r);
  held_.clear();
  while (!open_.empty()) close(open_.size() - 1);
  release(out);
}

}  // namespace rs485::bus
