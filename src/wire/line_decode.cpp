#include "wire/line_decode.h"

#include <algorithm>
#include <bit>

namespace rs485::bus {

namespace {

constexpr std::uint64_t CLOCKS_PER_BIT = 16;  // a 16550 clocks 16 times per bit

// Bit timing as an exact fraction: a bit lasts NUM / DEN ns, so sender and receiver
// with the same divisor agree to the nanosecond however long the character.
struct BitClock {
  std::uint64_t num;
  static constexpr std::uint64_t DEN = UART_CLOCK_HZ;
  // Held to the latch's range, the products below stay far from overflow.
  explicit BitClock(const Frame& f) : num(std::uint64_t{f.effective_divisor()} * CLOCKS_PER_BIT * SECOND) {}
  // First nanosecond (offset from the start edge) of bit k.
  Nanos bit_start(int k) const { return (std::uint64_t(k) * num + DEN - 1) / DEN; }
  // The middle of bit k, where a receiver samples it.
  Nanos sample(int k) const { return (std::uint64_t(2 * k + 1) * num) / (2 * DEN); }
  int bit_at(Nanos offset) const { return static_cast<int>(offset * DEN / num); }
};

// Bits before the stop bits: start, data, parity.
int marked_bits(const Frame& f) { return 1 + f.data_bits() + (f.parity() ? 1 : 0); }

// The level a sender drives in bit k of its character: true for high.
bool bit_level(const LineChar& c, int k) {
  int d = c.frame.data_bits();
  if (k == 0) return false;
  if (k <= d) return ((c.byte >> (k - 1)) & 1) != 0;
  if (k == d + 1 && c.frame.parity()) return parity_bit(c.byte, c.frame);
  return true;
}

bool char_low(const LineChar& c, Nanos t) {
  if (t < c.start) return false;
  Nanos offset = t - c.start;
  BitClock clock(c.frame);
  if (offset >= clock.bit_start(marked_bits(c.frame))) return false;  // stop bits, then idle
  return !bit_level(c, clock.bit_at(offset));
}

// Earliest t >= from at which `c` drives the line low.
std::optional<Nanos> first_low(const LineChar& c, Nanos from) {
  BitClock clock(c.frame);
  int marked = marked_bits(c.frame);
  Nanos offset = from > c.start ? from - c.start : 0;
  if (offset >= clock.bit_start(marked)) return std::nullopt;
  for (int k = clock.bit_at(offset); k < marked; k++) {
    if (!bit_level(c, k)) return saturating_add(c.start, std::max(offset, clock.bit_start(k)));
  }
  return std::nullopt;
}

std::optional<Nanos> find_low(std::span<const LineChar> line, Nanos from) {
  std::optional<Nanos> best;
  for (const LineChar& c : line) {
    if (best && c.start >= *best) break;  // sorted: nothing later can be earlier
    auto t = first_low(c, from);
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

// Earliest t >= from at which no sender drives the line low.
Nanos find_high(std::span<const LineChar> line, Nanos from) {
  Nanos t = from;
  for (;;) {
    Nanos next = t;
    for (const LineChar& c : line) {
      if (!char_low(c, t)) continue;
      BitClock clock(c.frame);
      int k = clock.bit_at(t - c.start);
      while (k < marked_bits(c.frame) && !bit_level(c, k)) k++;
      next = std::max(next, saturating_add(c.start, clock.bit_start(k)));
    }
    if (next == t) return t;
    t = next;
  }
}

// Sorted by start: a receiver holding a long batch looks at the few that overlap.
bool overlaps_garbled(std::span<const LineChar> line, Nanos start, Nanos end) {
  for (const LineChar& c : line) {
    if (c.start >= end) break;
    if (c.garbled && start < c.end()) return true;
  }
  return false;
}

}  // namespace

bool parity_bit(std::uint8_t byte, const Frame& frame) {
  bool even = (frame.lcr & UART_LCR_EPAR) != 0;
  if (frame.lcr & UART_LCR_SPAR) return !even;  // stick parity: EPS set sends 0
  int mask = (1 << frame.data_bits()) - 1;
  bool odd_ones = (std::popcount(static_cast<unsigned>(byte & mask)) & 1) != 0;
  return even ? odd_ones : !odd_ones;
}

bool line_low(std::span<const LineChar> line, Nanos t) {
  for (const LineChar& c : line) {
    if (c.start > t) break;
    if (char_low(c, t)) return true;
  }
  return false;
}

namespace {

// A character at the receiver's framing, with nothing else low or garbled from
// `from` to its end, reads as what was sent, without framing or parity errors.
std::optional<DecodeStep> decode_alone(std::span<const LineChar> line, const Frame& rx, Nanos from) {
  std::size_t i = 0;
  for (; i < line.size() && line[i].start < from; i++) {
    const LineChar& p = line[i];
    if (first_low(p, from) || (p.garbled && p.end() > from)) return std::nullopt;
  }
  if (i == line.size()) return std::nullopt;
  const LineChar& c = line[i];
  Nanos due = saturating_add(c.start, rx.char_time());
  if (c.garbled || !(c.frame == rx) || due == NEVER) return std::nullopt;
  if (i + 1 < line.size() && line[i + 1].start < due) return std::nullopt;
  int d = rx.data_bits();
  auto byte = static_cast<std::uint8_t>(c.byte & ((1u << d) - 1));
  int stop_bit = 1 + d + (rx.parity() ? 1 : 0);
  return DecodeStep{DecodedChar{RxChar{byte, 0}, c.start, due}, c.start + BitClock(rx).sample(stop_bit)};
}

}  // namespace

std::optional<DecodeStep> decode_next(std::span<const LineChar> line, const Frame& rx, Nanos from) {
  if (auto alone = decode_alone(line, rx, from)) return alone;
  return decode_sampled(line, rx, from);
}

std::optional<DecodeStep> decode_sampled(std::span<const LineChar> line, const Frame& rx, Nanos from) {
  BitClock clock(rx);
  int d = rx.data_bits();
  Nanos hunt = from;
  for (;;) {
    auto s = find_low(line, hunt);
    if (!s) return std::nullopt;
    Nanos start = *s;
    // A character that would end past the end of time never completes; checked
    // first, so no sample time below can wrap.
    if (saturating_add(start, rx.char_time()) == NEVER) return std::nullopt;
    // A low that is gone by the middle of the start bit is a glitch, not a start.
    if (!line_low(line, start + clock.sample(0))) {
      hunt = start + clock.sample(0);  // later than `start`: the hunt moves on
      continue;
    }
    std::uint8_t byte = 0;
    bool all_low = true;
    for (int i = 0; i < d; i++) {
      if (!line_low(line, start + clock.sample(1 + i))) {
        byte |= static_cast<std::uint8_t>(1u << i);
        all_low = false;
      }
    }
    std::uint8_t errors = 0;
    int stop_bit = 1 + d;
    if (rx.parity()) {
      bool p = !line_low(line, start + clock.sample(1 + d));
      if (p != parity_bit(byte, rx)) errors |= UART_LSR_PE;
      if (p) all_low = false;
      stop_bit++;
    }
    // Only the first stop bit is checked, as on the chip.
    Nanos stop_at = start + clock.sample(stop_bit);
    Nanos resume = stop_at;
    if (line_low(line, stop_at)) {
      errors |= UART_LSR_FE;
      if (all_low) {
        // A break: the line held low for a whole character. The receiver takes one
        // zero character and waits for the line to go back to mark.
        errors = UART_LSR_BI | UART_LSR_FE;
        resume = find_high(line, stop_at);
      }
    }
    Nanos due = start + rx.char_time();
    if (overlaps_garbled(line, start, due)) {
      // Two drivers fighting collapse the differential voltage, and receivers read
      // noise: even two stations sending the same bytes in step never pass for data.
      errors |= UART_LSR_FE;
      byte = static_cast<std::uint8_t>(~byte);
    }
    return DecodeStep{DecodedChar{RxChar{byte, errors}, start, due}, resume};
  }
}

std::vector<DecodedChar> decode_line(std::span<const LineChar> line, const Frame& rx, Nanos from) {
  std::vector<DecodedChar> out;
  while (auto step = decode_next(line, rx, from)) {
    out.push_back(step->ch);
    from = step->resume;
  }
  return out;
}

void LineDecoder::drop_front(std::size_t n) {
  head_ += n;
  // Reclaimed once the dead part far outweighs the live one, or holds a full line:
  // each reclaim moves at most a quarter as many as it frees (as many, when full).
  if (head_ >= MAX_LINE || head_ > 4 * held() + 64) {
    line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void LineDecoder::settle(std::size_t from, bool in_order) {
  if (from == line_.size()) return;
  if (in_order && held() <= MAX_LINE) {
    dirty_ = true;
    return;
  }
  std::vector<LineChar> batch(line_.begin() + static_cast<std::ptrdiff_t>(from), line_.end());
  line_.resize(from);
  for (const LineChar& one : batch) add(one);
}

void LineDecoder::add_late(const LineChar& c) {
  clean_to_ = clean_from_;  // it may insert, or drop the oldest
  if (held() >= MAX_LINE) drop_front(1);
  // Characters come about in start order: the place is found from the back.
  if (held() == 0 || line_.back().start <= c.start) {
    line_.push_back(c);
    return;
  }
  auto first = line_.begin() + static_cast<std::ptrdiff_t>(head_);
  auto at = line_.end();
  while (at != first && std::prev(at)->start > c.start) --at;
  line_.insert(at, c);
}

// Ids are unique and a collision is news about a recent character: looked for from
// the back, so a busy line does not make every notice scan all that is held.
void LineDecoder::garble(std::uint32_t id) {
  std::span<LineChar> held = std::span(line_).subspan(head_);
  for (auto c = held.rbegin(); c != held.rend(); ++c) {
    if (c->id == id) {
      c->garbled = true;
      dirty_ = true;
      return;
    }
  }
}

void LineDecoder::set_frame(const Frame& rx) {
  rx_ = rx;
  dirty_ = true;
}

// A character at the receiver's framing that overlaps nothing, after one such, is
// what decode_alone() makes of it: its byte, due at its end. Most of a batch is
// that. Walked by pointer with the frame in locals: the run's byte stores may alias
// anything, and the compiler would otherwise read every member again per character.
std::size_t LineDecoder::decode_clean(std::span<const LineChar> live, std::size_t at) {
  const Nanos char_time = rx_.char_time();
  const Nanos last_start = NEVER - char_time;  // from here on a character never completes
  const int d = rx_.data_bits();
  const Nanos stop_sample = BitClock(rx_).sample(1 + d + (rx_.parity() ? 1 : 0));
  const auto mask = static_cast<std::uint8_t>((1u << d) - 1);
  const std::uint32_t divisor = rx_.divisor;
  const std::uint8_t lcr = rx_.lcr;
  const LineChar* const begin = live.data();
  const LineChar* const end = begin + live.size();
  const LineChar* c = begin + at + 1;
  clean_from_ = run_size_;
  clean_line_ = static_cast<std::size_t>(begin + at + 1 - line_.data());
  DueChar* out = run_.data() + run_size_;
  DueChar* const out_end = run_.data() + RUN;
  Nanos* resume = resume_.data() + run_size_;
  // The one decoded completes (it is due); the next must start after it. Each one
  // taken here is clear of the next, so that holds on from there.
  if (c == end || c->start < begin[at].start + char_time) return at;
  while (out != out_end) {
    const Nanos start = c->start;
    if (start >= last_start || c->frame.divisor != divisor || c->frame.lcr != lcr || c->garbled) break;
    const Nanos due = start + char_time;
    const LineChar* next = c + 1;
    if (next != end && next->start < due) break;
    *out++ = DueChar{RxChar{static_cast<std::uint8_t>(c->byte & mask), 0}, due};
    *resume++ = start + stop_sample;
    c = next;
    if (c == end) break;
  }
  run_size_ = static_cast<std::size_t>(out - run_.data());
  clean_to_ = run_size_;
  return static_cast<std::size_t>(c - begin) - 1;
}

// Characters wholly behind the receiver can no longer matter to it: they go before
// decoding. The run ends where the line (as far as it is known) runs out.
void LineDecoder::decode() {
  // Where the receiver is may be known to be past a clean stretch's character.
  std::size_t over = head_;
  if (run_at_ > clean_from_ && run_at_ <= clean_to_) over = clean_line_ + (run_at_ - 1 - clean_from_);
  run_size_ = 0;
  run_at_ = 0;
  clean_to_ = clean_from_ = 0;
  dirty_ = false;
  const Nanos char_time = rx_.char_time();
  // Most of the line is at the receiver's own framing: its length is known.
  auto end_of = [&](const LineChar& x) { return x.frame == rx_ ? saturating_add(x.start, char_time) : x.end(); };
  auto keep = std::find_if(line_.begin() + static_cast<std::ptrdiff_t>(over), line_.end(),
                           [&](const LineChar& x) { return end_of(x) > cursor_; });
  drop_front(static_cast<std::size_t>(keep - line_.begin()) - head_);
  const std::span<const LineChar> live = line();
  std::size_t first = 0;  // live characters before this are over by `from`
  Nanos from = cursor_;
  while (run_size_ < RUN) {
    auto step = decode_next(live.subspan(first), rx_, from);
    if (!step) break;
    push(*step);
    from = step->resume;
    // Whether the general walk found a clean character that overlaps nothing before
    // it: then those clear of each other after it go the short way.
    for (std::size_t i = first; i < live.size() && live[i].start <= step->ch.start; i++) {
      const LineChar& c = live[i];
      if (c.start != step->ch.start) {
        if (c.end() > step->ch.start) break;
        continue;
      }
      if (c.frame == rx_ && !c.garbled && step->ch.rx.errors == 0 && run_size_ < RUN) {
        // Each of those ends where the next starts: all before the last are over.
        first = decode_clean(live, i);
        from = resume_[run_size_ - 1];
      }
      break;
    }
    while (first < live.size() && end_of(live[first]) <= from) first++;
  }
}

std::optional<RxChar> LineDecoder::take(Nanos now) {
  if (dirty_) decode();
  if (run_at_ == run_size_ || run_[run_at_].due > now) return std::nullopt;
  RxChar c = run_[run_at_].rx;
  took(1);
  return c;
}

}  // namespace rs485::bus
