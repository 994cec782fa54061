/*
 * Blocks SIGINT and SIGTERM, so that they arrive as readable data on the returned descriptor
 * instead.
 */
#include "bus/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace rs485::bus {

UniqueFd stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

}  // namespace rs485::bus
