#include "host/pacer.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "common/uart_regs.h"

namespace rs485 {


// Sleeps end on time: the default 50 µs of timer slack is more than half a
// character at 115200 bit/s.
Pacer::Pacer() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

std::optional<Nanos> Pacer::next_event() {
  std::optional<Nanos> e;
  for (WaitSource* s : sources_) e = earliest(e, s->next_event());
  return e;
}

std::optional<Nanos> Pacer::next_arrival() {
  std::optional<Nanos> e;
  for (WaitSource* s : sources_) e = earliest(e, s->next_arrival());
  return e;
}

void Pacer::refresh_event(bool wrote) {
  refresh_arrival();
  const bool was_sending = tx_event_.has_value();
  // Only a write starts a transmitter: an idle one stays idle through reads.
  if (!wrote && !was_sending) return;
  tx_event_ = transmitting_until();
  if (tx_event_) {
    tx_end_ = std::max(tx_end_, *tx_event_);
  } else if (was_sending) {
    flush();  // the transmission is done in virtual time: it goes to the line whole
  }
}

std::optional<Nanos> Pacer::last_arrival() {
  std::optional<Nanos> e;
  for (WaitSource* s : sources_) e = earliest(e, s->last_arrival());
  return e;
}

// Only the last character in hand can be a line end the station answers at once:
// it is waited for to the microsecond. Those before it are read shortly before it,
// one after the other from when each came due, as late news is: one wake-up for a
// line instead of one a character, and the last one is not held up behind them.
void Pacer::wait_for_arrivals() {
  Nanos last = std::max(arrival_, last_arrival().value_or(arrival_));
  if (last - arrival_ <= NEAR_LAST) {
    wait_real(arrival_, -1, true);
    return;
  }
  if (wait_real(last - NEAR_LAST, -1)) return;  // news: virtual time is placed already
  catch_up_to_ = monotonic_now();
}

// The driver waits for THRE: nothing it could see changes before the transmitter
// flips (or a character comes due), so the reads in between need not be made.
void Pacer::skip_to_flip() {
  Nanos to = std::min(*tx_event_, arrival_);
  v_ = std::max(v_, std::min(to, monotonic_now() + lead()));
}

bool Pacer::may_have_news() {
  return std::any_of(sources_.begin(), sources_.end(), [](WaitSource* s) { return s->may_have_news(); });
}

void Pacer::flush() {
  for (WaitSource* s : sources_) s->flush();
}

std::optional<Nanos> Pacer::transmitting_until() {
  std::optional<Nanos> end;
  for (WaitSource* s : sources_) {
    if (auto t = s->transmitting_until()) end = std::max(end.value_or(0), *t);
  }
  return end;
}

void Pacer::to_news() {
  Nanos real = monotonic_now();
  Nanos target = std::min(real, next_event().value_or(NEVER));
  target = std::max(target, transmitting_until().value_or(0));
  catch_up_to_ = target < real ? real : 0;
  v_ = target;
  refresh_event();
}

void Pacer::before_write(std::uint16_t port) {
  if (any_unpaced_ && unpaced(port)) return;
  // A character this write starts goes on the wire now: not in the past (catching
  // up), nor ahead by the lead, nor before the station's own last character ends
  // (it may have run ahead through its transmission). Behind a busy transmitter it
  // only queues, and follows the one before it without a gap, as on the chip.
  last_write_ = monotonic_now();
  if (!transmitting_until()) v_ = std::max(last_write_, tx_end_);
  catch_up_to_ = 0;
}

// Catching up never jumps past an event: characters that came due while the
// station was not looking (blocked, or not scheduled) are read in catch-up, one
// after the other, or a late wake would pour them all into the FIFO at once.
void Pacer::resync() {
  Nanos real = monotonic_now();
  Nanos target = std::max(v_, std::min(real, next_event().value_or(NEVER)));
  catch_up_to_ = target < real ? real : 0;
  v_ = target;
  refresh_event();
}

bool Pacer::unpaced(std::uint16_t port) const {
  for (std::size_t n = 0; n < unpaced_.size(); n++) {
    std::uint16_t base = COM_BASES[n];
    if (unpaced_[n] && port >= base && port < base + UART_REG_COUNT) return true;
  }
  return false;
}

void Pacer::on_access(bool is_read, std::uint16_t port, std::uint8_t value) {
  if (any_unpaced_ && unpaced(port)) return;
  v_ += PER_ACCESS;
  accesses_since_key_test_++;
  const bool com_read = is_read && com_index(port) >= 0;
  const auto reg = static_cast<std::uint8_t>(port & REG_MASK);
  const bool status_read = com_read && reg == UART_LSR;
  last_read_idle_ = status_read && (value & UART_LSR_DR) == 0;
  // A write may have started the transmitter. An event passed at the last access
  // is in the UART's hands since this one: the next is known only now.
  if (!is_read || passed_) {
    if (is_read && !tx_event_) {
      refresh_arrival();  // reads leave an idle transmitter idle
    } else {
      refresh_event(!is_read);
    }
    passed_ = false;
  }
  if (catch_up_to_ != 0) {
    // Reading late news: go from one character to the next without counting out
    // the time between them, until the present is reached. Only a station that
    // just took a character or found none skips ahead: one that looks at its
    // status again while holding some would take in a character at every access
    // and overrun.
    if (arrival_ <= catch_up_to_) {
      if (last_read_idle_ || (com_read && reg == UART_RBR)) v_ = std::max(v_, arrival_);
    } else {
      v_ = std::max(v_, catch_up_to_);
      catch_up_to_ = 0;
    }
  }
  if (v_ >= arrival_) {
    // About to see a character from the line: let real time get there first
    // (unless catching up: late news came due before a clock read already made).
    bool late = catch_up_to_ != 0 && arrival_ <= catch_up_to_;
    if (!late && monotonic_now() < arrival_) wait_for_arrivals();
    passed_ = true;
  } else if (tx_event_ && v_ >= *tx_event_) {
    // The station's own transmitter flips: that needs no real time (its characters
    // carry their own start stamps), only the next one's end.
    passed_ = true;
  } else if (tx_event_ && status_read && (value & UART_LSR_THRE) == 0) {
    skip_to_flip();
  }
  if (--countdown_ > 0) return;
  look_at_real_time();
}

void Pacer::look_at_real_time() {
  countdown_ = CHECK_EVERY;
  Nanos real = monotonic_now();
  if (v_ > real + lead()) {
    // Ahead by too much: sleep off half the lead, not all of it, so that a late
    // wake-up does not leave a transmitting station behind real time.
    wait_real(v_ - lead() / 2, -1);
  } else if (arrival_ == NEVER && may_have_news()) {
    wait_real(0, -1);  // a slow host: no wait will look for news, so look now
  } else if (v_ <= real) {
    flush();  // not ahead: holding back what was sent gains nothing
  }
  refresh_event();
}

bool Pacer::idle(int console_fd) {
  bool idle_pass = accesses_since_key_test_ == 1 && last_read_idle_;
  accesses_since_key_test_ = 0;
  if (!idle_pass) return false;
  std::optional<Nanos> until;
  if (tx_event_) {
    // A character still in the transmit FIFO reaches the line when the one before
    // it ends, in virtual time: waiting for that in real time would send it late.
    if (v_ <= monotonic_now() + lead()) {
      skip_to_flip();
      return false;
    }
    until = earliest(next_arrival(), v_ - lead() / 2);  // ahead by too much: sleep some off
  } else {
    until = next_event();
  }
  for (WaitSource* s : sources_) until = earliest(until, s->next_wakeup());
  // Nothing is coming that the loop could see: sleep until input or a key.
  if (!wait_real(until.value_or(NEVER), console_fd)) resync();
  return true;
}

// With `until` already past, only takes in input that is already there.
bool Pacer::wait_real(Nanos until, int console_fd, bool arrival) {
  std::array<pollfd, 8> fds{};
  std::array<WaitSource*, 8> owner{};
  const bool forever = until == NEVER;
  flush();
  for (;;) {
    Nanos real = monotonic_now();
    Nanos left = until > real ? until - real : 0;
    const bool spin = arrival && real - last_write_ < SPIN_AFTER_SEND;
    if (left > 0 && left <= SPIN && spin) {
      while (monotonic_now() < until) {
      }
      return false;
    }
    if ((left > 0 || forever) && before_sleep_ != nullptr) before_sleep_();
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
    // A long sleep ends in a deep idle state, slow to leave: it ends a short nap
    // before the spin instead.
    Nanos sleep = left;
    if (spin && left > SPIN + NAP) {
      sleep = left - SPIN - NAP;
    } else if (spin && left > SPIN) {
      sleep = left - SPIN;
    }
    timespec ts{static_cast<time_t>(sleep / 1'000'000'000u), static_cast<long>(sleep % 1'000'000'000u)};
    int ready = ppoll(fds.data(), n, forever ? nullptr : &ts, nullptr);
    if (ready < 0) return false;  // a signal: let the program see it
    if (ready > 0) {
      bool news = false;
      for (std::size_t k = 0; k < sources; k++) {
        if (fds[k].revents == 0) continue;
        owner[k]->on_readable();
        news = true;
      }
      if (news) to_news();
      return news;
    }
    if (left == 0) return false;
  }
}

}  // namespace rs485
