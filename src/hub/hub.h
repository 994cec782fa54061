// The hub of one bus: a single-threaded epoll loop that takes each character from
// the station that sent it and hands it to everyone else on the bus, marking the
// ones that overlapped in time with another sender's.
#ifndef RS485_HUB_HUB_H
#define RS485_HUB_HUB_H

#include <memory>
#include <vector>

#include "hub/hub_lifecycle.h"
#include "wire/stream_door.h"
#include "wire/tcp_station.h"
#include "common/frame.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

// After the last client has gone, an auto-started hub waits this long for another
// before it exits, so a station restarted at once finds the bus still there.
constexpr Nanos HUB_GRACE = 1'500'000'000;

// Runs the hub on a listening socket until SIGINT or SIGTERM, or (exit_when_unused)
// until it has been unused for HUB_GRACE. Every peer that connects to one of the
// `tcp` listeners, or comes through `door`, is a station of its own. Returns an
// exit status.
int run_hub(UniqueFd listener, const HubOptions& options, std::vector<TcpListener> tcp = {},
            std::shared_ptr<StreamDoor> door = {});

}  // namespace rs485::bus

#endif
