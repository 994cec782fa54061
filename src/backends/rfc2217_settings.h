// The line settings an RFC 2217 client asks of its port, and what holds. A setting
// a 16550 cannot make is refused (the answer says the one kept); the lines a bus
// does not have (flow control, break, DTR, RTS) hold whatever is asked. Values are
// sergensio's, which are RFC 2217's own for the line settings.
#ifndef RS485_RFC2217_SETTINGS_H
#define RS485_RFC2217_SETTINGS_H

#include <array>
#include <cstdint>
#include <optional>

#include "common/frame.h"

namespace rs485 {

enum class ComSetting : std::uint8_t {
  baud,
  datasize,
  parity,
  stopbits,
  flowcontrol,
  iflowcontrol,
  sbreak,
  dtr,
  rts
};

constexpr unsigned COM_PARITY_NONE = 1;  // then odd, even, mark, space
constexpr unsigned COM_PARITY_SPACE = 5;
constexpr unsigned COM_STOP_1 = 1;  // 2: two, 3: one and a half
constexpr unsigned COM_STOP_1_5 = 3;
constexpr unsigned COM_FLOWCONTROL_NONE = 1;
constexpr unsigned COM_IFLOWCONTROL_DCD = 4;
constexpr unsigned COM_BREAK_OFF = 2;
constexpr unsigned COM_DTR_ON = 1;
constexpr unsigned COM_RTS_ON = 1;

class ComPortSettings {
 public:
  // The client asks for `setting` = `value` (0: only what it is); returns the answer.
  unsigned ask(ComSetting setting, unsigned value);
  // The settings as the hub's frame: 9600 8N1 until the client sets its own.
  Frame frame() const;

 private:
  unsigned baud_ = 9600, datasize_ = 8, parity_ = COM_PARITY_NONE, stopbits_ = COM_STOP_1;
  // Flow control, input flow control, break, DTR and RTS, as ComSetting lists them.
  std::array<unsigned, 5> lines_{COM_FLOWCONTROL_NONE, COM_IFLOWCONTROL_DCD, COM_BREAK_OFF,
                                 COM_DTR_ON, COM_RTS_ON};
};

}  // namespace rs485

#endif
