#include "backends/gensio_port.h"

#include <gensio/gensio.h>
#include <gensio/gensio_os_funcs.h>
#include <gensio/sergensio.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/uart_regs.h"
#include "common/unique_fd.h"

namespace rs485 {

namespace {

constexpr std::size_t RX_RING = 4096;
constexpr std::size_t TX_RING = 4096;
constexpr std::size_t WRITE_CHUNK = 512;
// While the kernel still holds output, look again after about this long.
constexpr Nanos DRAIN_POLL_MIN = 200'000;
constexpr Nanos DRAIN_POLL_MAX = 20'000'000;
// finish() waits for the output to drain this long beyond its own character times.
constexpr Nanos FINISH_SLACK = 2'000'000'000;
// How long a port's destructor or the loop's end waits for gensio to close.
constexpr auto CLOSE_LIMIT = std::chrono::seconds(5);
// How long the loop sleeps between looks when nothing wakes it (a backstop only).
constexpr Nanos LOOP_BACKSTOP = 100'000'000;

constexpr std::uint8_t LCR_FORMAT = 0x7F;  // everything but DLAB

// Both sides agree on the frame as one word: divisor and LCR's format bits.
std::uint32_t frame_key(const Frame& f) { return f.divisor << 8 | (f.lcr & LCR_FORMAT); }
Frame frame_of(std::uint32_t key) {
  return Frame{key >> 8, static_cast<std::uint8_t>(key & LCR_FORMAT)};
}
// What the UART holds before anything programs it; a device keeps its opening
// settings until the driver moves away from this.
const std::uint32_t POWER_ON_KEY = frame_key(Frame{Uart16550::POWER_ON_DIVISOR, 0});

gensio_time to_gensio_time(Nanos n) {
  return gensio_time{static_cast<std::int64_t>(n / 1'000'000'000u),
                     static_cast<std::int32_t>(n % 1'000'000'000u)};
}

// One set of gensio OS functions for the whole process, kept to the end: gensio
// keeps global state tied to the first one, and a second allocation after freeing
// the first crashes inside gensio.
gensio_os_funcs* process_os_funcs() {
  static gensio_os_funcs* os = [] {
    gensio_os_funcs* o = nullptr;
    return gensio_default_os_hnd(0, &o) == 0 ? o : nullptr;
  }();
  return os;
}

// A single-producer single-consumer ring; N is a power of two.
template <typename T, std::size_t N>
class SpscRing {
  static_assert((N & (N - 1)) == 0);

 public:
  bool push(const T& v) {
    std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == N) return false;
    items_[t & (N - 1)] = v;
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  const T* peek() const {
    std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    return &items_[h & (N - 1)];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // Consumer side: drops everything there is.
  void clear() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }
  bool empty() const { return size() == 0; }
  std::size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

 private:
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::array<T, N> items_{};
};

struct RxItem {
  Nanos arrived = 0;
  std::uint8_t byte = 0;
};

struct TxItem {
  enum class Kind : std::uint8_t { byte, frame, flush_rx, flush_tx };
  Kind kind = Kind::byte;
  std::uint8_t byte = 0;
};

void signal_fd(int fd) {
  std::uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes the reader
}

void drain_fd(int fd) {
  std::uint64_t count = 0;
  ssize_t n = ::read(fd, &count, sizeof count);
  (void)n;  // nothing pending is fine too
}

// gensio logs the detail its error codes lack (who holds a lock); the loop thread
// collects it around the calls that open a device.
std::string* log_sink = nullptr;

void capture_log(gensio_os_funcs*, gensio_log_levels, const char* format, va_list args) {
  if (log_sink == nullptr) return;
  std::array<char, 256> line{};
  std::vsnprintf(line.data(), line.size(), format, args);
  if (!log_sink->empty()) *log_sink += "; ";
  *log_sink += line.data();
}

std::string describe_error(int err, const std::string& log, bool serial) {
  switch (err) {
    case GE_NOTFOUND:
      return serial ? "no such device" : "not found";
    case GE_INUSE: {
      constexpr std::string_view by_pid = "in use by pid ";
      auto at = log.find(by_pid);
      if (at != std::string::npos) {
        std::string pid = log.substr(at + by_pid.size());
        pid = pid.substr(0, pid.find_first_not_of("0123456789"));
        std::string who;
        std::getline(std::ifstream("/proc/" + pid + "/comm"), who);
        return "busy: process " + pid + (who.empty() ? "" : " (" + who + ")") + " holds its UUCP lock";
      }
      return "busy: another program holds its UUCP lock";
    }
    case GE_PERM:
      if (!serial) return "permission denied";
      return "permission denied (add the user to the 'dialout' group: "
             "sudo usermod -aG dialout $USER, then log in again)";
    case GE_CONNREFUSE:
      return "connection refused";
    case GE_HOSTDOWN:
      return "host unreachable";
    case GE_TIMEDOUT:
      return "timed out";
    case GE_REMCLOSE:
      return serial ? "the device hung up (unplugged?)" : "the far end closed the connection";
    case GE_IOERR:
      return serial ? "I/O error (unplugged?)" : "I/O error";
    case GE_NAME_ERROR:
    case GE_UNKNOWN_NAME_ERROR:
    case GE_NAME_SERVER_FAILURE:
    case GE_NAME_INVALID:
    case GE_NAME_NET_NOT_UP:
      return std::string("gensio cannot resolve it: ") + gensio_err_to_str(err);
    default: {
      std::string text = gensio_err_to_str(err);
      if (!log.empty()) text += " (" + log + ")";
      return text;
    }
  }
}

std::string describe_rs485(const serial_rs485& r) {
  if ((r.flags & SER_RS485_ENABLED) == 0) return "RS-485 mode off";
  auto level = [](bool high) { return high ? "high" : "low"; };
  std::string text = "RS-485 mode on: RTS ";
  text += level((r.flags & SER_RS485_RTS_ON_SEND) != 0);
  text += " while sending, ";
  text += level((r.flags & SER_RS485_RTS_AFTER_SEND) != 0);
  text += " after; delays " + std::to_string(r.delay_rts_before_send) + " ms before, " +
          std::to_string(r.delay_rts_after_send) + " ms after; receiver ";
  text += (r.flags & SER_RS485_RX_DURING_TX) != 0 ? "on" : "off";
  text += " while sending";
  if ((r.flags & SER_RS485_TERMINATE_BUS) != 0) text += "; bus terminated";
  return text;
}

std::vector<std::string> split_top_level(std::string_view s) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); i++) s += (i ? "," : "") + parts[i];
  return s;
}

std::string_view type_name(std::string_view component) {
  return component.substr(0, component.find('('));
}

// gensio filters that stack on another gensio; the first other name is the terminal one.
bool is_filter(std::string_view name) {
  static constexpr std::array<std::string_view, 11> filters = {
      "telnet", "ssl", "certauth", "mux", "trace", "ratelimit",
      "msgdelim", "relpkt", "xlt", "keepopen", "perf"};
  return std::find(filters.begin(), filters.end(), name) != filters.end();
}

std::optional<std::uint32_t> parse_ms(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<Rs485Mode> parse_rs485(std::string_view value) {
  Rs485Mode m;
  if (value == "off") return m;
  std::vector<std::string_view> fields;
  while (true) {
    auto colon = value.find(':');
    fields.push_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  if (fields.size() < 2) return std::nullopt;
  auto before = parse_ms(fields[0]);
  auto after = parse_ms(fields[1]);
  if (!before || !after) return std::nullopt;
  m.enabled = true;
  m.delay_before_ms = *before;
  m.delay_after_ms = *after;
  for (std::size_t i = 2; i < fields.size(); i++) {
    if (fields[i] == "rts_on_send") {
      m.rts_on_send = true;
    } else if (fields[i] == "rts_after_send") {
      m.rts_after_send = true;
    } else if (fields[i] == "rx_during_tx") {
      m.rx_during_tx = true;
    } else if (fields[i] == "terminate_bus") {
      m.terminate_bus = true;
    } else {
      return std::nullopt;
    }
  }
  return m;
}

}  // namespace

bool is_gensio_setting(std::string_view value) { return value.find(',') != std::string_view::npos; }

std::optional<GensioSetting> parse_gensio_setting(std::string_view value, std::string& error) {
  if (!is_gensio_setting(value)) {
    error = "a gensio string has at least one comma, as in serialdev,/dev/ttyUSB0";
    return std::nullopt;
  }
  GensioSetting s;
  s.text = std::string(value);
  std::vector<std::string> parts = split_top_level(value);
  for (std::size_t i = 0; i < parts.size(); i++) {
    std::string_view name = type_name(parts[i]);
    if (name == "tcp") {
      std::string& c = parts[i];
      if (c == "tcp") {
        c = "tcp(nodelay)";
      } else if (c.find("nodelay") == std::string::npos && c.back() == ')') {
        c.insert(c.size() - 1, c == "tcp()" ? "nodelay" : ",nodelay");
      }
      break;
    }
    if (name == "serialdev") {
      s.serial_device = true;
      if (i + 1 >= parts.size() || parts[i + 1].empty()) {
        error = "serialdev needs a device, as in serialdev,/dev/ttyUSB0";
        return std::nullopt;
      }
      constexpr std::string_view rs485_key = "rs485=";
      for (std::size_t k = i + 2; k < parts.size(); k++) {
        if (parts[k].rfind(rs485_key, 0) != 0) continue;
        s.rs485 = parse_rs485(std::string_view(parts[k]).substr(rs485_key.size()));
        if (!s.rs485) {
          error = "'" + parts[k] +
                  "': expected rs485=off or rs485=BEFORE_MS:AFTER_MS[:rts_on_send]"
                  "[:rts_after_send][:rx_during_tx][:terminate_bus]";
          return std::nullopt;
        }
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      if (parts.size() == i + 2) parts.push_back("9600n81");
      break;
    }
    if (!is_filter(name)) break;
  }
  s.gensio = join(parts);
  return s;
}

// The event loop: one thread running gensio for every gensio port of the process.
class GensioLoop {
 public:
  static std::shared_ptr<GensioLoop> get();
  GensioLoop();
  ~GensioLoop();
  GensioLoop(const GensioLoop&) = delete;
  GensioLoop& operator=(const GensioLoop&) = delete;

  // Any thread: runs `task` on the loop thread, starting the thread if need be.
  void post(std::function<void()> task);
  // Any thread: the loop looks at every port's transmit ring.
  void kick() {
    if (!kick_pending_.exchange(true)) signal_fd(kick_fd_.get());
  }

  // Loop thread only.
  gensio_os_funcs* os() const { return os_; }
  void add(std::shared_ptr<GensioLink> link) { links_.push_back(std::move(link)); }
  void remove(GensioLink* link);
  void wake_loop() {
    if (waiter_ != nullptr) gensio_os_funcs_wake(os_, waiter_);
  }

 private:
  void run();
  static void on_kick(gensio_iod*, void* data) { static_cast<GensioLoop*>(data)->handle_kick(); }
  static void on_kick_cleared(gensio_iod*, void* data) {
    static_cast<GensioLoop*>(data)->kick_cleared_ = true;
  }
  void handle_kick();

  UniqueFd kick_fd_;
  std::atomic<bool> kick_pending_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  bool stopping_ = false;  // under mutex_
  std::once_flag started_;
  std::thread thread_;

  // Loop thread only.
  gensio_os_funcs* os_ = nullptr;
  gensio_waiter* waiter_ = nullptr;
  gensio_iod* kick_iod_ = nullptr;
  bool kick_cleared_ = false;
  std::vector<std::shared_ptr<GensioLink>> links_;
};

// One port's connection: the rings and flags both threads use, and the gensio state
// only the loop thread touches.
class GensioLink {
 public:
  GensioLink(GensioSetting setting, int com, GensioPort::Reporter report, GensioLoop& loop)
      : setting_(std::move(setting)),
        name_("COM" + std::to_string(com) + " (" + setting_.text + ")"),
        report_(std::move(report)),
        loop_(loop),
        wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!report_) {
      report_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    }
  }

  // Shared by both threads.
  SpscRing<RxItem, RX_RING> rx;  // loop -> station
  SpscRing<TxItem, TX_RING> tx;  // station -> loop
  std::atomic<std::uint32_t> frame{POWER_ON_KEY};  // the frame the driver programmed last
  std::atomic<bool> busy{false};  // the loop holds output that is not on the line yet
  std::atomic<bool> open{false};

  int wake_fd() const { return wake_.get(); }
  GensioLoop& loop() { return loop_; }

  // Station thread: waits until the loop has closed the device (bounded).
  void wait_closed(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return closed_; });
  }

  // Loop thread only, from here on.
  void start() {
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

  // Ends the link: output drains until `deadline`, then the device is closed for good.
  void finish(Nanos deadline) {
    finishing_ = true;
    finish_deadline_ = deadline;
    if (Nanos now = monotonic_now(); deadline > now) {
      gensio_time t = to_gensio_time(deadline - now);
      gensio_os_funcs_start_timer(loop_.os(), finish_timer_, &t);
    }
    check_finish();
  }

  // After finish() completed: the timers go; the loop forgets the link.
  void release() {
    for (gensio_timer* t : {retry_timer_, drain_timer_, finish_timer_}) {
      if (t == nullptr) continue;
      gensio_os_funcs_stop_timer(loop_.os(), t);
      gensio_os_funcs_free_timer(loop_.os(), t);
    }
    retry_timer_ = drain_timer_ = finish_timer_ = nullptr;
  }

  bool finished() const { return state_ == State::finished; }

  void pump_tx() {
    if (state_ == State::finished) {
      tx.clear();
      return;
    }
    // Output waits for a device being opened, and goes nowhere while it is away.
    if (state_ == State::idle || state_ == State::opening) {
      if (!tx.empty()) busy.store(true);
      return;
    }
    for (;;) {
      if (!out_.empty()) {
        if (state_ != State::open) {
          out_.clear();
        } else {
          gensiods n = 0;
          int rv = gensio_write(io_, &n, out_.data(), out_.size(), nullptr);
          if (rv != 0) return lost(rv);
          out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
          if (!out_.empty()) {
            gensio_set_write_callback_enable(io_, true);
            return;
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
    settle();
  }

 private:
  enum class State { idle, opening, open, closing, waiting, finished };

  static int on_event(gensio* io, void* data, int event, int err, unsigned char* buf,
                      gensiods* buflen, const char* const*) {
    return static_cast<GensioLink*>(data)->event(io, event, err, buf, buflen);
  }
  static void on_open_done(gensio*, int err, void* data) {
    static_cast<GensioLink*>(data)->opened(err);
  }
  static void on_close_done(gensio*, void* data) { static_cast<GensioLink*>(data)->closed(); }
  static void on_retry_timer(gensio_timer*, void* data) {
    auto* link = static_cast<GensioLink*>(data);
    if (link->state_ == State::waiting && !link->finishing_) link->open_device();
  }
  static void on_drain_timer(gensio_timer*, void* data) { static_cast<GensioLink*>(data)->settle(); }
  static void on_finish_timer(gensio_timer*, void* data) {
    static_cast<GensioLink*>(data)->check_finish();
  }
  static void on_setting_done(sergensio*, int err, unsigned int, void* data) {
    static_cast<GensioLink*>(data)->setting_done(err, std::nullopt);
  }
  static void on_baud_done(sergensio*, int err, unsigned int value, void* data) {
    static_cast<GensioLink*>(data)->setting_done(err, value);
  }

  void report(const std::string& what) { report_("rs485test: " + name_ + ": " + what); }
  void wake_station() { signal_fd(wake_.get()); }

  void open_device() {
    std::string log;
    log_sink = &log;
    int rv = str_to_gensio(setting_.gensio.c_str(), loop_.os(), &GensioLink::on_event, this, &io_);
    if (rv == 0) {
      rv = gensio_open(io_, &GensioLink::on_open_done, this);
      if (rv != 0) gensio_free(io_);
    }
    log_sink = nullptr;
    if (rv != 0) {
      io_ = nullptr;
      return failed(rv, log);
    }
    state_ = State::opening;
  }

  void opened(int err) {
    if (err != 0) {
      gensio_free(io_);
      io_ = nullptr;
      return failed(err, {});
    }
    state_ = State::open;
    sio_ = gensio_to_sergensio(io_);
    // Always on: RFC 2217 replies are read with the data.
    gensio_set_read_callback_enable(io_, true);
    if (setting_.serial_device) {
      std::array<char, 32> id{};
      gensiods len = id.size();
      if (gensio_control(io_, 0, GENSIO_CONTROL_GET, GENSIO_CONTROL_REMOTE_ID, id.data(), &len) == 0) {
        dev_fd_ = std::atoi(id.data());
      }
      apply_rs485();
    }
    if (!problem_.empty()) {
      bool resend = sio_ != nullptr && frame.load() != POWER_ON_KEY;
      report(resend ? "open again; line settings sent again" : "open again");
      problem_.clear();
    }
    applied_ = POWER_ON_KEY;
    settings_in_flight_ = 0;
    open.store(true);
    apply_frame();
    pump_tx();
    wake_station();
  }

  void failed(int err, const std::string& log) {
    std::string why = describe_error(err, log, setting_.serial_device);
    if (why != problem_) report(why);
    problem_ = why;
    wait_to_retry();
  }

  void wait_to_retry() {
    state_ = State::waiting;
    if (finishing_) return check_finish();
    gensio_time t = to_gensio_time(GensioPort::RETRY_INTERVAL);
    gensio_os_funcs_start_timer(loop_.os(), retry_timer_, &t);
  }

  void lost(int err) {
    problem_ = "lost: " + describe_error(err, {}, setting_.serial_device);
    report(problem_ + "; the line is silent until it is back");
    begin_close(false);
  }

  void begin_close(bool restore) {
    state_ = State::closing;
    open.store(false);
    out_.clear();
    gensio_os_funcs_stop_timer(loop_.os(), drain_timer_);
    if (restore && saved_rs485_ && dev_fd_ >= 0) ioctl(dev_fd_, TIOCSRS485, &*saved_rs485_);
    saved_rs485_.reset();
    if (gensio_close(io_, &GensioLink::on_close_done, this) != 0) closed();
  }

  void closed() {
    gensio_free(io_);
    io_ = nullptr;
    sio_ = nullptr;
    dev_fd_ = -1;
    settings_in_flight_ = 0;
    if (busy.exchange(false)) wake_station();
    wake_station();
    if (finishing_) {
      state_ = State::finished;
      return check_finish();
    }
    wait_to_retry();
  }

  void check_finish() {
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

  int event(gensio* io, int event, int err, unsigned char* buf, gensiods* buflen) {
    switch (event) {
      case GENSIO_EVENT_READ:
        if (err != 0) {
          if (state_ == State::open) lost(err);
          return 0;
        }
        if (state_ == State::open) {
          Nanos now = monotonic_now();
          for (gensiods i = 0; i < *buflen; i++) rx.push(RxItem{now, buf[i]});  // a full ring overruns
          wake_station();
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

  void handle_marker(const TxItem& m) {
    switch (m.kind) {
      case TxItem::Kind::frame:
        return apply_frame();
      case TxItem::Kind::flush_rx:
        if (sio_ != nullptr) sergensio_flush(sio_, SERGENSIO_FLUSH_RCV_BUFFER);
        return;
      case TxItem::Kind::flush_tx:
        if (sio_ != nullptr) sergensio_flush(sio_, SERGENSIO_FLUSH_XMIT_BUFFER);
        return;
      case TxItem::Kind::byte:
        return;
    }
  }

  // The device takes the frame the driver programmed last; one set of requests is in
  // flight at a time, and a newer frame follows when its replies are in.
  void apply_frame() {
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

  void request(int rv) {
    if (rv == 0) {
      settings_in_flight_++;
    } else {
      report_setting_problem(std::string("cannot send line settings: ") + gensio_err_to_str(rv));
    }
  }

  // `rate` is what the device reports it took, for the baud request.
  void setting_done(int err, std::optional<unsigned> rate) {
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

  void report_setting_problem(const std::string& what) {
    std::string text = "the device refuses line settings: " + what;
    if (text == setting_problem_) return;
    setting_problem_ = text;
    report(text);
  }

  void apply_rs485() {
    if (!setting_.rs485 || dev_fd_ < 0) return;
    serial_rs485 current{};
    if (ioctl(dev_fd_, TIOCGRS485, &current) != 0) {
      return report_rs485(std::string("RS-485 mode: the device's driver has none (") +
                          std::strerror(errno) + ")");
    }
    saved_rs485_ = current;
    const Rs485Mode& m = *setting_.rs485;
    serial_rs485 want = current;
    want.flags &= ~static_cast<std::uint32_t>(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND |
                                              SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX |
                                              SER_RS485_TERMINATE_BUS);
    if (m.enabled) want.flags |= SER_RS485_ENABLED;
    if (m.rts_on_send) want.flags |= SER_RS485_RTS_ON_SEND;
    if (m.rts_after_send) want.flags |= SER_RS485_RTS_AFTER_SEND;
    if (m.rx_during_tx) want.flags |= SER_RS485_RX_DURING_TX;
    if (m.terminate_bus) want.flags |= SER_RS485_TERMINATE_BUS;
    want.delay_rts_before_send = m.delay_before_ms;
    want.delay_rts_after_send = m.delay_after_ms;
    if (ioctl(dev_fd_, TIOCSRS485, &want) != 0) {
      return report_rs485(std::string("RS-485 mode: the driver refuses it (") +
                          std::strerror(errno) + ")");
    }
    serial_rs485 got{};
    if (ioctl(dev_fd_, TIOCGRS485, &got) != 0) got = want;
    report_rs485(describe_rs485(got));
  }

  void report_rs485(const std::string& text) {
    if (text == shown_rs485_) return;
    shown_rs485_ = text;
    report(text);
  }

  // Output handed over; TEMT may show once the kernel has none left either.
  void settle() {
    if (!out_.empty()) return;
    if (!tx.empty()) return loop_.kick();  // the station wrote meanwhile
    if (state_ == State::open && dev_fd_ >= 0) {
      int queued = 0;
      if (ioctl(dev_fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
        Nanos wait = std::clamp<Nanos>(Nanos(queued) * frame_of(applied_).char_time(),
                                       DRAIN_POLL_MIN, DRAIN_POLL_MAX);
        gensio_time t = to_gensio_time(wait);
        gensio_os_funcs_start_timer(loop_.os(), drain_timer_, &t);
        return;
      }
    }
    if (busy.exchange(false)) wake_station();
    check_finish();
  }

  const GensioSetting setting_;
  const std::string name_;
  GensioPort::Reporter report_;
  GensioLoop& loop_;
  UniqueFd wake_;  // eventfd: the loop tells the station something changed

  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;  // under mutex_

  // Loop thread only.
  State state_ = State::idle;
  gensio* io_ = nullptr;
  sergensio* sio_ = nullptr;
  int dev_fd_ = -1;
  gensio_timer* retry_timer_ = nullptr;
  gensio_timer* drain_timer_ = nullptr;
  gensio_timer* finish_timer_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::uint32_t applied_ = POWER_ON_KEY;
  Frame requested_;
  int settings_in_flight_ = 0;
  std::string problem_;
  std::string setting_problem_;
  std::optional<serial_rs485> saved_rs485_;
  std::string shown_rs485_;
  bool finishing_ = false;
  Nanos finish_deadline_ = 0;
};


std::shared_ptr<GensioLoop> GensioLoop::get() {
  static std::mutex m;
  static std::weak_ptr<GensioLoop> instance;
  std::lock_guard lock(m);
  auto loop = instance.lock();
  if (!loop) {
    loop = std::make_shared<GensioLoop>();
    instance = loop;
  }
  return loop;
}

GensioLoop::GensioLoop() : kick_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

GensioLoop::~GensioLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    post([this] { wake_loop(); });
    thread_.join();
  }
}

void GensioLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  std::call_once(started_, [this] {
    // The loop thread takes no signals: the station's handlers stay on its own thread,
    // and a write to a dropped connection fails with EPIPE instead of killing us.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  // Force the kick: a task is always worth a look.
  kick_pending_.store(true);
  signal_fd(kick_fd_.get());
}

void GensioLoop::remove(GensioLink* link) {
  std::erase_if(links_, [&](const std::shared_ptr<GensioLink>& l) { return l.get() == link; });
}

void GensioLoop::handle_kick() {
  // The counter first, then the flag: a kick that lands between the two finds the
  // flag still set and sends no signal, but its item is pushed before the flag is
  // cleared, so the pumping below sees it.
  drain_fd(kick_fd_.get());
  kick_pending_.store(false);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
  for (std::size_t i = 0; i < links_.size(); i++) links_[i]->pump_tx();
}

void GensioLoop::run() {
  os_ = process_os_funcs();
  if (os_ == nullptr) {
    std::fprintf(stderr, "rs485test: gensio cannot start; gensio ports stay silent\n");
    return;
  }
  gensio_os_funcs_set_vlog(os_, &capture_log);
  waiter_ = gensio_os_funcs_alloc_waiter(os_);
  bool watching = os_->add_iod(os_, GENSIO_IOD_DEV, kick_fd_.get(), &kick_iod_) == 0 &&
                  os_->set_fd_handlers(kick_iod_, this, &GensioLoop::on_kick, nullptr, nullptr,
                                       &GensioLoop::on_kick_cleared) == 0;
  if (waiter_ == nullptr || !watching) {
    std::fprintf(stderr, "rs485test: gensio cannot watch its wake-up; gensio ports stay silent\n");
    return;
  }
  os_->set_read_handler(kick_iod_, true);
  handle_kick();
  for (;;) {
    gensio_time t = to_gensio_time(LOOP_BACKSTOP);
    gensio_os_funcs_wait(os_, waiter_, 1, &t);
    std::lock_guard lock(mutex_);
    if (stopping_ && tasks_.empty()) break;
  }
  // Links still here were never released (a port destroyed while gensio hung).
  for (auto& l : links_) l->release();
  links_.clear();
  os_->set_read_handler(kick_iod_, false);
  os_->clear_fd_handlers(kick_iod_);
  auto until = std::chrono::steady_clock::now() + CLOSE_LIMIT;
  while (!kick_cleared_ && std::chrono::steady_clock::now() < until) {
    gensio_time t = to_gensio_time(LOOP_BACKSTOP / 10);
    gensio_os_funcs_service(os_, &t);
  }
  os_->release_iod(kick_iod_);
  gensio_os_funcs_free_waiter(os_, waiter_);
}

GensioWire::GensioWire(std::shared_ptr<GensioLink> link)
    : link_(std::move(link)),
      frame_key_(POWER_ON_KEY),
      char_time_(frame_of(POWER_ON_KEY).char_time()) {}

void GensioWire::note_frame(const Frame& f) {
  std::uint32_t key = frame_key(f);
  if (key == frame_key_ || (f.lcr & UART_LCR_DLAB) != 0) return;  // mid-programming
  frame_key_ = key;
  char_time_ = f.char_time();
  link_->frame.store(key);
  link_->tx.push(TxItem{TxItem::Kind::frame, 0});  // when full, the loop still sees `frame`
  link_->loop().kick();
}

void GensioWire::transmit(std::uint8_t byte, const Frame& f, Nanos) {
  note_frame(f);
  link_->tx.push(TxItem{TxItem::Kind::byte, byte});  // a full ring loses the byte
  link_->loop().kick();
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
  last_taken_ = now;
  return c;
}

std::optional<Nanos> GensioWire::next_due() { return head_due(); }

void GensioWire::fifos_cleared(bool receiver, bool transmitter) {
  if (receiver) {
    link_->rx.clear();
    link_->tx.push(TxItem{TxItem::Kind::flush_rx, 0});
  }
  if (transmitter) link_->tx.push(TxItem{TxItem::Kind::flush_tx, 0});
  link_->loop().kick();
}

bool GensioWire::holding() { return !link_->tx.empty() || link_->busy.load(); }

namespace {

std::shared_ptr<GensioLink> make_link(GensioSetting setting, int com, GensioPort::Reporter report,
                                      GensioLoop& loop) {
  return std::make_shared<GensioLink>(std::move(setting), com, std::move(report), loop);
}

}  // namespace

GensioPort::GensioPort(Clock& clock, GensioSetting setting, int com, Reporter report)
    : loop_(GensioLoop::get()),
      link_(make_link(std::move(setting), com, std::move(report), *loop_)),
      wire_(link_),
      uart_(clock, wire_) {}

GensioPort::~GensioPort() {
  if (!started_) return;
  if (!finished_) {
    auto link = link_;
    loop_->post([link] { link->finish(monotonic_now()); });
  }
  link_->wait_closed(CLOSE_LIMIT);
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
  // Room for what is queued to go out at the programmed rate.
  Nanos budget = Nanos(TX_RING) * uart_.frame().char_time();
  Nanos deadline = monotonic_now() + std::min(budget, FINISH_SLACK) + FINISH_SLACK;
  auto link = link_;
  loop_->post([link, deadline] { link->finish(deadline); });
  Nanos now = monotonic_now();
  link_->wait_closed(std::chrono::nanoseconds(deadline > now ? deadline - now : 0) + CLOSE_LIMIT);
}

int GensioPort::fd() { return link_->wake_fd(); }

void GensioPort::on_readable() { drain_fd(link_->wake_fd()); }

std::optional<Nanos> GensioPort::next_event() {
  return earliest(wire_.next_due(), uart_.next_tx_event());
}

std::unique_ptr<GensioPort> make_gensio_port(Clock& clock, std::string_view setting, int com,
                                             std::string& error) {
  auto parsed = parse_gensio_setting(setting, error);
  if (!parsed) return nullptr;
  return std::make_unique<GensioPort>(clock, std::move(*parsed), com);
}

}  // namespace rs485
