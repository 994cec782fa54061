// A peer on the far end of a software UART's wire, for tests: "when the station
// sends X, answer Y after N character times".
#ifndef RS485_TEST_SCRIPTED_PEER_H
#define RS485_TEST_SCRIPTED_PEER_H

#include <deque>
#include <string>
#include <vector>

#include "model/uart16550.h"

namespace rs485::test {

class ScriptedPeer final : public Wire {
 public:
  // Once what the station has sent ends with `when`, `reply` starts `gap` character
  // times after the end of its last character. Each rule fires once, in order.
  void on(std::string when, std::string reply, int gap = 1);
  // Bytes that start arriving at `start`, back to back at `frame`'s rate.
  void send_at(Nanos start, const std::string& bytes, const Frame& frame = Frame{});

  void transmit(std::uint8_t byte, const Frame& frame, Nanos start) override;
  std::optional<RxChar> receive(Nanos now, const Frame& frame) override;
  std::optional<Nanos> next_due() override;
  Nanos quiet_until() override { return promise_quiet ? next_due().value_or(NEVER) : 0; }

  std::string sent;           // every byte the station put on the wire
  bool promise_quiet = true;  // off: the UART asks the line at every read

 private:
  struct Rule {
    std::string when, reply;
    int gap;
  };
  struct Arrival {
    Nanos due;
    std::uint8_t byte;
  };
  std::deque<Rule> rules_;
  std::deque<Arrival> arrivals_;
};

// A register-level stand-in for a UART: LSR and RBR follow a script, the rest reads 0.
struct ScriptedUart final : PortBackend {
  static constexpr int NOT_READY = -1;  // in `rx`: one status read that finds no data
  std::deque<int> rx;                   // bytes to deliver, and NOT_READY stalls
  bool thre_never = false;              // the transmitter never reports empty
  std::string sent;                     // bytes written to THR

  std::uint8_t in8(std::uint8_t offset) override;
  void out8(std::uint8_t offset, std::uint8_t value) override;
  void feed(const std::string& bytes) {
    for (char c : bytes) rx.push_back(static_cast<unsigned char>(c));
  }
  void stall(int reads) { rx.insert(rx.end(), reads, NOT_READY); }
};

}  // namespace rs485::test

#endif
