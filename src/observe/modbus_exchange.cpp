/*
 * Pairs the requests and replies on a bus while holding at most one open request, waiting_. take
 * runs on each frame in order: it checks the timing, then the CRC, and then either closes the open
 * request or goes on to a new one. expire and finish give up a request that no frame has closed.
 * The per-slave counters in stats_ are updated along the way.
 */
#include "observe/modbus_exchange.h"

#include <algorithm>

#include "observe/modbus.h"

namespace rs485::bus {

namespace {

constexpr std::uint8_t READ_COILS = 1, READ_INPUTS = 2;
constexpr std::size_t COUNT_AT = 4;  // a read request's count, after address, function and start

}  // namespace

NoReply ModbusExchange::give_up(Nanos at, bool next_request) {
  Waiting& w = *waiting_;
  // The request stays in waiting_ with this flag, so that a reply coming later still finds it and
  // is reported as late; the flag also keeps it from being given up twice.
  w.given_up = true;
  stats_[w.slave].no_replies++;
  return NoReply{w.slave, at, at > w.end ? at - w.end : 0, next_request};
}

ModbusReport ModbusExchange::reply(const BusFrame& f, ModbusReport r, SlaveStats& s) {
  r.kind = ModbusKind::reply;
  r.reply_time = f.start > waiting_->end ? f.start - waiting_->end : 0;
  r.late = waiting_->given_up;
  s.replies++;
  if ((f.bytes[1] & MODBUS_EXCEPTION_BIT) != 0) s.exceptions++;
  s.reply_times.add(*r.reply_time);
  waiting_.reset();
  return r;
}

ModbusReport ModbusExchange::take(const BusFrame& f, std::optional<NoReply>& given_up) {
  ModbusReport r;
  std::optional<Nanos> quiet = line_quiet_from_;
  // Moved on before any return, so injected and held-low frames also count as the line being busy.
  line_quiet_from_ = std::max(line_quiet_from_.value_or(0), f.end);
  if (f.injected || f.held_low || f.bytes.empty()) return r;  // not a station's
  std::uint8_t slave = f.bytes[0];
  SlaveStats& s = stats_[slave];
  if (f.longest_pause > modbus_t15(f.frame)) {
    r.pause_chars = static_cast<double>(f.longest_pause) / static_cast<double>(f.frame.char_time());
  }
  if (quiet && f.start >= *quiet && f.start - *quiet < modbus_t35(f.frame)) r.silence = f.start - *quiet;
  if (r.pause_chars || r.silence) s.breaches++;
  if (!modbus_crc_good(f.bytes)) {
    s.bad_crc++;
    return r;
  }
  std::uint8_t fn = f.bytes[1];
  if (waiting_ && waiting_->slave == slave && (fn & ~MODBUS_EXCEPTION_BIT) == waiting_->function) {
    // A repeated read with payload 00 00 00 01 fails as a reply, whose first byte must count the
    // rest, but fits a request. Functions 5 and 6 look the same both ways, so there a repeat
    // counts as the reply.
    r.values = modbus_values(f.bytes, ModbusSide::reply, waiting_->bits_asked);
    // Shaped as a request and not as a reply: the master asking again.
    bool asks_again = r.values.malformed && !modbus_values(f.bytes, ModbusSide::request).malformed;
    if (!asks_again) return reply(f, std::move(r), s);
  }
  if (waiting_ && !waiting_->given_up) given_up = give_up(f.start, true);
  r.kind = ModbusKind::request;
  r.values = modbus_values(f.bytes, ModbusSide::request);
  s.requests++;
  waiting_.reset();
  // A broadcast has no reply; an exception code as a request (the rule says so) gets none either.
  if (slave == MODBUS_BROADCAST || (fn & MODBUS_EXCEPTION_BIT) != 0) return r;
  Waiting w{slave, fn, f.end, 0, false};
  if ((fn == READ_COILS || fn == READ_INPUTS) && f.bytes.size() > COUNT_AT + 1) {
    w.bits_asked = static_cast<std::uint16_t>(f.bytes[COUNT_AT] << 8 | f.bytes[COUNT_AT + 1]);
  }
  waiting_ = w;
  return r;
}

std::optional<Nanos> ModbusExchange::deadline() const {
  if (!waiting_ || waiting_->given_up) return std::nullopt;
  return saturating_add(waiting_->end, timeout_);
}

std::optional<NoReply> ModbusExchange::expire(Nanos settled) {
  auto d = deadline();
  if (!d || *d > settled) return std::nullopt;
  return give_up(*d, false);
}

std::optional<NoReply> ModbusExchange::finish(Nanos now) {
  auto d = deadline();
  if (!d) return std::nullopt;
  // Held between the request's end and its deadline, so the wait reported is neither negative nor
  // longer than the time out.
  return give_up(std::min(*d, std::max(now, waiting_->end)), false);
}

}  // namespace rs485::bus
