// What the pty session waits on, in one epoll set: a wait costs no walk over every
// descriptor, as poll's does on each wake-up (a character at 115200 wakes a link
// every 87 us). The set changes only when a slot's descriptor does.
#ifndef RS485_ENDPOINTS_PTY_WAIT_H
#define RS485_ENDPOINTS_PTY_WAIT_H

#include <sys/epoll.h>

#include <cstddef>
#include <vector>

#include "common/result.h"
#include "common/clock.h"
#include "common/unique_fd.h"

namespace rs485::bus {

class WaitSet {
 public:
  // How a slot's descriptor leaves the set: a socket the wire closes has left it by
  // its close; one that stays open is taken out when its slot no longer wants it.
  enum class Leaves { by_close, when_dropped };

  static Result<WaitSet> make(std::size_t slots);
  // Slot `slot` waits for `fd` to be readable (-1: for nothing).
  void watch(std::size_t slot, int fd, Leaves leaves);
  // Waits until a descriptor is ready or `until` (NEVER: for ever). False on an error
  // other than a signal.
  bool wait(Nanos until);
  // Whether the last wait found the slot's descriptor ready.
  bool ready(std::size_t slot) const { return ready_[slot] != 0; }

 private:
  WaitSet(UniqueFd epoll, std::size_t slots) 
      : epoll_(std::move(epoll)), fds_(slots, -1), ready_(slots, 0), events_(slots) {}
  UniqueFd epoll_;
  std::vector<int> fds_;  // what each slot has in the set
  std::vector<char> ready_;
  std::vector<std::size_t> was_ready_;  // the slots to clear before the next wait
  std::vector<epoll_event> events_;
};

}  // namespace rs485::bus

#endif
