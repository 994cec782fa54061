// `rs485bus bridge`: a real RS-485 line, reached through gensio (an adapter on this
// machine, a network serial port), joined to a virtual bus as one station.
//
// What the adapter hears goes on the bus stamped when it arrived, back to back at
// the line's rate, so monitors and stations see the real bus. What virtual stations
// send is written to the adapter when each character's start comes, decoded at the
// line's frame, so a station at another rate puts garbage on the real line as it
// would on the virtual one. The line's rate is the bus's most common, followed as it
// changes, unless fixed. Two-wire adapters hear what they send: with echo stripping
// those characters are taken out and checked, and one that came back different
// collided on the real line and is put on the bus over the one sent, which garbles both.
#ifndef RS485_TOOLS_BRIDGE_H
#define RS485_TOOLS_BRIDGE_H

#include <optional>
#include <string>

#include "common/frame.h"

namespace rs485 {

struct BridgeOptions {
  std::string bus;
  std::string gensio;            // as the user wrote it
  bool listen_only = false;      // a sniffer: nothing is written to the adapter
  bool strip_echo = false;
  std::optional<Frame> frame;    // fixed by --rate; else the bus's most common
};

// Runs until SIGINT or SIGTERM; returns an exit status. Stop signals must already be
// blocked. Built only with gensio (RS485_BRIDGE).
int run_bridge(const BridgeOptions& options);

}  // namespace rs485

#endif
