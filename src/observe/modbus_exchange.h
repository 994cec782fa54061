// Which frames on a Modbus RTU bus are requests and which replies: a reply is a
// frame that follows a request to the same slave, with its function (or the
// function | 0x80), before the next request, unless it is shaped as a request and
// not as a reply (the master asking again); anything else is a request. Also
// how long each slave took, which requests went unanswered, and which frames broke
// the line's silences. Frames in, reports out; nothing here reads a clock.
#ifndef RS485_OBSERVE_MODBUS_EXCHANGE_H
#define RS485_OBSERVE_MODBUS_EXCHANGE_H

#include <cstdint>
#include <optional>

#include "observe/framing.h"
#include "observe/modbus_stats.h"
#include "observe/modbus_values.h"

namespace rs485::bus {

enum class ModbusKind { request, reply, invalid };  // invalid: a bad CRC, too short, or a fault's

struct ModbusReport {
  ModbusKind kind = ModbusKind::invalid;
  ModbusValues values;
  std::optional<Nanos> reply_time;  // its request's last stop bit to its first start bit
  bool late = false;                // after its request was given up
  std::optional<double> pause_chars;  // the longest pause inside it, when over t1.5
  std::optional<Nanos> silence;       // before it, when under t3.5
};

// A request given up: its time out passed, or the next request came first.
struct NoReply {
  std::uint8_t slave = 0;
  Nanos at = 0;      // when it was given up
  Nanos waited = 0;  // from its last stop bit
  bool next_request = false;
};

class ModbusExchange {
 public:
  explicit ModbusExchange(Nanos reply_timeout) : timeout_(reply_timeout) {}

  // Takes the next frame in order of start; a request it gives up goes to `given_up` first.
  ModbusReport take(const BusFrame& f, std::optional<NoReply>& given_up);
  // The request waiting, given up once its time out passed before `settled`
  // (every frame that starts earlier has been taken).
  std::optional<NoReply> expire(Nanos settled);
  // When the request waiting runs out.
  std::optional<Nanos> deadline() const;
  // Gives up the request waiting, at `now`.
  std::optional<NoReply> finish(Nanos now);
  Nanos reply_timeout() const { return timeout_; }
  const ModbusStats& stats() const { return stats_; }

 private:
  struct Waiting {
    std::uint8_t slave = 0;
    std::uint8_t function = 0;
    Nanos end = 0;
    std::uint16_t bits_asked = 0;
    bool given_up = false;
  };
  NoReply give_up(Nanos at, bool next_request);
  // `f` answers the request waiting.
  ModbusReport reply(const BusFrame& f, ModbusReport r, SlaveStats& s);

  Nanos timeout_;
  std::optional<Waiting> waiting_;
  std::optional<Nanos> line_quiet_from_;  // the last stop bit of everything so far
  ModbusStats stats_;
};

}  // namespace rs485::bus

#endif
