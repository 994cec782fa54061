// Virtual time for tests: every port access takes one microsecond, as on a period PC.
#ifndef RS485_TEST_VIRTUAL_CLOCK_H
#define RS485_TEST_VIRTUAL_CLOCK_H

#include "host/port_space.h"
#include "model/uart16550.h"

namespace rs485::test {

class VirtualClock final : public Clock, public PortObserver {
 public:
  static constexpr Nanos PER_ACCESS = 1000;
  Nanos now() override { return t_; }
  void on_access(bool, std::uint16_t, std::uint8_t) override { t_ += PER_ACCESS; }
  void advance_to(Nanos t) {
    if (t > t_) t_ = t;
  }

 private:
  Nanos t_ = 0;
};

}  // namespace rs485::test

#endif
