// Reaching a bus from a client: the station's wire, the monitor, `list`.
#ifndef RS485_BUS_CLIENT_H
#define RS485_BUS_CLIENT_H

#include <filesystem>
#include <string>
#include <string_view>

#include "bus/protocol.h"
#include "common/unique_fd.h"

namespace rs485::bus {

enum class ConnectStatus {
  connected,
  absent,  // no socket: nobody serves the bus
  stale,   // a socket nobody listens on, left by a hub that died
  busy,    // the hub's backlog is full: try again
  failed,  // anything else; see the error text
};

// Connects a non-blocking SEQPACKET socket to `socket_path`.
ConnectStatus connect_socket(const std::filesystem::path& socket_path, UniqueFd& out,
                             std::string& error);

struct Connection {
  UniqueFd fd;            // connected, with the Hello sent; empty on failure
  ConnectStatus status = ConnectStatus::failed;
  std::string error;      // why not, for the user
  bool started_hub = false;
};

// Connects to bus `name` and greets the hub. With `start_hub`, a bus nobody serves
// is brought up first (a hub daemon forked from this process).
Connection connect_bus(std::string_view name, const Hello& hello, bool start_hub);

// Waits up to `timeout_ms` for the hub's first answer; true on a Welcome. On a
// refusal or a hang-up `error` says why.
bool await_welcome(int fd, int timeout_ms, std::string& error);

struct Roster {
  RosterHeader hub;
  std::vector<RosterEntry> clients;
};

enum class QueryStatus { answered, stale, failed };
// Asks the hub behind `socket_path` who is on its bus, waiting at most `timeout_ms`.
QueryStatus query_roster(const std::filesystem::path& socket_path, int timeout_ms, Roster& out,
                         std::string& error);

}  // namespace rs485::bus

#endif
