#include "model/uart16550.h"

#include <algorithm>

namespace rs485 {

Uart16550::Uart16550(Clock& clock, Wire& wire) : clock_(clock), wire_(wire) { reset(); }

void Uart16550::reset() {
  rbr_ = ier_ = fcr_ = lcr_ = mcr_ = scr_ = 0;
  dll_ = POWER_ON_DIVISOR & 0xFF;
  dlm_ = POWER_ON_DIVISOR >> 8;
  overrun_ = thr_int_ = false;
  msr_delta_ = msr_inputs_ = 0;
  rx_.clear();
  tx_.clear();
  tsr_busy_ = false;
  lsr_repeat_ = false;
  rx_quiet_ = false;
  reframe();
  note_mode();
}

void Uart16550::reframe() {
  std::uint32_t d = std::uint32_t{dlm_} << 8 | dll_;
  frame_ = Frame{d == 0 ? 65536u : d, lcr_};
  rx_quiet_ = false;  // when the line is next quiet depends on the frame it is decoded at
  run_ = {};          // and so does what it decoded ahead
  run_at_ = 0;
}

void Uart16550::start_char(std::uint8_t byte, Nanos at) {
  tsr_ = byte;
  tsr_busy_ = true;
  Frame f = frame();
  tsr_end_ = at + f.char_time();
  // In loopback the transmitter is cut off from the line.
  if ((mcr_ & UART_MCR_LOOP) == 0) wire_.transmit(byte, f, at);
}

void Uart16550::receive_char(const RxChar& c) {
  if (rx_.count < fifo_capacity()) {
    rx_.push(c.byte, c.errors);
    return;
  }
  overrun_ = true;
  // FIFO mode: an overrun does not overwrite the FIFO's contents. Without FIFOs
  // the new character replaces the unread one in RBR.
  if (!fifo_enabled()) {
    rx_.clear();
    rx_.push(c.byte, c.errors);
  }
}

void Uart16550::advance(Nanos now) {
  if (tsr_busy_ && now >= tsr_end_) {
    while (tsr_busy_ && now >= tsr_end_) {
      tsr_busy_ = false;
      if ((mcr_ & UART_MCR_LOOP) != 0) receive_char(RxChar{tsr_, 0});
      if (tx_.count > 0) {
        start_char(tx_.pop(), tsr_end_);
        if (tx_.count == 0) thr_int_ = true;
      }
    }
    note_mode();
  }
  // The line is asked again only once it may have something: while the driver
  // alternates status and data reads, most find the next character not yet due.
  if (rx_quiet_ && now < rx_quiet_until_ && wire_.news() == rx_news_) return;
  if (take_run(now)) return;
  while (!rx_quiet_ || now >= rx_quiet_until_ || wire_.news() != rx_news_) {
    auto c = wire_.receive_then_quiet(now, frame_, rx_quiet_until_);
    if (c && (mcr_ & UART_MCR_LOOP) == 0) receive_char(*c);
    rx_news_ = wire_.news();
    rx_quiet_ = true;
    if (!c) return;
  }
}

// Takes what is due from the run the line decoded ahead, as receive() would hand it
// out; false when the run cannot say (no run, past its end, or past its horizon).
bool Uart16550::take_run(Nanos now) {
  const std::uint32_t news = wire_.news();
  if (run_at_ == run_.size() || news != run_news_) {
    run_ = wire_.ahead(frame_, run_until_);
    run_at_ = 0;
    run_news_ = news;
  }
  if (run_at_ == run_.size() || now >= run_until_) return false;
  const std::size_t from = run_at_;
  for (; run_at_ < run_.size() && run_[run_at_].due <= now; run_at_++) {
    if ((mcr_ & UART_MCR_LOOP) == 0) receive_char(run_[run_at_].rx);
  }
  if (run_at_ != from) wire_.took(run_at_ - from);
  if (run_at_ == run_.size()) return false;  // the line may hold more than it decoded
  rx_quiet_until_ = std::min(run_[run_at_].due, run_until_);
  rx_news_ = news;
  rx_quiet_ = true;
  return true;
}

void Uart16550::finish() {
  lsr_repeat_ = false;
  rx_quiet_ = false;
  while (tx_.count > 0) {
    Nanos at = tsr_busy_ ? tsr_end_ : clock_.now();
    start_char(tx_.pop(), at);
  }
  note_mode();
}

std::uint8_t Uart16550::tx_status() const {
  std::uint8_t lsr = 0;
  if (tx_.count == 0) lsr |= UART_LSR_THRE;
  if (tx_.count == 0 && !tsr_busy_ && !(wire_.may_hold() && wire_.holding())) lsr |= UART_LSR_TEMT;
  return lsr;
}

std::uint8_t Uart16550::rx_status() const {
  std::uint8_t lsr = 0;
  if (rx_.count > 0) lsr |= UART_LSR_DR | rx_.errors[rx_.head];
  if (overrun_) lsr |= UART_LSR_OE;
  if (fifo_enabled() && rx_.with_errors > 0) lsr |= UART_LSR_FIFOE;
  return lsr;
}

// No modem lines are wired to the model; loopback feeds MCR's outputs back in.
std::uint8_t Uart16550::modem_status() const {
  if ((mcr_ & UART_MCR_LOOP) == 0) return 0;
  std::uint8_t in = 0;
  if (mcr_ & UART_MCR_RTS) in |= UART_MSR_CTS;
  if (mcr_ & UART_MCR_DTR) in |= UART_MSR_DSR;
  if (mcr_ & UART_MCR_OUT1) in |= UART_MSR_RI;
  if (mcr_ & UART_MCR_OUT2) in |= UART_MSR_DCD;
  return in;
}

std::uint8_t Uart16550::interrupt_id() const {
  std::uint8_t id = UART_IIR_NO_INT;
  std::uint8_t lsr = line_status();
  static constexpr std::uint8_t trigger_levels[4] = {1, 4, 8, 14};
  int trigger = fifo_enabled() ? trigger_levels[fcr_ >> 6] : 1;
  if ((ier_ & UART_IER_RLSI) && (lsr & (UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI))) {
    id = UART_IIR_RLSI;
  } else if ((ier_ & UART_IER_RDI) && rx_.count >= trigger) {
    id = UART_IIR_RDI;
  } else if ((ier_ & UART_IER_RDI) && rx_.count > 0) {
    id = UART_IIR_CTI;  // below the trigger level: the character time-out reports it
  } else if ((ier_ & UART_IER_THRI) && thr_int_) {
    id = UART_IIR_THRI;
  } else if ((ier_ & UART_IER_MSI) && msr_delta_ != 0) {
    id = UART_IIR_MSI;
  }
  return fifo_enabled() ? id | UART_IIR_FE : id;
}

// A batch of late lines is read here: the status read that takes each character in
// from the run decoded ahead, and the data read that takes it out, do what the
// general path does for them, without its walk through the transmitter and the line.
bool Uart16550::read_receiving(std::uint8_t reg, Nanos now, std::uint8_t& value) {
  const std::uint32_t news = wire_.news();
  const bool quiet = rx_quiet_ && now < rx_quiet_until_ && news == rx_news_;
  if (reg == UART_RBR) {
    if (!quiet) return false;
    lsr_repeat_ = false;
    if (rx_.count > 0) rbr_ = rx_.pop();
    value = rbr_;
    return true;
  }
  if (reg != UART_LSR) return false;
  if (!quiet) {
    // take_run(), looking before it takes: at the run's end the line may hold more,
    // and the general path, which asks it, must find the run as it was.
    if (news != run_news_ || run_at_ == run_.size() || now >= run_until_) return false;
    std::size_t at = run_at_;
    while (at < run_.size() && run_[at].due <= now) at++;
    if (at == run_.size()) return false;
    for (std::size_t k = run_at_; k < at; k++) receive_char(run_[k].rx);
    if (at != run_at_) wire_.took(at - run_at_);
    run_at_ = at;
    rx_quiet_until_ = std::min(run_[at].due, run_until_);
    rx_news_ = news;
    rx_quiet_ = true;
  }
  // The transmitter is idle, and the receiver has just asked the line.
  value = status_read(now, UART_LSR_THRE | UART_LSR_TEMT, rx_quiet_until_);
  return true;
}

// LSR's value and what reading it does. `tx`: the transmitter's bits; `quiet`: until
// when a repeat of this read shows the same.
std::uint8_t Uart16550::status_read(Nanos now, std::uint8_t tx, Nanos quiet) {
  const std::uint8_t lsr = tx | rx_status();
  // Reading LSR clears OE and the errors reported for the top character.
  overrun_ = false;
  if (rx_.count > 0) rx_.clear_top_errors();
  quiet_until_ = quiet;
  quiet_news_ = wire_.news();
  lsr_repeat_ = now < quiet_until_;
  lsr_again_known_ = false;
  return lsr;
}

Nanos Uart16550::quiet_until() {
  // The receiver has just asked the line, unless nothing it said has moved since.
  Nanos quiet = rx_quiet_ && rx_news_ == wire_.news() ? rx_quiet_until_ : wire_.quiet_until();
  return tsr_busy_ ? std::min(quiet, tsr_end_) : quiet;
}

std::uint8_t Uart16550::read(std::uint8_t offset) {
  const Nanos now = clock_.now();
  const auto reg = static_cast<std::uint8_t>(offset & 7);
  if (reg == UART_LSR && lsr_repeat_ && now < quiet_until_ && wire_.news() == quiet_news_) {
    // Worked out at the first repeat: nothing it depends on has changed since the
    // read before (any other access ends the run).
    if (!lsr_again_known_) {
      lsr_again_ = line_status();
      lsr_again_known_ = true;
    }
    return lsr_again_;
  }
  std::uint8_t value = 0;
  if (receiving_ && read_receiving(reg, now, value)) return value;
  lsr_repeat_ = false;
  advance(now);
  switch (reg) {
    case UART_RBR:
      if (lcr_ & UART_LCR_DLAB) return dll_;
      // An empty receiver reads back the last byte it held, as the chip does.
      if (rx_.count > 0) rbr_ = rx_.pop();
      return rbr_;
    case UART_IER:
      if (lcr_ & UART_LCR_DLAB) return dlm_;
      return ier_;
    case UART_IIR: {
      std::uint8_t iir = interrupt_id();
      if ((iir & UART_IIR_ID) == UART_IIR_THRI) thr_int_ = false;
      return iir;
    }
    case UART_LCR:
      return lcr_;
    case UART_MCR:
      return mcr_;
    case UART_LSR:
      return status_read(now, tx_status(), quiet_until());
    case UART_MSR: {
      std::uint8_t in = modem_status();
      std::uint8_t changed = in ^ msr_inputs_;
      if (changed & UART_MSR_CTS) msr_delta_ |= UART_MSR_DCTS;
      if (changed & UART_MSR_DSR) msr_delta_ |= UART_MSR_DDSR;
      if (changed & UART_MSR_DCD) msr_delta_ |= UART_MSR_DDCD;
      if ((msr_inputs_ & UART_MSR_RI) && !(in & UART_MSR_RI)) msr_delta_ |= UART_MSR_TERI;
      msr_inputs_ = in;
      std::uint8_t msr = in | msr_delta_;
      msr_delta_ = 0;
      return msr;
    }
    default:  // UART_SCR
      return scr_;
  }
}

void Uart16550::write(std::uint8_t offset, std::uint8_t value) {
  write_register(offset, value);
  note_mode();
}

void Uart16550::write_register(std::uint8_t offset, std::uint8_t value) {
  lsr_repeat_ = false;
  Nanos now = clock_.now();
  advance(now);
  switch (offset & 7) {
    case UART_THR:
      if (lcr_ & UART_LCR_DLAB) {
        dll_ = value;
        reframe();
        return;
      }
      thr_int_ = false;
      if (!tsr_busy_ && tx_.count == 0) {
        start_char(value, now);
        thr_int_ = true;  // the byte moved straight on to the shift register
      } else if (tx_.count < fifo_capacity()) {
        tx_.push(value, 0);
      }  // a write to a full transmit FIFO is lost
      return;
    case UART_IER:
      if (lcr_ & UART_LCR_DLAB) {
        dlm_ = value;
        reframe();
        return;
      }
      ier_ = value & 0x0F;
      if ((ier_ & UART_IER_THRI) && tx_.count == 0) thr_int_ = true;
      return;
    case UART_FCR: {
      bool was_enabled = fifo_enabled();
      fcr_ = value & (UART_FCR_ENABLE | UART_FCR_TRIGGER);
      // Switching the FIFOs on or off empties both.
      bool clear_rx = was_enabled != fifo_enabled();
      bool clear_tx = clear_rx;
      if (fifo_enabled()) {
        clear_rx = clear_rx || (value & UART_FCR_CLEAR_RCVR) != 0;
        clear_tx = clear_tx || (value & UART_FCR_CLEAR_XMIT) != 0;  // the shift register finishes its byte
      }
      if (clear_rx) rx_.clear();
      if (clear_tx) tx_.clear();
      if (clear_rx || clear_tx) wire_.fifos_cleared(clear_rx, clear_tx);
      return;
    }
    case UART_LCR:
      lcr_ = value;
      reframe();
      return;
    case UART_MCR:
      mcr_ = value & 0x1F;
      return;
    case UART_SCR:
      scr_ = value;
      return;
    default:  // LSR (factory test) and MSR are read-only
      return;
  }
}

}  // namespace rs485
