// The receiver the long way, for checking LineDecoder: the whole line kept sorted,
// and each character decoded from scratch when asked for, one at a time.
#ifndef RS485_TEST_STEPWISE_DECODER_H
#define RS485_TEST_STEPWISE_DECODER_H

#include <algorithm>
#include <vector>

#include "wire/line_decode.h"

namespace rs485::bus::test {

class StepwiseDecoder {
 public:
  void add(const LineChar& c) {
    line_.insert(std::upper_bound(line_.begin(), line_.end(), c,
                                  [](const LineChar& a, const LineChar& b) { return a.start < b.start; }),
                 c);
  }
  void garble(std::uint32_t id) {
    for (auto c = line_.rbegin(); c != line_.rend(); ++c) {
      if (c->id == id) {
        c->garbled = true;
        return;
      }
    }
  }
  void set_frame(const Frame& rx) { rx_ = rx; }
  const Frame& frame() const { return rx_; }
  std::optional<Nanos> next_due() const {
    auto step = decode_next(line_, rx_, cursor_);
    if (!step) return std::nullopt;
    return step->ch.due;
  }
  std::optional<RxChar> take(Nanos now) {
    auto step = decode_next(line_, rx_, cursor_);
    if (!step || step->ch.due > now) return std::nullopt;
    cursor_ = step->resume;
    return step->ch.rx;
  }

 private:
  std::vector<LineChar> line_;
  Frame rx_;
  Nanos cursor_ = 0;
};

}  // namespace rs485::bus::test

#endif
