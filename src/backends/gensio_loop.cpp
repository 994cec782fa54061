#include "backends/gensio_loop.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "common/program_name.h"

namespace rs485 {

namespace {

// How long the loop sleeps between looks when nothing wakes it (a backstop only).
constexpr Nanos LOOP_BACKSTOP = 100'000'000;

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

// gensio's log callback has no user data: the sink is the loop thread's, while a
// GensioLogCapture lives.
std::string* log_sink = nullptr;

void capture_log(gensio_os_funcs*, gensio_log_levels, const char* format, va_list args) {
  if (log_sink == nullptr) return;
  std::array<char, 256> line{};
  std::vsnprintf(line.data(), line.size(), format, args);
  if (!log_sink->empty()) *log_sink += "; ";
  *log_sink += line.data();
}

}  // namespace

gensio_time to_gensio_time(Nanos n) {
  return gensio_time{static_cast<std::int64_t>(n / 1'000'000'000u),
                     static_cast<std::int32_t>(n % 1'000'000'000u)};
}

void ring_eventfd(int fd) {
  std::uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes the reader
}

void clear_eventfd(int fd) {
  std::uint64_t count = 0;
  ssize_t n = ::read(fd, &count, sizeof count);
  (void)n;  // nothing pending is fine too
}

GensioLogCapture::GensioLogCapture(std::string& sink) { log_sink = &sink; }
GensioLogCapture::~GensioLogCapture() { log_sink = nullptr; }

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
  ring_eventfd(kick_fd_.get());
}

void GensioLoop::remove(GensioLoopMember* member) {
  std::erase_if(members_, [&](const std::shared_ptr<GensioLoopMember>& m) { return m.get() == member; });
}

void GensioLoop::handle_kick() {
  // The counter first, then the flag: a kick that lands between the two finds the
  // flag still set and sends no signal, but its item is pushed before the flag is
  // cleared, so the pumping below sees it.
  clear_eventfd(kick_fd_.get());
  kick_pending_.store(false);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
  for (std::size_t i = 0; i < members_.size(); i++) members_[i]->pump_tx();
}

void GensioLoop::run() {
  os_ = process_os_funcs();
  if (os_ == nullptr) {
    std::fprintf(stderr, "%s: gensio cannot start; gensio ports stay silent\n", program_name());
    return;
  }
  gensio_os_funcs_set_vlog(os_, &capture_log);
  waiter_ = gensio_os_funcs_alloc_waiter(os_);
  bool watching = os_->add_iod(os_, GENSIO_IOD_DEV, kick_fd_.get(), &kick_iod_) == 0 &&
                  os_->set_fd_handlers(kick_iod_, this, &GensioLoop::on_kick, nullptr, nullptr,
                                       &GensioLoop::on_kick_cleared) == 0;
  if (waiter_ == nullptr || !watching) {
    std::fprintf(stderr, "%s: gensio cannot watch its wake-up; gensio ports stay silent\n", program_name());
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
  // Members still here were never released (a port destroyed while gensio hung).
  for (auto& m : members_) m->release();
  members_.clear();
  os_->set_read_handler(kick_iod_, false);
  os_->clear_fd_handlers(kick_iod_);
  auto until = std::chrono::steady_clock::now() + GENSIO_CLOSE_LIMIT;
  while (!kick_cleared_ && std::chrono::steady_clock::now() < until) {
    gensio_time t = to_gensio_time(LOOP_BACKSTOP / 10);
    gensio_os_funcs_service(os_, &t);
  }
  os_->release_iod(kick_iod_);
  gensio_os_funcs_free_waiter(os_, waiter_);
}

}  // namespace rs485
