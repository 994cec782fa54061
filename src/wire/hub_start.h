// How a client that finds no hub brings one up: it runs rs485bus's hub command on
// the socket it has just bound, so no program but rs485bus carries the hub's code.
#ifndef RS485_WIRE_HUB_START_H
#define RS485_WIRE_HUB_START_H

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

// Names the rs485bus that start_hub runs, ahead of where it looks by itself.
constexpr const char* HUB_PROGRAM_ENV = "RS485_BUS_PROGRAM";
// The command line a started hub has, as `ps` shows it: "rs485bus: hub NAME".
constexpr const char* HUB_ARGV0 = "rs485bus:";
constexpr const char* HUB_COMMAND = "hub";
// The descriptor a started hub finds its listening socket on.
constexpr int HUB_LISTENER_FD = 3;

// The rs485bus to run: HUB_PROGRAM_ENV, else beside the running program (its
// folder, then its folder's tools/, as in the build tree), else on PATH.
Result<std::filesystem::path> find_hub_program();

// Brings up a hub for bus `name` that owns `listener`, as a daemon running
// `rs485bus hub NAME`, and goes once it has been unused a while. The caller must be
// single-threaded.
Result<Done> start_hub(UniqueFd listener, std::string_view name);

}  // namespace rs485::bus

#endif
