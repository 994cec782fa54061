// A gensio link's device, opened, lost and tried again, and closed at the end.
#include "backends/gensio_link.h"

#include <array>
#include <cstdlib>

#include "backends/gensio_error.h"
#include "backends/tcp_quickack.h"

namespace rs485 {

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

void GensioLink::on_open_done(gensio*, int err, void* data) {
  static_cast<GensioLink*>(data)->opened(err);
}

void GensioLink::on_close_done(gensio*, void* data) { static_cast<GensioLink*>(data)->closed(); }

void GensioLink::on_retry_timer(gensio_timer*, void* data) {
  auto* link = static_cast<GensioLink*>(data);
  if (link->state_ == State::waiting && !link->finishing_) link->open_device();
}

void GensioLink::on_finish_timer(gensio_timer*, void* data) {
  static_cast<GensioLink*>(data)->check_finish();
}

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
  gensio_time t = to_gensio_time(GENSIO_RETRY_INTERVAL);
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

}  // namespace rs485
