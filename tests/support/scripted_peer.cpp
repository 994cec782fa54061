/*
 * Plays the far end of a serial line from a script, and stands in for a UART's registers. The peer
 * collects what the station transmits, compares its tail with the first rule and queues the reply
 * as bytes with due times, which receive hands out once the clock reaches them. ScriptedUart knows
 * no time: its script moves on with register reads.
 */
#include "support/scripted_peer.h"

namespace rs485::test {

void ScriptedPeer::on(std::string when, std::string reply, int gap) {
  rules_.push_back(Rule{std::move(when), std::move(reply), gap});
}

void ScriptedPeer::send_at(Nanos start, const std::string& bytes, const Frame& frame) {
  note_news();
  Nanos t = start;
  for (char c : bytes) {
    // A byte is due when its last bit has arrived: from start 0 with 1041666 ns a character, the
    // first two are due at 1041666 and 2083332.
    t += frame.char_time();
    arrivals_.push_back(Arrival{t, static_cast<std::uint8_t>(c)});
  }
}

void ScriptedPeer::transmit(std::uint8_t byte, const Frame& frame, Nanos start) {
  sent += static_cast<char>(byte);
  if (rules_.empty()) return;
  const Rule& r = rules_.front();
  if (sent.size() < r.when.size() || sent.compare(sent.size() - r.when.size(), r.when.size(), r.when) != 0) return;
  Nanos end = start + frame.char_time();
  send_at(end + static_cast<Nanos>(r.gap) * frame.char_time(), r.reply, frame);
  rules_.pop_front();
}

std::optional<RxChar> ScriptedPeer::receive(Nanos now, const Frame&) {
  // Only the front is tested, so bytes leave in the order they were queued, even if a later one
  // has an earlier due time.
  if (arrivals_.empty() || arrivals_.front().due > now) return std::nullopt;
  RxChar c{arrivals_.front().byte, 0};
  arrivals_.pop_front();
  return c;
}

std::optional<Nanos> ScriptedPeer::next_due() {
  if (arrivals_.empty()) return std::nullopt;
  return arrivals_.front().due;
}

std::uint8_t ScriptedUart::in8(std::uint8_t offset) {
  if (offset == UART_LSR) {
    std::uint8_t lsr = thre_never ? 0 : UART_LSR_THRE | UART_LSR_TEMT;
    if (rx.empty()) return lsr;
    // A stall is used up by one status read; reading RBR meanwhile returns 0 and leaves it in
    // place.
    if (rx.front() == NOT_READY) {
      rx.pop_front();
      return lsr;
    }
    return lsr | UART_LSR_DR;
  }
  if (offset == UART_RBR && !rx.empty() && rx.front() != NOT_READY) {
    auto b = static_cast<std::uint8_t>(rx.front());
    rx.pop_front();
    return b;
  }
  return 0;
}

void ScriptedUart::out8(std::uint8_t offset, std::uint8_t value) {
  if (offset == UART_THR) sent += static_cast<char>(value);
}

}  // namespace rs485::test
