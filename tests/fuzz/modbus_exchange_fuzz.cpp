// Modbus requests paired with replies over any frames in any timing: each frame
// has one kind, a slave never has more given up than asked, its reply times stay
// in order, and every frame's values decode, as either side, within its bytes.
#include <cstdlib>
#include <vector>

#include "observe/modbus.h"
#include "observe/modbus_exchange.h"
#include "observe/modbus_values.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rs485;
  using namespace rs485::bus;
  rs485::fuzz::Input in(data, size);
  ModbusExchange ex(in.take<std::uint32_t>());
  Nanos at = 0;
  std::uint64_t frames = 0, kinds = 0;
  while (!in.empty()) {
    std::uint8_t op = in.take<std::uint8_t>();
    if (op >= 240) {
      at = saturating_add(at, in.take<std::uint32_t>());
      (void)ex.expire(at);
      continue;
    }
    BusFrame f;
    f.frame.divisor = in.take<std::uint16_t>();
    f.frame.lcr = in.take<std::uint8_t>();
    f.injected = (op & 1) != 0;
    f.held_low = (op & 2) != 0;
    auto n = static_cast<std::size_t>(in.take<std::uint8_t>());
    std::string_view bytes = in.text(n);
    f.bytes.assign(bytes.begin(), bytes.end());
    // Mostly frames that check, so pairing is reached.
    if ((op & 4) != 0 && f.bytes.size() >= MODBUS_CRC_BYTES) {
      std::uint16_t crc = modbus_crc(std::span(f.bytes).first(f.bytes.size() - MODBUS_CRC_BYTES));
      f.bytes[f.bytes.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
      f.bytes[f.bytes.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    }
    // Starts come in order; an end may reach back over a later start (a collision).
    at = saturating_add(at, in.take<std::uint32_t>());
    f.start = at;
    f.end = saturating_add(at, in.take<std::uint32_t>());
    f.longest_pause = in.take<std::uint32_t>();
    std::optional<NoReply> given_up;
    ModbusReport r = ex.take(f, given_up);
    frames++;
    kinds += r.kind == ModbusKind::request || r.kind == ModbusKind::reply || r.kind == ModbusKind::invalid;
    if (r.reply_time && r.kind != ModbusKind::reply) std::abort();
    for (ModbusSide side : {ModbusSide::request, ModbusSide::reply}) {
      ModbusValues v = modbus_values(f.bytes, side, in.take<std::uint16_t>());
      if (v.list.size() > f.bytes.size() * 8) std::abort();  // no more values than its bits
      (void)modbus_values_text(v);
    }
  }
  (void)ex.finish(at);
  if (kinds != frames) std::abort();
  for (const auto& [slave, s] : ex.stats()) {
    if (s.no_replies > s.requests || s.exceptions > s.replies) std::abort();
    const ReplyTimes& t = s.reply_times;
    if (t.count() != s.replies) std::abort();
    if (t.count() > 0 && !(t.min() <= t.quantile(0.5) && t.quantile(0.5) <= t.quantile(0.99) && t.quantile(0.99) <= t.max())) {
      std::abort();
    }
    (void)slave_stats_text(slave, s);
    (void)slave_stats_json(slave, s);
  }
  return 0;
}
