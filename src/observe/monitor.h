// What `rs485bus monitor` shows: the characters on the bus grouped into frames
// (lines, by default), one output line each, with who sent them, when, at what
// framing, whether they collided and what faults the hub injected in them; and
// totals at the end.
#ifndef RS485_OBSERVE_MONITOR_H
#define RS485_OBSERVE_MONITOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "observe/framing.h"
#include "observe/modbus_exchange.h"
#include "wire/protocol.h"

namespace rs485::bus {

std::string frame_text(const Frame& f);  // "9600 8N1"
std::string escape_text(std::span<const std::uint8_t> bytes);  // CR as \r, others as \xNN
std::string hex_text(std::span<const std::uint8_t> bytes);     // "48 69 0d"
// `s` without the colour escapes MonitorView puts in (bytes on the bus never
// reach the output raw, so every ESC in it is one of ours).
std::string without_colour(std::string_view s);

constexpr Nanos DEFAULT_REPLY_TIMEOUT = 1000 * MILLISECOND;

struct MonitorStyle {
  bool hex = false;  // bytes in hex as well (always so in modbus mode)
  Framing framing;
  bool colour = false;  // each sender's lines in a colour of its own
  bool date = false;    // the date too, ISO 8601
  bool json = false;    // one JSON object per line instead
  Nanos reply_timeout = DEFAULT_REPLY_TIMEOUT;  // modbus: a request is given up after it
};

class MonitorView {
 public:
  // wall_offset turns a monotonic stamp into wall-clock time (CLOCK_REALTIME - CLOCK_MONOTONIC).
  MonitorView(MonitorStyle style, std::int64_t wall_offset);
  MonitorView(bool hex, std::int64_t wall_offset) : MonitorView(MonitorStyle{hex, Framing{}, false, false}, wall_offset) {}
  // Called with each frame as it completes, before its line is formatted.
  void on_frame(std::function<void(const BusFrame&)> sink) { sink_ = std::move(sink); }

  // Takes a character; lines it completes go to `out`.
  void add(const CharRecord& rec, std::vector<std::string>& out);
  // Names the sender pid/com from now on (a pty station's link).
  void name(std::uint32_t pid, std::uint8_t com, std::string link) { names_[{pid, com}] = std::move(link); }
  // Names a station of ours by its address from now on.
  void identify(const SenderRecord& who);
  // A character already taken turned out to have collided.
  void garble(std::uint32_t id);
  // Flushes the line in progress once the bus has been idle long enough by `now`.
  void tick(Nanos now, std::vector<std::string>& out);
  // When tick() next has something to do.
  std::optional<Nanos> next_tick() const;
  void finish(std::vector<std::string>& out);
  // Totals over `elapsed` of watching.
  std::string statistics(Nanos elapsed) const;
  // Modbus: a line per slave so far, in order of address (none in other modes).
  std::vector<std::string> slave_statistics() const;
  // Who sent `l`, as its line says: "pid 12 COM1", "pty LINK", "tcp ADDR:PORT", "fault".
  std::string sender_text(const BusFrame& l) const;
  // The marks after a line's bytes that the frame alone gives: "  [BAD CRC]  [COLLISION]".
  std::string marks(const BusFrame& l) const;

 private:
  void emit(std::vector<std::string>& out);
  void emit(const std::optional<NoReply>& given_up, std::vector<std::string>& out);
  std::string format(const BusFrame& l, const ModbusReport& m);
  std::string format_json(const BusFrame& l, const ModbusReport& m);
  std::string marks(const BusFrame& l, const ModbusReport& m) const;
  std::string sender_colour(const BusFrame& l);

  MonitorStyle style_;
  std::int64_t wall_offset_;
  Framer framer_;
  std::optional<ModbusExchange> modbus_;
  Nanos now_ = 0;  // the last tick's
  std::vector<BusFrame> done_;
  std::function<void(const BusFrame&)> sink_;
  std::vector<BusFrame> colour_keys_;  // senders in order of appearance
  std::optional<Nanos> last_line_start_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint64_t> bytes_by_frame_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::string> names_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::string> identities_;  // "master", "remote 3"
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t collisions_ = 0;
  std::uint64_t flipped_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t injected_ = 0;
  Nanos busy_ = 0;
  Nanos busy_until_ = 0;
};

}  // namespace rs485::bus

#endif
