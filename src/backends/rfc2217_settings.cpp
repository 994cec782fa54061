#include "backends/rfc2217_settings.h"

#include <string>
#include <string_view>

#include "wire/tcp_listener.h"

namespace rs485 {

namespace {

constexpr std::string_view PARITY_LETTERS = "NOEMS";  // COM_PARITY_NONE ... _SPACE

}  // namespace

unsigned ComPortSettings::ask(ComSetting setting, unsigned value) {
  switch (setting) {
    case ComSetting::baud:
      if (value != 0 && bus::divisor_for_rate(std::to_string(value))) baud_ = value;
      return baud_;
    case ComSetting::datasize:
      if (value >= 5 && value <= 8) datasize_ = value;
      return datasize_;
    case ComSetting::parity:
      if (value >= COM_PARITY_NONE && value <= COM_PARITY_SPACE) parity_ = value;
      return parity_;
    case ComSetting::stopbits:
      if (value >= COM_STOP_1 && value <= COM_STOP_1_5) stopbits_ = value;
      return stopbits_;
    default: {
      // Asked later what it is, a line says what was last asked of it.
      unsigned& held = lines_[static_cast<std::size_t>(setting) -
                              static_cast<std::size_t>(ComSetting::flowcontrol)];
      if (value != 0) held = value;
      return held;
    }
  }
}

// The chip's one "more stop bits" setting is 1.5 with 5 data bits and 2 otherwise,
// whichever of the two the client asked for.
Frame ComPortSettings::frame() const {
  std::string format = std::to_string(datasize_);
  format += PARITY_LETTERS[parity_ - COM_PARITY_NONE];
  format += stopbits_ == COM_STOP_1 ? "1" : (datasize_ == 5 ? "1.5" : "2");
  return Frame{bus::divisor_for_rate(std::to_string(baud_)).value(),
               bus::parse_format(format).value()};
}

}  // namespace rs485
