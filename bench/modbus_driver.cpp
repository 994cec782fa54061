// A scripted Modbus RTU master and slave for the monitor's benchmarks: two stations
// on a bus, joined through the bus's own protocol, that stamp every character at its
// exact place on the line. The master reads REGISTERS holding registers from slave
// 1; the slave's reply starts DELAY after the request's last stop bit, and the next
// request GAP after the reply's. Both are t3.5 unless given: all the line Modbus RTU
// allows. On a loaded machine only the master's pauses grow; a reply keeps its delay.
// At the end it prints what it put on the line, one JSON object.
//
// Usage: modbus_driver BUS RATE SECONDS REGISTERS [GAP_NS [DELAY_NS]]
#include <time.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/uart_regs.h"
#include "wire/protocol.h"
#include "observe/framing.h"
#include "observe/modbus.h"
#include "wire/bus_wire.h"

using namespace rs485;
using namespace rs485::bus;

namespace {

constexpr std::uint8_t SLAVE = 1;
constexpr std::uint8_t READ_HOLDING_REGISTERS = 3;
constexpr long MAX_REGISTERS = 125;  // the most one read may ask for
constexpr Nanos LEAD_IN = 100 * MILLISECOND;

bool number(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out > 0;
}

void sleep_until(Nanos t) {
  timespec ts{static_cast<time_t>(t / SECOND), static_cast<long>(t % SECOND)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// What the other station sends is heard and let go, so the hub never finds it full.
void drain(BusWire& wire, const Frame& frame) {
  Nanos now = monotonic_now();
  while (wire.receive(now, frame)) {
  }
}

// Puts `bytes` on the line back to back from `start`, sent when the first start bit is
// due; where the frame's last stop bit ends.
Nanos send(BusWire& wire, std::span<const std::uint8_t> bytes, const Frame& frame, Nanos start) {
  sleep_until(start);
  Nanos t = start;
  for (std::uint8_t b : bytes) {
    wire.transmit(b, frame, t);
    t += frame.char_time();
  }
  wire.flush();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  long rate = 0, seconds = 0, registers = 0, gap = 0, delay = 0;
  if (argc < 5 || argc > 7 || !number(argv[2], rate) || UART_MAX_RATE % rate != 0 ||
      !number(argv[3], seconds) || !number(argv[4], registers) || registers > MAX_REGISTERS ||
      (argc > 5 && !number(argv[5], gap)) || (argc > 6 && !number(argv[6], delay))) {
    std::fprintf(stderr, "usage: modbus_driver BUS RATE SECONDS REGISTERS [GAP_NS [DELAY_NS]]\n"
                         "  RATE divides 115200; REGISTERS 1 to 125\n");
    return 2;
  }
  const Frame frame{static_cast<std::uint32_t>(UART_MAX_RATE / rate), UART_LCR_WLEN8};
  if (argc < 6) gap = modbus_t35(frame);
  if (argc < 7) delay = gap;
  const auto count = static_cast<std::uint8_t>(registers);
  const std::vector<std::uint8_t> request = modbus_with_crc({SLAVE, READ_HOLDING_REGISTERS, 0, 0, 0, count});
  std::vector<std::uint8_t> body{SLAVE, READ_HOLDING_REGISTERS, static_cast<std::uint8_t>(2 * count)};
  for (int i = 0; i < 2 * count; i++) body.push_back(static_cast<std::uint8_t>(i));
  const std::vector<std::uint8_t> reply = modbus_with_crc(std::move(body));

  BusAddress address{argv[1], false};
  BusWire::Options options{.start_hub = false, .gather = true};
  BusWire master(address, 1, options), slave(address, 2, options);
  if (!master.connected() || !slave.connected()) {
    std::fprintf(stderr, "modbus_driver: bus '%s': %s\n", argv[1],
                 (master.connected() ? slave : master).problem().c_str());
    return 1;
  }
  master.announce(frame);
  slave.announce(frame);

  Nanos first = monotonic_now() + LEAD_IN, at = first;
  const Nanos end = first + seconds * SECOND;
  std::uint64_t exchanges = 0, late = 0;
  Nanos busy = 0, late_total = 0;
  while (at < end) {
    Nanos now = monotonic_now();
    if (at < now) {
      late++;
      late_total += now - at;
      at = now;
    }
    Nanos request_end = send(master, request, frame, at);
    Nanos reply_end = send(slave, reply, frame, request_end + static_cast<Nanos>(delay));
    drain(master, frame);
    drain(slave, frame);
    busy += (request.size() + reply.size()) * frame.char_time();
    exchanges++;
    at = reply_end + static_cast<Nanos>(gap);
  }
  // The silence that ends the last reply, and the hub's next hand-over to a monitor:
  // a station gone before it takes its last characters with it.
  sleep_until(at + modbus_t35(frame) + 2 * MONITOR_PERIOD);
  std::printf("{\"rate\":%ld,\"registers\":%ld,\"exchanges\":%" PRIu64 ",\"frames\":%" PRIu64
              ",\"bytes\":%" PRIu64 ",\"delay_ns\":%ld,\"gap_ns\":%ld,\"char_ns\":%" PRId64
              ",\"busy_ns\":%" PRId64 ",\"span_ns\":%" PRId64 ",\"late\":%" PRIu64 ",\"late_ns\":%" PRId64 "}\n",
              rate, registers, exchanges, 2 * exchanges, exchanges * (request.size() + reply.size()), delay, gap,
              static_cast<std::int64_t>(frame.char_time()),
              static_cast<std::int64_t>(busy), static_cast<std::int64_t>(at - first), late,
              static_cast<std::int64_t>(late_total));
  return 0;
}
