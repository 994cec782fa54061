#include "backends/gensio_port.h"

#include <algorithm>

#include "backends/gensio_link.h"
#include "backends/gensio_loop.h"
#include "common/uart_regs.h"

namespace rs485 {

namespace {

// finish() waits for the output to drain this long beyond its own character times.
constexpr Nanos FINISH_SLACK = 2'000'000'000;

}  // namespace

GensioWire::GensioWire(std::shared_ptr<GensioLink> link)
    : Wire(true),
      link_(std::move(link)),
      frame_key_(POWER_ON_KEY),
      char_time_(frame_of(POWER_ON_KEY).char_time()) {}

void GensioWire::note_frame(const Frame& f) {
  std::uint32_t key = frame_key(f);
  if (key == frame_key_ || (f.lcr & UART_LCR_DLAB) != 0) return;  // mid-programming
  frame_key_ = key;
  char_time_ = f.char_time();
  link_->frame.store(key);
  push_marker(TxItem{TxItem::Kind::frame, 0});  // when full, the loop still sees `frame`
}

void GensioWire::push_marker(const TxItem& marker) {
  flush();
  link_->tx.push(marker);
  link_->loop().kick();
}

// Once the owner flushes (the Pacer, when its transmission ends in virtual time or
// before it blocks), what the station sent goes to the device in one write: the
// station runs ahead through its transmission, so a line goes whole, well before
// its end would be due on a real line. Without flushes, every character queues for
// the loop thread.
void GensioWire::transmit(std::uint8_t byte, const Frame& f, Nanos) {
  note_frame(f);
  unsent_.push_back(byte);
  if (!gather_) queue_unsent();
}

void GensioWire::flush() {
  if (unsent_.empty()) return;
  if (auto taken = link_->write_now(unsent_)) {
    unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(*taken));
  }
  if (unsent_.empty()) {
    // All in the device: holding() finds out when it has gone.
    sending_direct_ = true;
    next_drain_check_ = 0;
    return;
  }
  queue_unsent();
}

void GensioWire::queue_unsent() {
  for (std::uint8_t b : unsent_) link_->tx.push(TxItem{TxItem::Kind::byte, b});  // a full ring loses the byte
  unsent_.clear();
  link_->loop().kick();
}

std::optional<Nanos> GensioWire::last_due() {
  std::optional<Nanos> due = head_due();
  std::size_t held = link_->rx.size();
  if (!due || held <= 1) return due;
  return *due + (held - 1) * char_time_;
}

std::optional<Nanos> GensioWire::head_due() {
  const RxItem* head = link_->rx.peek();
  if (head == nullptr) return std::nullopt;
  return std::max(head->arrived, last_taken_ + char_time_);
}

std::optional<RxChar> GensioWire::receive(Nanos now, const Frame& f) {
  note_frame(f);
  std::optional<Nanos> due = head_due();
  if (!due || now < *due) return std::nullopt;
  RxChar c{link_->rx.peek()->byte, 0};
  link_->rx.pop();
  // Counted from when it was due, so that the station's wake-up delays do not add
  // up over a line; a station that comes back much later (in real time, not by
  // running ahead) starts over from then.
  Nanos seen = std::min(now, monotonic_now());
  last_taken_ = std::max(*due, seen > char_time_ ? seen - char_time_ : 0);
  return c;
}

std::optional<Nanos> GensioWire::next_due() {
  link_->looking_at_rx();
  return head_due();
}

void GensioWire::fifos_cleared(bool receiver, bool transmitter) {
  if (receiver) {
    // At once where it can: a reset the loop made later would take what came after it.
    if (!link_->flush_input_now()) push_marker(TxItem{TxItem::Kind::flush_rx, 0});
    link_->rx.clear();
  }
  if (transmitter) push_marker(TxItem{TxItem::Kind::flush_tx, 0});
}

bool GensioWire::holding() {
  if (!unsent_.empty() || !link_->tx.empty()) return true;
  if (sending_direct_ && link_->busy.load()) {
    // Asked at most once a character time: a driver polls TEMT in a tight loop.
    Nanos now = monotonic_now();
    if (now < next_drain_check_) return true;
    next_drain_check_ = now + char_time_;
    sending_direct_ = link_->still_sending_direct();
  }
  return link_->busy.load();
}

GensioPort::GensioPort(Clock& clock, GensioSetting setting, int com, Reporter report)
    : loop_(GensioLoop::get()),
      link_(std::make_shared<GensioLink>(std::move(setting), com, std::move(report), *loop_)),
      wire_(link_),
      uart_(clock, wire_) {}

GensioPort::~GensioPort() {
  if (!started_) return;
  if (!finished_) {
    auto link = link_;
    loop_->post([link] { link->finish(monotonic_now()); });
  }
  link_->wait_closed(GENSIO_CLOSE_LIMIT);
  auto link = link_;
  GensioLoop* loop = loop_.get();
  loop_->post([link, loop] {
    link->release();
    loop->remove(link.get());
  });
}

void GensioPort::start() {
  if (started_) return;
  started_ = true;
  auto link = link_;
  GensioLoop* loop = loop_.get();
  loop_->post([link, loop] {
    loop->add(link);
    link->start();
  });
}

bool GensioPort::is_open() const { return link_->open.load(); }

std::size_t GensioPort::input_held() const { return link_->rx.size(); }

std::uint8_t GensioPort::in8(std::uint8_t offset) {
  if (!started_) start();
  return uart_.read(offset);
}

void GensioPort::out8(std::uint8_t offset, std::uint8_t value) {
  if (!started_) start();
  uart_.write(offset, value);
}

void GensioPort::finish() {
  if (!started_ || finished_) return;
  finished_ = true;
  uart_.finish();
  wire_.flush();  // what the UART still held may wait there
  // Room for what is queued to go out at the programmed rate.
  Nanos budget = Nanos(TX_RING) * uart_.frame().char_time();
  Nanos deadline = monotonic_now() + std::min(budget, FINISH_SLACK) + FINISH_SLACK;
  auto link = link_;
  loop_->post([link, deadline] { link->finish(deadline); });
  Nanos now = monotonic_now();
  link_->wait_closed(std::chrono::nanoseconds(deadline > now ? deadline - now : 0) +
                     GENSIO_CLOSE_LIMIT);
}

int GensioPort::fd() { return link_->wake_fd(); }

void GensioPort::on_readable() { clear_eventfd(link_->wake_fd()); }

std::optional<Nanos> GensioPort::next_event() {
  return earliest(wire_.next_due(), uart_.next_tx_event());
}

std::optional<Nanos> GensioPort::transmitting_until() { return uart_.next_tx_event(); }

std::optional<Nanos> GensioPort::next_arrival() { return wire_.next_due(); }

std::optional<Nanos> GensioPort::last_arrival() { return wire_.last_due(); }

bool GensioPort::may_have_news() { return !link_->rx.empty(); }

void GensioPort::flush() {
  wire_.gather();
  wire_.flush();
}

bool gensio_supported() { return true; }

Result<PacedBackend> make_gensio_port(Clock& clock, std::string_view setting, int com) {
  auto parsed = parse_gensio_setting(setting);
  if (!parsed) return fail(parsed.error());
  auto port = std::make_unique<GensioPort>(clock, std::move(*parsed), com);
  WaitSource* source = port.get();
  return PacedBackend{std::move(port), source};
}

}  // namespace rs485
