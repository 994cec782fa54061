// A software 16550: the register set, FIFOs and character timing of the chip, with
// the wire side left to a back end (a scripted peer, the virtual bus, a device).
#ifndef RS485_UART16550_H
#define RS485_UART16550_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.h"
#include "common/frame.h"
#include "common/uart_regs.h"
#include "model/port_backend.h"

namespace rs485 {

// One received character and the errors the receiver found in it.
struct RxChar {
  std::uint8_t byte = 0;
  std::uint8_t errors = 0;  // UART_LSR_PE, UART_LSR_FE, UART_LSR_BI
  bool operator==(const RxChar&) const = default;
};

// A received character and when it shows in the receiver (the end of its stop bit).
struct DueChar {
  RxChar rx;
  Nanos due = 0;
};

// The line side of a UART.
class Wire {
 public:
  virtual ~Wire() = default;
  // False promises holding() is always false, so a status read need not ask it.
  bool may_hold() const { return may_hold_; }
  // The UART starts shifting `byte` out at `start`; the character lasts frame.char_time().
  virtual void transmit(std::uint8_t byte, const Frame& frame, Nanos start) = 0;
  // The next character whose stop bit has passed by `now`, as a receiver framed
  // as `frame` sees it; nothing when none is due.
  virtual std::optional<RxChar> receive(Nanos now, const Frame& frame) = 0;
  // Earliest time a character may become due, when known (for blocking waits).
  virtual std::optional<Nanos> next_due() { return std::nullopt; }
  // FCR emptied the receive and/or transmit FIFO: a wire with a host queue behind
  // it (a real device) drops what that queue holds too.
  virtual void fifos_cleared(bool receiver, bool transmitter) {
    (void)receiver;
    (void)transmitter;
  }
  // Characters handed to the wire that are not on the line yet (still in a host's
  // output queue): TEMT stays clear until they are.
  virtual bool holding() { return false; }
  // Until when receive() stays empty and holding() unchanged, as long as news()
  // does not move: lets the UART answer a repeated status read without asking the
  // line. 0 promises nothing.
  virtual Nanos quiet_until() { return 0; }
  // receive(), then quiet_until() into `quiet`: one call per character for a UART
  // reading through a batch.
  virtual std::optional<RxChar> receive_then_quiet(Nanos now, const Frame& frame, Nanos& quiet) {
    auto c = receive(now, frame);
    quiet = quiet_until();
    return c;
  }
  // What receive() hands out next, in order, each once `now` reaches its due time,
  // for as long as news() does not move, the frame stays and `now` is before `until`:
  // a UART takes a run from it without asking the line for each character, and says
  // how many it took with took(). Empty promises nothing.
  virtual std::span<const DueChar> ahead(const Frame& frame, Nanos& until) {
    (void)frame;
    until = 0;
    return {};
  }
  virtual void took(std::size_t n) { (void)n; }
  // Moves whenever the wire takes in something from outside the UART's calls.
  std::uint32_t news() const { return news_; }

 protected:
  Wire() = default;
  explicit Wire(bool may_hold) : may_hold_(may_hold) {}
  void note_news() { news_++; }

 private:
  std::uint32_t news_ = 0;
  bool may_hold_ = false;
};

class Uart16550 final : public PortBackend {
 public:
  static constexpr int FIFO_SIZE = 16;
  // Divisor after power-on, before anything programs the latch: 9600 bit/s.
  static constexpr std::uint32_t POWER_ON_DIVISOR = 12;

  Uart16550(Clock& clock, Wire& wire);

  std::uint8_t read(std::uint8_t offset);
  void write(std::uint8_t offset, std::uint8_t value);
  std::uint8_t in8(std::uint8_t offset) override { return read(offset); }
  void out8(std::uint8_t offset, std::uint8_t value) override { write(offset, value); }
  // Puts every byte still in the transmit FIFO on the wire at the time it would go.
  void finish() override;

  // Power-on state: FIFOs off and empty, transmitter idle, LSR = THRE | TEMT.
  void reset();
  Frame frame() const { return frame_; }
  // When the transmitter's state next changes, while it is busy.
  std::optional<Nanos> next_tx_event() const {
    if (!tsr_busy_) return std::nullopt;
    return tsr_end_;
  }

 private:
  // N is a power of two: the index wraps with a mask, at every character.
  template <int N>
  struct Ring {
    static_assert((N & (N - 1)) == 0);
    std::array<std::uint8_t, N> bytes{};
    std::array<std::uint8_t, N> errors{};
    unsigned head = 0;
    int count = 0;
    int with_errors = 0;  // of those held: LSR's FIFO error bit, without a walk at every read
    void clear() {
      head = 0;
      count = with_errors = 0;
    }
    void push(std::uint8_t b, std::uint8_t e) {
      const unsigned at = (head + static_cast<unsigned>(count)) & (N - 1);
      bytes[at] = b;
      errors[at] = e;
      count++;
      if (e != 0) with_errors++;
    }
    std::uint8_t pop() {
      std::uint8_t b = bytes[head];
      clear_top_errors();
      head = (head + 1) & (N - 1);
      count--;
      return b;
    }
    void clear_top_errors() {
      if (errors[head] != 0) {
        with_errors--;
        errors[head] = 0;
      }
    }
  };

  void write_register(std::uint8_t offset, std::uint8_t value);
  void advance(Nanos now);
  bool take_run(Nanos now);
  // The receiving station's status and data reads, while only its receiver is
  // working; false leaves the read to the general path, nothing changed.
  bool read_receiving(std::uint8_t reg, Nanos now, std::uint8_t& value);
  // Whether only the receiver is working: no divisor latch, loopback or transmission,
  // the FIFOs on and a wire that holds nothing back.
  void note_mode() {
    receiving_ = (lcr_ & UART_LCR_DLAB) == 0 && (mcr_ & UART_MCR_LOOP) == 0 && fifo_enabled() && !tsr_busy_ &&
                 tx_.count == 0 && !wire_.may_hold();
  }
  std::uint8_t status_read(Nanos now, std::uint8_t tx, Nanos quiet);
  Nanos quiet_until();  // what nothing but news or the transmitter changes stays as until
  void reframe();
  void start_char(std::uint8_t byte, Nanos at);
  void receive_char(const RxChar& c);
  int fifo_capacity() const { return fifo_enabled() ? FIFO_SIZE : 1; }
  bool fifo_enabled() const { return (fcr_ & UART_FCR_ENABLE) != 0; }
  std::uint8_t line_status() const { return tx_status() | rx_status(); }
  std::uint8_t tx_status() const;  // THRE and TEMT
  std::uint8_t rx_status() const;  // the receiver's bits
  std::uint8_t modem_status() const;
  std::uint8_t interrupt_id() const;

  Clock& clock_;
  Wire& wire_;

  // Registers, named as on the chip.
  std::uint8_t rbr_ = 0;  // last byte read out of the receiver
  std::uint8_t ier_ = 0;
  std::uint8_t fcr_ = 0;  // write-only on the chip; kept for the FIFO mode and trigger
  std::uint8_t lcr_ = 0;
  std::uint8_t mcr_ = 0;
  std::uint8_t scr_ = 0;
  std::uint8_t dll_ = 0;
  std::uint8_t dlm_ = 0;
  Frame frame_;  // of the divisor latch and LCR, kept at each write to them
  bool overrun_ = false;      // LSR OE, cleared by reading LSR
  bool thr_int_ = false;      // THRE interrupt pending, cleared by IIR read or THR write
  std::uint8_t msr_delta_ = 0;
  std::uint8_t msr_inputs_ = 0;  // CTS, DSR, RI, DCD as last seen

  Ring<FIFO_SIZE> rx_;
  Ring<FIFO_SIZE> tx_;
  bool tsr_busy_ = false;     // a character is being shifted out
  std::uint8_t tsr_ = 0;
  Nanos tsr_end_ = 0;         // when its stop bit ends

  // The driver's wait loops read LSR over and over: a read that repeats the last
  // one, before anything is due and with no news on the wire, shows what it did.
  bool lsr_repeat_ = false;
  std::uint8_t lsr_again_ = 0;
  bool lsr_again_known_ = false;
  Nanos quiet_until_ = 0;
  std::uint32_t quiet_news_ = 0;
  // The same for the receiver: until when the line has nothing for it.
  bool rx_quiet_ = false;
  Nanos rx_quiet_until_ = 0;
  std::uint32_t rx_news_ = 0;
  // What the line has decoded ahead, as ahead() gave it: read off one by one.
  std::span<const DueChar> run_;
  std::size_t run_at_ = 0;
  Nanos run_until_ = 0;
  std::uint32_t run_news_ = 0;
  bool receiving_ = false;  // as note_mode() found
};

}  // namespace rs485

#endif
