// A station's port on a virtual RS-485 bus: the wire side of its software UART.
//
// Characters go to the bus hub as they start, stamped with their start time and
// framing; what the hub relays from other stations comes back and is shown to the
// UART only once the receiver's stop bit has passed, decoded the way this UART's
// framing samples the line. Relay latency (tens of microseconds) is below a
// character time, so it does not show.
//
// receive() runs in the station's polling loop, millions of times a second. Its
// quiet path is a frame compare, a time compare and the decoder's cached answer:
// it reads the socket (a non-blocking recv) only when `now` has moved SOCKET_CHECK
// past the last look. A station that blocks polls fd() and calls pump() instead.
// Such a station may also gather what it sends: characters wait for flush() (before
// the station blocks) and go to the hub together, each with its own start stamp, so
// a line costs the hub and its listeners one wake-up instead of one per character.
// Nothing here waits: with the hub gone the line is silent and the wire tries to
// reconnect (starting a new hub) every RECONNECT_INTERVAL.
#ifndef RS485_WIRE_WIRE_H
#define RS485_WIRE_WIRE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "model/uart16550.h"
#include "wire/bus_address.h"
#include "wire/line_decode.h"
#include "wire/protocol.h"

namespace rs485::bus {

class BusWire final : public rs485::Wire {
 public:
  static constexpr Nanos SOCKET_CHECK = 25'000;
  static constexpr Nanos RECONNECT_INTERVAL = 300'000'000;
  // Characters kept while the hub's socket is full, before the oldest are lost.
  static constexpr std::size_t MAX_UNSENT = 1024;

  struct Options {
    bool start_hub = true;  // bring the hub up when nobody serves the bus
    // Read the socket from receive() as time passes. A station whose pacer polls
    // fd() and calls pump() turns this off, so news always reaches it there.
    bool read_in_receive = true;
    // Keep transmitted characters until flush() (or until a message is full).
    bool gather = false;
    // A bridge to a real line, named so: its gensio string.
    std::string bridge = {};
    // The station program's own address, so lines naming it reach it first.
    std::int32_t address = NO_ADDRESS;
  };
  // Who the station is to the hub: a pty station says so, with its link as its name.
  struct Identity {
    ClientKind kind = ClientKind::station;
    std::string name;
  };

  // com 1 to 4 names the port to the monitor. Connects at once (bringing up the
  // hub if needed); never throws, and a bus out of reach only makes the line silent.
  BusWire(BusAddress address, int com);
  BusWire(BusAddress address, int com, Options options);
  BusWire(BusAddress address, int com, Options options, Identity identity);

  void transmit(std::uint8_t byte, const Frame& frame, Nanos start) override;
  std::optional<RxChar> receive(Nanos now, const Frame& frame) override;
  std::optional<Nanos> next_due() override;
  // next_due(), NEVER for none.
  Nanos due_at() { return decoder_.due_at(); }
  Nanos quiet_until() override;
  std::optional<RxChar> receive_then_quiet(Nanos now, const Frame& frame, Nanos& quiet) override;
  std::span<const DueChar> ahead(const Frame& frame, Nanos& until) override;
  void took(std::size_t n) override { decoder_.took(n); }

  // Tells the hub the frame the station's UART is set to, before it sends at it
  // (again after each reconnection, and once the socket has room).
  void announce(const Frame& frame);
  // Tells the hub how many characters the station has lost itself so far, for
  // `list` (again after each reconnection, and once the socket has room).
  void report_lost(std::uint64_t count);

  int fd() const { return sock_.get(); }  // -1 while not connected
  // Takes in everything the hub has sent, without waiting; on a hang-up the wire
  // goes silent and schedules reconnecting.
  void pump() { pump(SIZE_MAX); }
  // At most `most` messages: a station that polled fd() takes one for each time it
  // is told there is one, so no read finds the socket empty.
  void pump(std::size_t most);
  // Sends what transmit() gathered.
  void flush() { send_unsent(); }
  // When the next reconnection attempt is due, while disconnected.
  std::optional<Nanos> reconnect_due() const;

  bool connected() const { return static_cast<bool>(sock_); }
  // Why the wire is off the bus (or was refused), for the user; empty when on it.
  const std::string& problem() const { return problem_; }
  const BusAddress& address() const { return address_; }
  // Characters the hub has relayed to this wire so far.
  std::uint64_t chars_heard() const { return heard_; }
  // Characters transmitted that never reached the hub: sent off the bus, or lost
  // past MAX_UNSENT while its socket was full. The hub is told them with what
  // report_lost() says.
  std::uint64_t lost() const { return unsent_lost_; }
  // When the last character heard so far is due.
  std::optional<Nanos> last_due();

 private:
  void connect();
  void disconnect(std::string why);
  void reconnect_if_due(Nanos now);
  void send_unsent();
  // What the hub is to know beside the characters: the name, the frame, the losses.
  void send_news();
  void send_lost();

  BusAddress address_;
  int com_;
  Options options_;
  Identity identity_;
  UniqueFd sock_;
  LineDecoder decoder_;
  Received in_;
  std::vector<CharRecord> unsent_;
  Nanos next_check_ = 0;
  std::optional<Nanos> reconnect_at_;
  std::string problem_;
  std::uint64_t heard_ = 0;
  std::uint64_t unsent_lost_ = 0;
  std::optional<Frame> announced_;
  bool name_told_ = true;   // the hub has the name of a named station
  bool frame_told_ = true;  // the hub has announced_
  std::uint64_t lost_ = 0;  // as report_lost() said
  bool lost_told_ = true;   // the hub has the latest count
};

}  // namespace rs485::bus

#endif
