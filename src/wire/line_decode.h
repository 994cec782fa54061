// What a receiver makes of the line. Every sender drives its characters' bits;
// an RS-485 line idles high (mark) and, where drivers fight, reads low if any of
// them drives low. A receiver hunts for a falling edge, checks the start bit at
// its middle and samples each following bit at the middle of its own bit times,
// so a receiver at another rate or format sees garbage, the same garbage every time.
#ifndef RS485_WIRE_LINE_DECODE_H
#define RS485_WIRE_LINE_DECODE_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/uart16550.h"

namespace rs485::bus {

// A character a sender put on the line.
struct LineChar {
  Nanos start = 0;  // the falling edge of its start bit
  Frame frame;
  std::uint8_t byte = 0;
  bool garbled = false;  // it collided with another sender's character
  std::uint32_t id = 0;
  Nanos end() const { return saturating_add(start, frame.char_time()); }
};

// A character as a receiver takes it in.
struct DecodedChar {
  RxChar rx;
  Nanos start = 0;  // where the receiver saw its start bit
  Nanos due = 0;    // end of its stop bit, when it shows in the receiver
  bool operator==(const DecodedChar&) const = default;
};

// The parity bit a UART framed `frame` sends with `byte` (only when parity is on).
bool parity_bit(std::uint8_t byte, const Frame& frame);

// The level of the line at `t` (true: low) given the characters on it, sorted by start.
bool line_low(std::span<const LineChar> line, Nanos t);

struct DecodeStep {
  DecodedChar ch;
  Nanos resume = 0;  // where the receiver starts hunting for the next start bit
};

// The next character a receiver framed `rx` takes in, hunting from `from`; nothing
// while the line (as far as `line` tells) stays idle. A character overlapping a
// garbled one is reported with a framing error, its bits inverted.
std::optional<DecodeStep> decode_next(std::span<const LineChar> line, const Frame& rx, Nanos from);
// The same, always by sampling the waveform (decode_next skips that for a character
// alone on the line at the receiver's own framing, the common case).
std::optional<DecodeStep> decode_sampled(std::span<const LineChar> line, const Frame& rx, Nanos from);

// Everything a receiver framed `rx` takes in from `line`, hunting from `from`.
std::vector<DecodedChar> decode_line(std::span<const LineChar> line, const Frame& rx,
                                     Nanos from = 0);

// The receiving end of one station: characters come in as the hub relays them
// (roughly in start order) and go out when the receiver's clock reaches their due time.
class LineDecoder {
 public:
  // A receiver that never reads keeps at most this many characters of line.
  static constexpr std::size_t MAX_LINE = 8192;
  std::size_t held() const { return line_.size() - head_; }

  // Inline: every character on the line comes in here, nearly always at the back.
  void add(const LineChar& c) {
    dirty_ = true;
    if (held() < MAX_LINE && (held() == 0 || line_.back().start <= c.start)) {
      line_.push_back(c);
      return;
    }
    add_late(c);
  }
  // The same for each character `each` hands to the function it is given, written
  // straight onto the line and checked once they are all in: nearly always they come
  // in start order after what is held, and the line has room (as the hub relays a batch).
  template <class Each>
  void add_each(Each&& each) {
    const std::size_t from = line_.size();
    Nanos newest = held() == 0 ? 0 : line_.back().start;
    bool in_order = true;
    each([&](const LineChar& c) {
      in_order &= newest <= c.start;
      newest = c.start;
      line_.push_back(c);
    });
    settle(from, in_order);
  }
  // The character held that starts last (the line is sorted by start), if any.
  const LineChar* newest() const { return held() == 0 ? nullptr : &line_.back(); }
  // Marks a character already added as collided.
  void garble(std::uint32_t id);
  // The receiver is (re)programmed: it hunts on from where it is with the new framing.
  void set_frame(const Frame& rx);
  const Frame& frame() const { return rx_; }
  // When the next character shows.
  std::optional<Nanos> next_due() {
    Nanos due = due_at();
    if (due == NEVER) return std::nullopt;
    return due;
  }
  // The same, NEVER for none (no character is due at the end of time): asked after
  // every character, where an optional's return costs a stall on the stack.
  Nanos due_at() {
    if (dirty_) decode();
    return run_at_ == run_size_ ? NEVER : run_[run_at_].due;
  }
  // The next character due by `now`.
  std::optional<RxChar> take(Nanos now);
  // What take() hands out next, in order, as far as decoded: valid until the next
  // add(), garble(), set_frame() or the took() that reaches its end.
  std::span<const DueChar> ahead() {
    if (dirty_) decode();
    return std::span(run_).subspan(run_at_, run_size_ - run_at_);
  }
  // The first `n` of ahead() were taken. Inline: a UART says so for every character.
  void took(std::size_t n) {
    run_at_ += n;
    cursor_ = resume_[run_at_ - 1];
    if (run_at_ == run_size_) dirty_ = true;  // the next run starts where this one ended
  }

 private:
  // Characters decoded ahead, in one go: a batch of late lines is read character by
  // character, and each would otherwise be decoded (and the line trimmed) on its own.
  static constexpr std::size_t RUN = 64;
  // Asked at nearly every port access: decoded again only after a change, or once
  // the run decoded ahead has been taken.
  void decode();
  void push(const DecodeStep& step) {
    run_[run_size_] = DueChar{step.ch.rx, step.ch.due};
    resume_[run_size_++] = step.resume;
  }
  std::span<const LineChar> line() const { return {line_.data() + head_, line_.size() - head_}; }
  void drop_front(std::size_t n);
  // add() for a full line, or a character that starts before the newest held.
  void add_late(const LineChar& c);
  // After add_each(): what it wrote from line_[from] on (`in_order` after what was
  // held) is kept as it is when that is what add() would have made of it, else taken
  // off and added one by one.
  void settle(std::size_t from, bool in_order);
  // Characters at the receiver's framing each clear of the next, after live[at]
  // (itself one, just decoded): decoded straight into the run, without the general
  // walk. The index of the last one decoded.
  std::size_t decode_clean(std::span<const LineChar> live, std::size_t at);
  // Sorted by start from head_ on; what lies before head_ is over and is reclaimed in
  // bulk, so dropping the oldest character costs nothing.
  std::vector<LineChar> line_;
  std::size_t head_ = 0;
  Frame rx_;
  Nanos cursor_ = 0;
  std::array<DueChar, RUN> run_;  // what the receiver takes in next, from cursor_ on
  std::array<Nanos, RUN> resume_{};  // where it hunts on after each
  std::size_t run_size_ = 0;
  std::size_t run_at_ = 0;
  // The run's last stretch decode_clean() made, [clean_from_, clean_to_), from the
  // character at line_[clean_line_] on: everything before a character it took is
  // over by that character's resume, so the next decode() need not look there.
  // Emptied by add_late(), which may shift line_'s indices under it (decode() makes
  // it anew).
  std::size_t clean_from_ = 0;
  std::size_t clean_to_ = 0;
  std::size_t clean_line_ = 0;
  bool dirty_ = false;
};

}  // namespace rs485::bus

#endif
