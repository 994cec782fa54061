/*
 * Decides what becomes of each character a station sends, and makes up extra ones: long low levels
 * and bursts of random bytes. configure() stores the settings and schedules holds and bursts;
 * pass() then rolls for one character at a time. next_due() only reads the schedule, so it gives
 * the same time until take_due() hands over what has come due or configure() changes the plan.
 * Counts gathered along the way end up in the text of fault_summary().
 */
#include "hub/fault.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace rs485::bus {

namespace {

// The babble stream's seed is the characters' one moved apart by this.
constexpr std::uint64_t INJECT_STREAM = 0xD1B54A32D192ED03;
constexpr std::uint8_t HOLD_LCR = UART_LCR_WLEN8;  // 8N1: start and 8 data bits low

double probability(double p) { return p > 0 ? std::min(p, 1.0) : 0.0; }  // NaN reads as 0

std::string number_text(const char* format, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string so_far(std::uint64_t n, const char* what = "") {
  return " (" + std::to_string(n) + what + " so far)";
}

}  // namespace

std::uint64_t FaultRng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// The top 53 bits fill a double's mantissa exactly, so the largest result is 1 - 2^-53: a
// probability of 1 always hits and one of 0 never does.
double FaultRng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::uint64_t FaultRng::below(std::uint64_t n) { return next() % n; }

// The + 1 makes hi reachable and keeps the modulus from being zero when lo equals hi.
Nanos FaultRng::between(Nanos lo, Nanos hi) { return lo + below(hi - lo + 1); }

Verdict judge(const FaultSettings& s, FaultRng& rng, const CharRecord& rec) {
  Verdict v{Fate::deliver, rec.byte};
  if (!(s.flip > 0) && !(s.drop > 0)) return v;
  double drop_roll = rng.unit();
  double flip_roll = rng.unit();
  // Drawn even when no flip follows, and limited to the frame's data bits, so a flip always
  // changes a bit the wire carries.
  auto bit = static_cast<unsigned>(rng.below(static_cast<std::uint64_t>(rec.frame().data_bits())));
  // Drop wins when both rolls hit.
  if (drop_roll < s.drop) {
    v.fate = Fate::drop;
  } else if (flip_roll < s.flip) {
    v.fate = Fate::flip;
    v.byte = static_cast<std::uint8_t>(rec.byte ^ (1u << bit));
  }
  return v;
}

std::vector<CharRecord> hold_low_pieces(Nanos start, Nanos length) {
  std::vector<CharRecord> out;
  if (length == 0) return out;
  // Both divisions round up. For 1.2 s there are 3 pieces, each to cover 400 ms, and the divisor
  // is the smallest whose 9 low bits last that long.
  Nanos pieces = (length + HOLD_PIECE - 1) / HOLD_PIECE;
  Nanos divisor = (length + pieces * HOLD_NS_PER_DIVISOR - 1) / (pieces * HOLD_NS_PER_DIVISOR);
  Nanos step = divisor * HOLD_NS_PER_DIVISOR;
  for (Nanos i = 0; i < pieces; i++) {
    CharRecord r;
    // Pieces start 9 bit times apart though an 8N1 character has 10: the next start bit falls
    // where the stop bit would raise the line.
    r.start = start + i * step;
    r.divisor = static_cast<std::uint32_t>(divisor);
    r.lcr = HOLD_LCR;
    r.byte = 0;
    r.flags = CHAR_INJECTED | CHAR_HELD_LOW;
    out.push_back(r);
  }
  return out;
}

std::vector<CharRecord> babble_burst(FaultRng& rng, Nanos start, std::span<const Frame> frames) {
  Frame f = frames.empty() ? BABBLE_DEFAULT_FRAME : frames[rng.below(frames.size())];
  // At least one byte: take_due() calls back() on the burst.
  std::uint64_t n = 1 + rng.below(BABBLE_MAX_BYTES);
  std::vector<CharRecord> out;
  for (std::uint64_t i = 0; i < n; i++) {
    CharRecord r = CharRecord::sent(static_cast<std::uint8_t>(rng.next()), f, start + i * f.char_time());
    r.flags = CHAR_INJECTED;
    out.push_back(r);
  }
  return out;
}

FaultInjector::FaultInjector(std::uint64_t seed) : chars_(seed), inject_(seed ^ INJECT_STREAM) {
  settings_.seed = seed;
}

void FaultInjector::configure(const FaultRequest& request, Nanos now) {
  const FaultSettings& want = request.settings;
  std::uint32_t changes = request.changes;
  if (changes & FAULT_CLEAR) {
    // Keeps the seed; the counts and the generators' positions also stay as they are.
    settings_ = FaultSettings{0, 0, 0, settings_.seed, 0, {}};
    hold_.clear();
    hold_end_ = 0;
    next_burst_.reset();
  }
  if (changes & FAULT_SEED) {
    settings_.seed = want.seed;
    chars_ = FaultRng(want.seed);
    inject_ = FaultRng(want.seed ^ INJECT_STREAM);
    // A pending burst is drawn again so that its time follows from the new seed.
    if (next_burst_) next_burst_ = now + inject_.between(BABBLE_MIN_GAP, BABBLE_MAX_GAP);
  }
  if (changes & FAULT_FLIP) settings_.flip = probability(want.flip);
  if (changes & FAULT_DROP) settings_.drop = probability(want.drop);
  if (changes & FAULT_DELAY) settings_.delay = std::min(want.delay, MAX_DELAY);
  if (changes & FAULT_BABBLE) {
    settings_.babble = want.babble != 0;
    if (!settings_.babble) {
      next_burst_.reset();
    } else if (!next_burst_) {
      next_burst_ = now + inject_.between(BABBLE_MIN_GAP, BABBLE_MAX_GAP);
    }
  }
  if (changes & FAULT_HOLD_LOW) {
    Nanos length = std::min(request.hold_low, MAX_HOLD_LOW);
    // Replaces what is left of an earlier hold; a length of 0 just ends it and is not counted.
    hold_ = hold_low_pieces(now, length);
    hold_end_ = now + length;
    if (length > 0) counts_.held_low++;
  }
}

bool FaultInjector::pass(CharRecord& rec) {
  Verdict v = judge(settings_, chars_, rec);
  if (v.fate == Fate::drop) {
    rec.flags |= CHAR_DROPPED;
    counts_.dropped++;
    return false;
  }
  if (v.fate == Fate::flip) {
    rec.byte = v.byte;
    rec.flags |= CHAR_FLIPPED;
    counts_.flipped++;
  }
  // Dropped characters have returned by now, so they never count as delayed. The delay itself is
  // not applied here.
  if (settings_.delay > 0) counts_.delayed++;
  return true;
}

std::optional<Nanos> FaultInjector::next_due() const {
  std::optional<Nanos> due = next_burst_;
  // The pieces are in start order, so the front one is the earliest.
  if (!hold_.empty() && (!due || hold_.front().start < *due)) due = hold_.front().start;
  return due;
}

// Hold pieces are appended before the burst, so `out` is not necessarily in start order.
void FaultInjector::take_due(Nanos now, std::span<const Frame> frames, std::vector<CharRecord>& out) {
  auto first_later = std::find_if(hold_.begin(), hold_.end(), [&](const CharRecord& r) { return r.start > now; });
  out.insert(out.end(), hold_.begin(), first_later);
  hold_.erase(hold_.begin(), first_later);
  if (next_burst_ && *next_burst_ <= now) {
    auto burst = babble_burst(inject_, *next_burst_, frames);
    counts_.babbled += burst.size();
    // A hub that slept through several bursts' worth sends one, not a pile-up.
    next_burst_ = std::max(burst.back().end(), now) + inject_.between(BABBLE_MIN_GAP, BABBLE_MAX_GAP);
    out.insert(out.end(), burst.begin(), burst.end());
  }
}

FaultStatus FaultInjector::status(Nanos now) const {
  return FaultStatus{settings_, hold_end_ > now ? hold_end_ - now : 0, counts_};
}

std::string fault_summary(const FaultStatus& s) {
  const FaultSettings& f = s.settings;
  const FaultCounts& n = s.counts;
  std::string out;
  auto item = [&out](const std::string& text) { out.append(out.empty() ? "" : ", ").append(text); };
  if (f.flip > 0) item("flip " + number_text("%g", f.flip) + so_far(n.flipped));
  if (f.drop > 0) item("drop " + number_text("%g", f.drop) + so_far(n.dropped));
  if (f.delay > 0) item("delay " + std::to_string(f.delay / MICROSECOND) + " us" + so_far(n.delayed));
  if (s.hold_left > 0) {
    item("stuck-low " + number_text("%.0f", static_cast<double>(s.hold_left) / MILLISECOND) + " ms left" +
         so_far(n.held_low, " holds"));
  }
  if (f.babble) item("babble" + so_far(n.babbled, " bytes"));
  if (out.empty()) {
    // Counts outlive their settings: after a clear this may read "none (so far 3 flipped, 0
    // dropped, ...)". While some fault is on, only the active ones show their counts.
    out = "none";
    if (n.flipped + n.dropped + n.delayed + n.held_low + n.babbled > 0) {
      out += " (so far " + std::to_string(n.flipped) + " flipped, " + std::to_string(n.dropped) + " dropped, " +
             std::to_string(n.delayed) + " delayed, " + std::to_string(n.held_low) + " holds low, " +
             std::to_string(n.babbled) + " babbled)";
    }
    return out;
  }
  return out + ", seed " + std::to_string(f.seed);
}

}  // namespace rs485::bus
