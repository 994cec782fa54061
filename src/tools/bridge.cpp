#include "tools/bridge.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

#include "backends/gensio_link.h"
#include "backends/gensio_loop.h"
#include "backends/gensio_setting.h"
#include "common/program_name.h"
#include "model/wait_source.h"
#include "observe/monitor.h"
#include "wire/bus_wire.h"
#include "wire/client.h"
#include "wire/runtime_dir.h"
#include "wire/stop_signals.h"
#include "wire/tcp_listener.h"
#include "wire/tcp_station.h"

namespace rs485 {

namespace {

// The bus's rates are looked at this often.
constexpr Nanos RATE_LOOK = 1'000'000'000;
constexpr int ROSTER_WAIT_MS = 500;
// An echo is waited for this long past its character's end: USB adapters hand
// input over in batches of up to some milliseconds.
constexpr Nanos ECHO_WAIT = 50'000'000;
const Frame DEFAULT_FRAME{bus::DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
// The line takes what the device sends at its own pace, as a transceiver would: the
// bridge stamps at most this far ahead of real time (less at slow rates) and holds
// at most PACED_RX bytes read from the device. The rest wait in the device, whose
// buffers and flow control hold its writer back.
constexpr Nanos AHEAD_CHARS = 16;
constexpr Nanos MAX_AHEAD = SECOND;
constexpr std::size_t PACED_RX = 256;
// Characters lost are said at most this often, with the count since last said.
constexpr Nanos LOSS_REPORT = SECOND;

struct Sent {
  std::uint8_t byte = 0;
  Nanos start = 0;
  Nanos give_up = 0;
};

// The frame most stations on the bus sent their last character at; none when no
// station has sent yet.
std::optional<Frame> most_common_frame(const std::string& bus) {
  auto dir = bus::open_runtime_dir();
  if (!dir) return std::nullopt;
  auto answer = bus::query_roster(bus::bus_paths(*dir, bus).socket, ROSTER_WAIT_MS);
  if (answer.status != bus::QueryStatus::answered) return std::nullopt;
  std::map<std::uint32_t, int> counts;
  for (const auto& e : answer.roster.clients) {
    if (e.divisor != 0 && e.pid != static_cast<std::uint32_t>(getpid())) counts[frame_key(Frame{e.divisor, e.lcr})]++;
  }
  if (counts.empty()) return std::nullopt;
  auto best = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return frame_of(best->first);
}

class Bridge {
 public:
  Bridge(const BridgeOptions& options, GensioSetting setting)
      : options_(options),
        loop_(GensioLoop::get()),
        link_(std::make_shared<GensioLink>(std::move(setting), 0, GensioReporter{}, *loop_)),
        wire_(bus::BusAddress{options.bus, false}, 0, bus::BusWire::Options{.start_hub = true, .read_in_receive = false, .gather = false, .bridge = options.gensio}),
        line_(options.frame.value_or(DEFAULT_FRAME)) {
    link_->pace_reading(PACED_RX);
  }

  int run();

 private:
  void set_frame(const Frame& f);
  // Puts on the bus what the device sent, as far as the line has room by `now`;
  // when it has more waiting, the time the line has room again.
  std::optional<Nanos> from_device(Nanos now);
  void to_device(Nanos now);
  void put_on_bus(std::uint8_t byte, Nanos at);
  void tell_first_open();
  // Says going off the bus and coming back, and the line's characters lost, and
  // tells the hub of those; when next to say more.
  std::optional<Nanos> report_bus(Nanos now);

  BridgeOptions options_;
  std::shared_ptr<GensioLoop> loop_;
  std::shared_ptr<GensioLink> link_;
  bus::BusWire wire_;
  bus::TcpStation line_;  // the real line's bytes, stamped as a TCP peer's are
  std::deque<Sent> echoes_;
  Nanos next_rate_look_ = 0;
  bool said_open_ = false;
  Nanos sending_until_ = 0;  // the end of the last character written to the line
  bool on_bus_ = true;       // as last said
  std::uint64_t lost_said_ = 0;
  Nanos next_loss_report_ = 0;
};

void Bridge::set_frame(const Frame& f) {
  if (frame_key(f) == link_->frame.load() && f == line_.frame()) return;
  line_.set_frame(f);
  link_->frame.store(frame_key(f));
  link_->tx.push(TxItem{TxItem::Kind::frame, 0});
  loop_->kick();
  if (said_open_) std::fprintf(stderr, "%s: bridge: the line now runs at %s\n", program_name(), bus::frame_text(f).c_str());
}

// Reopening after a loss is told by the link itself.
void Bridge::tell_first_open() {
  if (said_open_ || !link_->open.load()) return;
  said_open_ = true;
  std::fprintf(stderr, "%s: bridge: %s open, the line at %s, on bus '%s'\n", program_name(), options_.gensio.c_str(),
               bus::frame_text(line_.frame()).c_str(), options_.bus.c_str());
}

void Bridge::put_on_bus(std::uint8_t byte, Nanos at) {
  bus::CharRecord rec = line_.stamp(byte, at);
  wire_.transmit(rec.byte, rec.frame(), rec.start);
}

std::optional<Nanos> Bridge::from_device(Nanos now) {
  Nanos limit = std::min(AHEAD_CHARS * line_.frame().char_time(), MAX_AHEAD);
  std::optional<Nanos> more;
  while (const RxItem* item = link_->rx.peek()) {
    if (Nanos ahead = line_.ahead(now); ahead > limit) {
      more = now + (ahead - limit);
      break;
    }
    RxItem got = *item;
    link_->rx.pop();
    while (!echoes_.empty() && echoes_.front().give_up < got.arrived) echoes_.pop_front();
    if (!options_.strip_echo || echoes_.empty()) {
      // The line is ours until our last character has left it: an answer that
      // arrives sooner (ser2net, a pty, an adapter that buffers) started after it.
      put_on_bus(got.byte, std::max(got.arrived, sending_until_));
      continue;
    }
    Sent ours = echoes_.front();
    echoes_.pop_front();
    // Another transmitter drove the line while ours was on it: what came back goes
    // on the bus where ours was, and the hub garbles both.
    if (got.byte != ours.byte) put_on_bus(got.byte, ours.start);
  }
  if (link_->reading_held.load() && link_->rx.size() <= PACED_RX / 2) {
    loop_->post([link = link_] { link->resume_reading(); });
  }
  return more;
}

std::optional<Nanos> Bridge::report_bus(Nanos now) {
  if (wire_.connected() != on_bus_) {
    on_bus_ = wire_.connected();
    if (on_bus_) {
      std::fprintf(stderr, "%s: bridge: back on bus '%s'\n", program_name(), options_.bus.c_str());
    } else {
      std::fprintf(stderr, "%s: bridge: %s; what the line carries is lost until the bus is back\n", program_name(),
                   wire_.problem().c_str());
    }
  }
  std::uint64_t lost = wire_.lost();  // the wire tells the hub itself
  if (lost == lost_said_ || !on_bus_) return std::nullopt;
  if (now < next_loss_report_) return next_loss_report_;
  std::fprintf(stderr, "%s: bridge: %llu characters from the line lost on the way to bus '%s'\n", program_name(),
               static_cast<unsigned long long>(lost - lost_said_), options_.bus.c_str());
  lost_said_ = lost;
  next_loss_report_ = now + LOSS_REPORT;
  return std::nullopt;
}

// A character is taken from the bus one character time early: when its start comes.
void Bridge::to_device(Nanos now) {
  Nanos lead = line_.frame().char_time();
  bool wrote = false;
  for (auto due = wire_.next_due(); due && *due <= now + lead; due = wire_.next_due()) {
    auto c = wire_.receive(*due, line_.frame());
    if (!c) break;
    if (options_.listen_only) continue;
    Nanos start = *due - lead;
    link_->tx.push(TxItem{TxItem::Kind::byte, c->byte});
    wrote = true;
    sending_until_ = std::max(sending_until_, start + lead);
    if (options_.strip_echo) echoes_.push_back(Sent{c->byte, start, now + 2 * lead + ECHO_WAIT});
  }
  if (wrote) loop_->kick();
}

int Bridge::run() {
  UniqueFd signals = bus::stop_signals();
  auto link = link_;
  GensioLoop* loop = loop_.get();
  loop_->post([link, loop] {
    loop->add(link);
    link->start();
  });
  set_frame(line_.frame());
  for (;;) {
    Nanos now = monotonic_now();
    if (!options_.frame && now >= next_rate_look_) {
      next_rate_look_ = now + RATE_LOOK;
      if (auto f = most_common_frame(options_.bus)) set_frame(*f);
    }
    tell_first_open();
    wire_.pump();
    std::optional<Nanos> more = from_device(monotonic_now());
    to_device(now);
    more = earliest(more, report_bus(now));
    std::optional<Nanos> wake = earliest(wire_.next_due(), wire_.reconnect_due());
    if (!options_.frame) wake = earliest(wake, next_rate_look_);
    // Woken to the microsecond: a character goes out as its start comes.
    Nanos lead = line_.frame().char_time();
    if (wake) wake = *wake > lead ? *wake - lead : 0;
    wake = earliest(wake, more);
    timespec until{};
    if (wake) {
      now = monotonic_now();
      Nanos left = *wake > now ? *wake - now : 0;
      until.tv_sec = static_cast<time_t>(left / SECOND);
      until.tv_nsec = static_cast<long>(left % SECOND);
    }
    std::array<pollfd, 3> fds{{{signals.get(), POLLIN, 0}, {link_->wake_fd(), POLLIN, 0}, {wire_.fd(), POLLIN, 0}}};
    ::ppoll(fds.data(), wire_.fd() >= 0 ? 3 : 2, wake ? &until : nullptr, nullptr);
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) clear_eventfd(link_->wake_fd());
  }
  // What the bus sent is let out, then the adapter closed (bounded).
  Nanos limit = static_cast<Nanos>(std::chrono::nanoseconds(GENSIO_CLOSE_LIMIT).count());
  loop_->post([link, limit] { link->finish(monotonic_now() + limit); });
  link_->wait_closed(GENSIO_CLOSE_LIMIT);
  loop_->post([link, loop] {
    link->release();
    loop->remove(link.get());
  });
  return 0;
}

}  // namespace

int run_bridge(const BridgeOptions& options) {
  auto setting = parse_gensio_setting(options.gensio);
  if (!setting) {
    std::fprintf(stderr, "%s: %s\n", program_name(), setting.error().c_str());
    return 1;
  }
  Bridge bridge(options, std::move(*setting));
  return bridge.run();
}

}  // namespace rs485
