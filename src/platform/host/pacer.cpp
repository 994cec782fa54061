#include "platform/host/pacer.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "uart/uart_regs.h"

namespace rs485 {

Nanos monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos(ts.tv_sec) * 1'000'000'000u + Nanos(ts.tv_nsec);
}

namespace {

bool is_status_register(std::uint16_t port) {
  for (std::uint16_t base : PortSpace::COM_BASES) {
    if (port == base + UART_LSR) return true;
  }
  return false;
}

std::optional<Nanos> earliest(std::optional<Nanos> a, std::optional<Nanos> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<Nanos> Pacer::next_event() {
  std::optional<Nanos> e;
  for (WaitSource* s : sources_) e = earliest(e, s->next_event());
  return e;
}

void Pacer::back_to_real() {
  Nanos floor = monotonic_now();
  for (WaitSource* s : sources_) floor = std::max(floor, s->transmitting_until().value_or(0));
  v_ = floor;
}

void Pacer::resync() {
  v_ = std::max(v_, monotonic_now());
  refresh_event();
}

void Pacer::on_access(bool is_read, std::uint16_t port, std::uint8_t value) {
  v_ += PER_ACCESS;
  accesses_since_key_test_++;
  last_read_idle_ = is_read && is_status_register(port) && (value & UART_LSR_DR) == 0;
  if (!is_read) refresh_event();  // a write may have started the transmitter
  if (event_ && v_ >= *event_) {
    // About to see an event: let real time get there first.
    wait_real(*event_, -1);
    refresh_event();
  }
  if (--countdown_ > 0) return;
  countdown_ = CHECK_EVERY;
  Nanos real = monotonic_now();
  if (v_ > real + MAX_LEAD) {
    wait_real(v_, -1);
  } else {
    // Not ahead: a slow host, or descheduled. Real time rules, and news is
    // looked for here, since no wait will do it.
    v_ = std::max(v_, real);
    wait_real(real, -1);
  }
  refresh_event();
}

void Pacer::idle(int console_fd) {
  bool idle_pass = accesses_since_key_test_ == 1 && last_read_idle_;
  accesses_since_key_test_ = 0;
  if (!idle_pass) return;
  std::optional<Nanos> until = next_event();
  for (WaitSource* s : sources_) until = earliest(until, s->next_wakeup());
  // Nothing is coming that the loop could see: sleep until input or a key.
  wait_real(until.value_or(UINT64_MAX), console_fd);
  resync();
}

// With `until` already past, only takes in input that is already there.
void Pacer::wait_real(Nanos until, int console_fd) {
  std::array<pollfd, 8> fds{};
  std::array<WaitSource*, 8> owner{};
  const bool forever = until == UINT64_MAX;
  for (;;) {
    Nanos real = monotonic_now();
    Nanos left = until > real ? until - real : 0;
    if (left > 0 && left <= SPIN) {
      while (monotonic_now() < until) {
      }
      return;
    }
    std::size_t n = 0;
    for (WaitSource* s : sources_) {
      int fd = s->fd();
      if (fd >= 0 && n < fds.size()) {
        owner[n] = s;
        fds[n++] = pollfd{fd, POLLIN, 0};
      }
    }
    const std::size_t sources = n;
    if (console_fd >= 0 && n < fds.size()) fds[n++] = pollfd{console_fd, POLLIN, 0};
    Nanos sleep = left > SPIN ? left - SPIN : 0;
    timespec ts{static_cast<time_t>(sleep / 1'000'000'000u), static_cast<long>(sleep % 1'000'000'000u)};
    int ready = ppoll(fds.data(), n, forever ? nullptr : &ts, nullptr);
    if (ready < 0) return;  // a signal: let the program see it
    if (ready > 0) {
      for (std::size_t k = 0; k < sources; k++) {
        if (fds[k].revents != 0) owner[k]->on_readable();
      }
      back_to_real();
      return;
    }
    if (left == 0) return;
  }
}

}  // namespace rs485
