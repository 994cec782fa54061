// The hub of one bus: a single-threaded epoll loop that takes each character from
// the station that sent it and hands it to everyone else on the bus, marking the
// ones that overlapped in time with another sender's.
#ifndef RS485_BUS_HUB_H
#define RS485_BUS_HUB_H

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bus/tcp_station.h"
#include "common/unique_fd.h"
#include "common/frame.h"

namespace rs485::bus {

struct HubOptions {
  std::string name;
  std::filesystem::path dir;     // the runtime folder the socket is in
  bool exit_when_unused = false; // an auto-started hub goes once the last client left
};

// After the last client has gone, an auto-started hub waits this long for another
// before it exits, so a station restarted at once finds the bus still there.
constexpr Nanos HUB_GRACE = 1'500'000'000;

// Creates the bus's listening socket, replacing a stale one left by a crash.
// Call it holding the bus lock exclusively. Fails (with `error`) when a live hub
// already serves the bus.
UniqueFd listen_bus(const std::filesystem::path& dir, std::string_view name, std::string& error);

// Runs the hub on a listening socket until SIGINT or SIGTERM, or (exit_when_unused)
// until it has been unused for HUB_GRACE. Every peer that connects to one of the
// `tcp` listeners is a station of its own. Returns an exit status.
int run_hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp = {});

// Brings the hub up as a daemon (double fork, new session, stdio on /dev/null)
// that owns `listener`. The caller must be single-threaded.
bool spawn_hub(UniqueFd listener, const HubOptions& options, std::string& error);

}  // namespace rs485::bus

#endif
