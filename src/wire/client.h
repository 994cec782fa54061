// Reaching a bus from a client: the station's wire, the monitor, `list`.
#ifndef RS485_WIRE_CLIENT_H
#define RS485_WIRE_CLIENT_H

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "wire/protocol.h"

namespace rs485::bus {

enum class ConnectStatus {
  connected,
  absent,  // no socket: nobody serves the bus
  stale,   // a socket nobody listens on, left by a hub that died
  busy,    // the hub's backlog is full: try again
  failed,  // anything else; see the error text
};

struct Connection {
  UniqueFd fd;            // connected (for connect_bus, with the Hello sent); empty on failure
  ConnectStatus status = ConnectStatus::failed;
  std::string error;      // why not, for the user
  bool started_hub = false;
};

// Connects a non-blocking SEQPACKET socket to `socket_path`.
Connection connect_socket(const std::filesystem::path& socket_path);

// Connects to bus `name` and greets the hub. With `start_hub`, a bus nobody serves
// is brought up first (a hub daemon running rs485bus).
Connection connect_bus(std::string_view name, const Hello& hello, bool start_hub);

// Waits up to `timeout_ms` for the hub's first answer: a Welcome, or why not (a
// refusal or a hang-up).
Result<Done> await_welcome(int fd, int timeout_ms);

struct Roster {
  RosterHeader hub;
  std::vector<RosterEntry> clients;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::string> names;  // pty links by pid and com
};

enum class QueryStatus { answered, stale, failed };
struct RosterAnswer {
  QueryStatus status = QueryStatus::failed;
  Roster roster;      // when answered
  std::string error;  // when failed
};
// Asks the hub behind `socket_path` who is on its bus, waiting at most `timeout_ms`.
RosterAnswer query_roster(const std::filesystem::path& socket_path, int timeout_ms);

// Changes the faults of bus `name` (never bringing it up) and returns them as they
// then stand, waiting at most `timeout_ms` for each answer.
Result<FaultStatus> request_faults(std::string_view name, const FaultRequest& request, int timeout_ms);

}  // namespace rs485::bus

#endif
