// A monitor view fed characters as the hub relays them, for what it prints and
// what is drawn from what it prints.
#ifndef RS485_TESTS_BUS_MONITOR_FEED_H
#define RS485_TESTS_BUS_MONITOR_FEED_H

#include <string>
#include <string_view>
#include <vector>

#include "observe/monitor.h"

namespace rs485::bus {

inline const Frame B9600{12, UART_LCR_WLEN8};
inline const Frame B19200{6, UART_LCR_WLEN8};
constexpr Nanos T0 = 5'000'000'000;
constexpr std::uint32_t PID_A = 100, PID_B = 200;

struct Feed {
  MonitorView view{false, 0};
  std::vector<std::string> lines;
  std::uint32_t next_id = 1;
  Nanos at = T0;
  std::uint8_t com = 1;  // of the next characters sent; 0 for a bridge's

  // Sends `text` from one station, back to back from `at`.
  void send(std::uint32_t pid, std::string_view text, const Frame& f = B9600, std::uint8_t flags = 0) {
    for (char c : text) {
      CharRecord r = CharRecord::sent(static_cast<std::uint8_t>(c), f, at);
      r.sender_pid = pid;
      r.com = com;
      r.id = next_id++;
      r.flags = flags;
      view.add(r, lines);
      at += f.char_time();
    }
  }
  void pause(int chars, const Frame& f = B9600) { at += static_cast<Nanos>(chars) * f.char_time(); }
};

}  // namespace rs485::bus

#endif
