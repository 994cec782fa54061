// The event loop: one thread running gensio for every gensio port of the process,
// started on first use. The station's thread only posts tasks and kicks it.
#ifndef RS485_GENSIO_LOOP_H
#define RS485_GENSIO_LOOP_H

#include <gensio/gensio.h>
#include <gensio/gensio_os_funcs.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/unique_fd.h"

namespace rs485 {

// How long a port's end, or the loop's, waits for gensio to close.
constexpr auto GENSIO_CLOSE_LIMIT = std::chrono::seconds(5);

gensio_time to_gensio_time(Nanos n);

// An eventfd as a doorbell between the two threads.
void ring_eventfd(int fd);
void clear_eventfd(int fd);

// gensio logs the detail its error codes lack (who holds a lock). While one of
// these lives, on the loop thread, what gensio logs is collected into `sink`.
class GensioLogCapture {
 public:
  explicit GensioLogCapture(std::string& sink);
  ~GensioLogCapture();
  GensioLogCapture(const GensioLogCapture&) = delete;
  GensioLogCapture& operator=(const GensioLogCapture&) = delete;
};

// What the loop drives, on its own thread: each kick hands a member's output on;
// one still here when the loop ends lets its timers go.
class GensioLoopMember {
 public:
  virtual ~GensioLoopMember() = default;
  virtual void pump_tx() = 0;
  virtual void release() = 0;
};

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
    if (!kick_pending_.exchange(true)) ring_eventfd(kick_fd_.get());
  }

  // Loop thread only.
  gensio_os_funcs* os() const { return os_; }
  void add(std::shared_ptr<GensioLoopMember> member) { members_.push_back(std::move(member)); }
  void remove(GensioLoopMember* member);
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
  std::vector<std::shared_ptr<GensioLoopMember>> members_;
};

}  // namespace rs485

#endif
