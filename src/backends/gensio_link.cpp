// A gensio link's bytes: what the station writes, what the device reads, and when
// the output is out.
#include "backends/gensio_link.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>

#include "backends/tcp_quickack.h"
#include "common/program_name.h"

namespace rs485 {

namespace {

constexpr std::size_t WRITE_CHUNK = 512;
// While the kernel still holds output, look again after about this long.
constexpr Nanos DRAIN_POLL_MIN = 200'000;
constexpr Nanos DRAIN_POLL_MAX = 20'000'000;

}  // namespace

GensioLink::GensioLink(GensioSetting setting, int com, GensioReporter report, GensioLoop& loop)
    : setting_(std::move(setting)),
      name_(com > 0 ? "COM" + std::to_string(com) + " (" + setting_.text + ")" : setting_.text),
      report_(std::move(report)),
      loop_(loop),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!report_) {
    report_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
}

void GensioLink::wait_closed(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return closed_; });
}

void GensioLink::pump_tx() {
  if (state_ == State::finished) {
    tx.clear();
    return;
  }
  // Output waits for a device being opened, and goes nowhere while it is away.
  if (state_ == State::idle || state_ == State::opening) {
    if (!tx.empty()) busy.store(true);
    return;
  }
  int rv = 0;
  bool blocked = false;
  {
    std::lock_guard lock(io_mutex_);
    direct_ = false;
    for (;;) {
      if (!out_.empty()) {
        if (state_ != State::open) {
          out_.clear();
        } else {
          gensiods n = 0;
          rv = gensio_write(io_, &n, out_.data(), out_.size(), nullptr);
          if (rv != 0) break;
          out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
          if (!out_.empty()) {
            gensio_set_write_callback_enable(io_, true);
            blocked = true;
            break;
          }
        }
      }
      const TxItem* item = tx.peek();
      if (item == nullptr) break;
      busy.store(true);
      while (item != nullptr && item->kind == TxItem::Kind::byte && out_.size() < WRITE_CHUNK) {
        out_.push_back(item->byte);
        tx.pop();
        item = tx.peek();
      }
      if (out_.empty() && item != nullptr) {
        TxItem marker = *item;
        tx.pop();
        if (state_ == State::open) handle_marker(marker);
      }
    }
    direct_ = rv == 0 && !blocked && state_ == State::open;
  }
  if (rv != 0) return lost(rv);
  if (!blocked) settle();
}

std::optional<std::size_t> GensioLink::write_now(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(io_mutex_);
  if (!direct_ || !tx.empty()) return std::nullopt;
  gensiods n = 0;
  // A failing write is left to the loop, which meets the same error and reports it.
  if (gensio_write(io_, &n, bytes.data(), bytes.size(), nullptr) != 0) return std::nullopt;
  if (n > 0) busy.store(true);
  return static_cast<std::size_t>(n);
}

bool GensioLink::flush_input_now() {
  std::lock_guard lock(io_mutex_);
  if (!device_open_) return false;
  tcflush(dev_fd_, TCIFLUSH);
  return true;
}

bool GensioLink::still_sending_direct() {
  std::lock_guard lock(io_mutex_);
  if (!direct_ || !tx.empty()) return false;  // the loop settles what it handles
  if (device_queue() > 0) return true;
  busy.store(false);
  return false;
}

int GensioLink::device_queue() const {
  int queued = 0;
  if (dev_fd_ < 0 || ioctl(dev_fd_, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

int GensioLink::on_event(gensio* io, void* data, int event, int err, unsigned char* buf,
                         gensiods* buflen, const char* const*) {
  return static_cast<GensioLink*>(data)->event(io, event, err, buf, buflen);
}

void GensioLink::on_drain_timer(gensio_timer*, void* data) {
  static_cast<GensioLink*>(data)->settle();
}

void GensioLink::report(const std::string& what) { report_(std::string(program_name()) + ": " + name_ + ": " + what); }

void GensioLink::wake_station() { ring_eventfd(wake_.get()); }

int GensioLink::event(gensio* io, int event, int err, unsigned char* buf, gensiods* buflen) {
  switch (event) {
    case GENSIO_EVENT_READ:
      if (err != 0) {
        if (state_ == State::open) lost(err);
        return 0;
      }
      if (state_ == State::open) {
        Nanos now = monotonic_now();
        if (read_limit_ != 0) {
          // What is not taken stays with gensio, which offers it again once reading
          // is back on; the device holds the rest.
          std::size_t held = rx.size();
          gensiods room = held < read_limit_ ? read_limit_ - held : 0;
          if (room < *buflen) {
            *buflen = room;
            reading_held.store(true);
            gensio_set_read_callback_enable(io, false);
          }
        }
        for (gensiods i = 0; i < *buflen; i++) rx.push(RxItem{now, buf[i]});  // unpaced, a full ring overruns
        // Pairs with looking_at_rx(): either the station's look saw these bytes, or
        // this sees that it found nothing and is owed a wake-up.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (station_empty_.load()) wake_station();
        if (tcp_fd_ >= 0) ack_at_once(tcp_fd_);
      }
      return 0;
    case GENSIO_EVENT_WRITE_READY:
      gensio_set_write_callback_enable(io, false);
      pump_tx();
      return 0;
    default:
      return GE_NOTSUP;
  }
}

void GensioLink::resume_reading() {
  if (state_ == State::open && reading_held.exchange(false)) gensio_set_read_callback_enable(io_, true);
}

void GensioLink::handle_marker(const TxItem& m) {
  switch (m.kind) {
    case TxItem::Kind::frame:
      return apply_frame();
    case TxItem::Kind::flush_rx:
      return flush_device(true);
    case TxItem::Kind::flush_tx:
      return flush_device(false);
    case TxItem::Kind::byte:
      return;
  }
}

void GensioLink::flush_device(bool receiver) {
  // gensio's serial device flushes both queues for its transmit flush, losing what
  // has just arrived: a local device is flushed here, one queue at a time.
  if (dev_fd_ >= 0) {
    tcflush(dev_fd_, receiver ? TCIFLUSH : TCOFLUSH);
  } else if (sio_ != nullptr) {
    sergensio_flush(sio_, receiver ? SERGENSIO_FLUSH_RCV_BUFFER : SERGENSIO_FLUSH_XMIT_BUFFER);
  }
}

void GensioLink::settle() {
  if (!out_.empty()) return;
  if (!tx.empty()) return loop_.kick();  // the station wrote meanwhile
  if (int queued = state_ == State::open ? device_queue() : 0; queued > 0) {
    Nanos wait = std::clamp<Nanos>(Nanos(queued) * frame_of(applied_).char_time(),
                                   DRAIN_POLL_MIN, DRAIN_POLL_MAX);
    gensio_time t = to_gensio_time(wait);
    gensio_os_funcs_start_timer(loop_.os(), drain_timer_, &t);
    return;
  }
  if (busy.exchange(false)) wake_station();
  check_finish();
}

}  // namespace rs485
