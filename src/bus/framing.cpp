/*
 * Turns a stream of timestamped characters into frames and converts framing rules to and from
 * text. At most one frame is open at a time: add() closes it on a change of sender or frame
 * settings, on silence, or on CR in line mode, and appends each finished frame to the caller's
 * vector. Silence with no character after it is noticed only if the caller runs tick() at the time
 * next_tick() gives, and finish() hands over what remains.
 */
#include "bus/framing.h"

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
constexpr double MODBUS_GAP_CHARS = 3.5;
constexpr double MAX_GAP_CHARS = 1000;

}  // namespace

Nanos Framing::gap(const Frame& f) const {
  switch (mode) {
    case FrameMode::line:
      // Strictly more than the idle gap ends a line.
      return IDLE_GAP_CHARS * f.char_time() + 1;
    case FrameMode::gap:
      return static_cast<Nanos>(gap_chars * static_cast<double>(f.char_time()));
    case FrameMode::modbus:
      if (f.rate() > MODBUS_FIXED_GAP_ABOVE) return MODBUS_FIXED_GAP;
      return static_cast<Nanos>(MODBUS_GAP_CHARS * static_cast<double>(f.char_time()));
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
  // The end check rejects trailing text such as "gap=3x". from_chars also accepts "nan", which
  // would slip past both range comparisons without isfinite.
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

void Framer::emit(std::vector<BusFrame>& out) {
  if (!frame_) return;
  // Moving out leaves the optional engaged, so without the reset the next character would join an
  // emptied frame.
  out.push_back(std::move(*frame_));
  frame_.reset();
}

void Framer::add(const CharRecord& rec, std::vector<BusFrame>& out) {
  Frame f = rec.frame();
  BusFrame next;
  next.pid = rec.sender_pid;
  next.com = rec.com;
  next.peer = rec.peer;
  next.frame = f;
  next.start = rec.start;
  next.end = rec.end();
  next.injected = (rec.flags & CHAR_INJECTED) != 0;
  next.held_low = (rec.flags & CHAR_HELD_LOW) != 0;
  if (frame_) {
    // Another driver (or another framing) is another frame, however close it follows.
    bool other = !frame_->same_sender(next) || !(frame_->frame == f);
    // Reaching the gap exactly already splits: with 1'000'000 ns characters in line mode, a start
    // 3'000'000 ns after the end joins and 3'000'001 splits.
    bool quiet = rec.start >= saturating_add(frame_->end, framing_.gap(f));
    if (other || quiet) emit(out);
  }
  if (!frame_) frame_ = std::move(next);
  // Bits above the data width are cleared before the CR test: with 7 data bits the mask is 0x7F,
  // so 0x8D becomes 0x0D.
  std::uint8_t byte = static_cast<std::uint8_t>(rec.byte & ((1u << f.data_bits()) - 1));
  frame_->bytes.push_back(byte);
  frame_->ids.push_back(rec.id);
  frame_->end = std::max(frame_->end, rec.end());
  if (rec.garbled()) frame_->collided = true;
  if (rec.flags & CHAR_FLIPPED) frame_->flipped++;
  if (rec.flags & CHAR_DROPPED) frame_->dropped++;
  if (framing_.mode == FrameMode::line && byte == CR) emit(out);
}

bool Framer::garble(std::uint32_t id) {
  // Frames already emitted are out of reach here and give false.
  if (!frame_ || std::find(frame_->ids.begin(), frame_->ids.end(), id) == frame_->ids.end()) return false;
  frame_->collided = true;
  return true;
}

std::optional<Nanos> Framer::next_tick() const {
  if (!frame_) return std::nullopt;
  // Slack delays only this timed flush; add() compares stamps without it. Modbus above 19200
  // flushes 61'750'000 ns after the last end.
  return saturating_add(saturating_add(frame_->end, framing_.gap(frame_->frame)), MONITOR_SLACK);
}

void Framer::tick(Nanos now, std::vector<BusFrame>& out) {
  if (auto t = next_tick(); t && now >= *t) emit(out);
}

void Framer::finish(std::vector<BusFrame>& out) { emit(out); }

}  // namespace rs485::bus
