#include "backends/gensio_link.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "backends/gensio_error.h"
#include "backends/tcp_quickack.h"
#include "common/program_name.h"

namespace rs485 {

namespace {

constexpr std::size_t WRITE_CHUNK = 512;
// While the kernel still holds output, look again after about this long.
constexpr Nanos DRAIN_POLL_MIN = 200'000;
constexpr Nanos DRAIN_POLL_MAX = 20'000'000;

}  // namespace

GensioLink::GensioLink(GensioSetting setting, int com, GensioPort::Reporter report, GensioLoop& loop)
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

void GensioLink::start() {
  retry_timer_ = gensio_os_funcs_alloc_timer(loop_.os(), &GensioLink::on_retry_timer, this);
  drain_timer_ = gensio_os_funcs_alloc_timer(loop_.os(), &GensioLink::on_drain_timer, this);
  finish_timer_ = gensio_os_funcs_alloc_timer(loop_.os(), &GensioLink::on_finish_timer, this);
  if (retry_timer_ == nullptr || drain_timer_ == nullptr || finish_timer_ == nullptr) {
    report("out of memory for gensio timers");
    state_ = State::finished;
    return;
  }
  open_device();
}

void GensioLink::finish(Nanos deadline) {
  finishing_ = true;
  finish_deadline_ = deadline;
  if (Nanos now = monotonic_now(); deadline > now) {
    gensio_time t = to_gensio_time(deadline - now);
    gensio_os_funcs_start_timer(loop_.os(), finish_timer_, &t);
  }
  // The station's own last writes may still be in the device: settle() waits for them.
  if (state_ == State::open) return settle();
  check_finish();
}

void GensioLink::release() {
  for (gensio_timer* t : {retry_timer_, drain_timer_, finish_timer_}) {
    if (t == nullptr) continue;
    gensio_os_funcs_stop_timer(loop_.os(), t);
    gensio_os_funcs_free_timer(loop_.os(), t);
  }
  retry_timer_ = drain_timer_ = finish_timer_ = nullptr;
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

void GensioLink::on_open_done(gensio*, int err, void* data) {
  static_cast<GensioLink*>(data)->opened(err);
}

void GensioLink::on_close_done(gensio*, void* data) { static_cast<GensioLink*>(data)->closed(); }

void GensioLink::on_retry_timer(gensio_timer*, void* data) {
  auto* link = static_cast<GensioLink*>(data);
  if (link->state_ == State::waiting && !link->finishing_) link->open_device();
}

void GensioLink::on_drain_timer(gensio_timer*, void* data) {
  static_cast<GensioLink*>(data)->settle();
}

void GensioLink::on_finish_timer(gensio_timer*, void* data) {
  static_cast<GensioLink*>(data)->check_finish();
}

void GensioLink::on_setting_done(sergensio*, int err, unsigned int, void* data) {
  static_cast<GensioLink*>(data)->setting_done(err, std::nullopt);
}

void GensioLink::on_baud_done(sergensio*, int err, unsigned int value, void* data) {
  static_cast<GensioLink*>(data)->setting_done(err, value);
}

void GensioLink::report(const std::string& what) { report_(std::string(program_name()) + ": " + name_ + ": " + what); }

void GensioLink::wake_station() { ring_eventfd(wake_.get()); }

void GensioLink::open_device() {
  std::string log;
  int rv = 0;
  {
    GensioLogCapture capture(log);
    rv = str_to_gensio(setting_.gensio.c_str(), loop_.os(), &GensioLink::on_event, this, &io_);
    if (rv == 0) {
      rv = gensio_open(io_, &GensioLink::on_open_done, this);
      if (rv != 0) gensio_free(io_);
    }
  }
  if (rv != 0) {
    io_ = nullptr;
    return failed(rv, log);
  }
  state_ = State::opening;
}

void GensioLink::opened(int err) {
  if (err != 0) {
    gensio_free(io_);
    io_ = nullptr;
    return failed(err, {});
  }
  state_ = State::open;
  sio_ = gensio_to_sergensio(io_);
  // On except while paced reading holds: RFC 2217 replies are read with the data.
  reading_held.store(false);
  gensio_set_read_callback_enable(io_, true);
  if (setting_.serial_device) {
    std::array<char, 32> id{};
    gensiods len = id.size();
    if (gensio_control(io_, 0, GENSIO_CONTROL_GET, GENSIO_CONTROL_REMOTE_ID, id.data(), &len) == 0) {
      dev_fd_ = std::atoi(id.data());
      std::lock_guard lock(io_mutex_);
      device_open_ = true;
    }
    apply_rs485();
  } else {
    find_socket();
  }
  if (!problem_.empty()) {
    bool resend = sio_ != nullptr && frame.load() != POWER_ON_KEY;
    report(resend ? "open again; line settings sent again" : "open again");
    problem_.clear();
  }
  applied_ = POWER_ON_KEY;
  settings_in_flight_ = 0;
  apply_frame();
  // The driver's FIFO resets from before the open are done before the port shows
  // open: a byte that arrives once it does is the line's, and is kept.
  pump_tx();
  if (state_ == State::open) open.store(true);
  wake_station();
}

// The TCP socket at the bottom of the stack (under telnet too), when there is one.
// gensio has no control for the descriptor of a tcp gensio, but names its local port.
void GensioLink::find_socket() {
  std::array<char, 32> port{'0'};
  gensiods len = port.size() - 1;
  int rv = gensio_control(io_, GENSIO_CONTROL_DEPTH_FIRST, GENSIO_CONTROL_GET, GENSIO_CONTROL_LPORT, port.data(),
                          &len);
  tcp_fd_ = rv == 0 ? stream_socket_on_port(std::atoi(port.data())) : -1;
}

void GensioLink::failed(int err, const std::string& log) {
  std::string why = describe_gensio_error(err, log, setting_.serial_device);
  if (why != problem_) report(why);
  problem_ = why;
  wait_to_retry();
}

void GensioLink::wait_to_retry() {
  state_ = State::waiting;
  if (finishing_) return check_finish();
  gensio_time t = to_gensio_time(GensioPort::RETRY_INTERVAL);
  gensio_os_funcs_start_timer(loop_.os(), retry_timer_, &t);
}

void GensioLink::lost(int err) {
  problem_ = "lost: " + describe_gensio_error(err, {}, setting_.serial_device);
  report(problem_ + "; the line is silent until it is back");
  begin_close(false);
}

void GensioLink::begin_close(bool restore) {
  {
    std::lock_guard lock(io_mutex_);
    direct_ = false;
    device_open_ = false;
  }
  state_ = State::closing;
  open.store(false);
  out_.clear();
  gensio_os_funcs_stop_timer(loop_.os(), drain_timer_);
  // A device that was lost took its mode with it.
  if (restore) {
    rs485_.restore(dev_fd_);
  } else {
    rs485_.forget();
  }
  if (gensio_close(io_, &GensioLink::on_close_done, this) != 0) closed();
}

void GensioLink::closed() {
  gensio_free(io_);
  io_ = nullptr;
  sio_ = nullptr;
  dev_fd_ = -1;
  tcp_fd_ = -1;
  settings_in_flight_ = 0;
  if (busy.exchange(false)) wake_station();
  wake_station();
  if (finishing_) {
    state_ = State::finished;
    return check_finish();
  }
  wait_to_retry();
}

void GensioLink::check_finish() {
  if (!finishing_) return;
  bool late = monotonic_now() >= finish_deadline_;
  switch (state_) {
    case State::open:
      if (late || (!busy.load() && out_.empty() && tx.empty())) begin_close(true);
      return;
    case State::opening:
    case State::closing:
      return;  // gensio calls back when done
    case State::idle:
    case State::waiting:
      gensio_os_funcs_stop_timer(loop_.os(), retry_timer_);
      state_ = State::finished;
      [[fallthrough]];
    case State::finished: {
      gensio_os_funcs_stop_timer(loop_.os(), drain_timer_);
      gensio_os_funcs_stop_timer(loop_.os(), finish_timer_);
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
      return;
    }
  }
}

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

void GensioLink::apply_frame() {
  if (sio_ == nullptr || settings_in_flight_ > 0) return;
  std::uint32_t key = frame.load();
  if (key == applied_) return;
  Frame want = frame_of(key);
  Frame had = frame_of(applied_);
  applied_ = key;
  requested_ = want;
  unsigned parity = SERGENSIO_PARITY_NONE;
  if (want.parity()) {
    bool even = (want.lcr & UART_LCR_EPAR) != 0;
    if ((want.lcr & UART_LCR_SPAR) != 0) {
      parity = even ? SERGENSIO_PARITY_SPACE : SERGENSIO_PARITY_MARK;
    } else {
      parity = even ? SERGENSIO_PARITY_EVEN : SERGENSIO_PARITY_ODD;
    }
  }
  unsigned stop = (want.lcr & UART_LCR_STOP) != 0 ? 2 : 1;
  request(sergensio_baud(sio_, want.rate(), &GensioLink::on_baud_done, this));
  request(sergensio_datasize(sio_, static_cast<unsigned>(want.data_bits()),
                             &GensioLink::on_setting_done, this));
  request(sergensio_parity(sio_, parity, &GensioLink::on_setting_done, this));
  request(sergensio_stopbits(sio_, stop, &GensioLink::on_setting_done, this));
  bool brk = (want.lcr & UART_LCR_SBC) != 0;
  if (brk != ((had.lcr & UART_LCR_SBC) != 0)) {
    request(sergensio_sbreak(sio_, brk ? SERGENSIO_BREAK_ON : SERGENSIO_BREAK_OFF,
                             &GensioLink::on_setting_done, this));
  }
}

void GensioLink::request(int rv) {
  if (rv == 0) {
    settings_in_flight_++;
  } else {
    report_setting_problem(std::string("cannot send line settings: ") + gensio_err_to_str(rv));
  }
}

void GensioLink::setting_done(int err, std::optional<unsigned> rate) {
  if (settings_in_flight_ == 0 || state_ != State::open) return;  // a reply for a closed connection
  settings_in_flight_--;
  if (err != 0) {
    report_setting_problem(std::to_string(requested_.rate()) + " bit/s, " +
                           std::to_string(requested_.data_bits()) + " data bits: " +
                           gensio_err_to_str(err));
  } else if (rate && *rate != requested_.rate()) {
    report_setting_problem("asked for " + std::to_string(requested_.rate()) + " bit/s, it took " +
                           std::to_string(*rate));
  }
  if (settings_in_flight_ == 0) apply_frame();
}

void GensioLink::report_setting_problem(const std::string& what) {
  std::string text = "the device refuses line settings: " + what;
  if (text == setting_problem_) return;
  setting_problem_ = text;
  report(text);
}

void GensioLink::apply_rs485() {
  if (!setting_.rs485 || dev_fd_ < 0) return;
  report_rs485(rs485_.apply(dev_fd_, *setting_.rs485));
}

void GensioLink::report_rs485(const std::string& text) {
  if (text == shown_rs485_) return;
  shown_rs485_ = text;
  report(text);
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
