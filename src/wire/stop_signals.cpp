/*
 * Turns the stop signals into reads from a signalfd, with one set serving both the blocking and
 * the descriptor so the two cannot differ.
 */
#include "wire/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace rs485::bus {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);  // fails only for a bad `how`
}

UniqueFd stop_signals() {
  // Blocked first, since an unblocked signal would take its default action and end the process
  // instead of waiting for the descriptor.
  block_stop_signals();
  sigset_t set = stop_set();
  return UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

}  // namespace rs485::bus
