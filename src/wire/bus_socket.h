// The bus's listening socket, bound by whoever brings its hub up.
#ifndef RS485_WIRE_BUS_SOCKET_H
#define RS485_WIRE_BUS_SOCKET_H

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

// Creates the bus's listening socket, replacing a stale one left by a crash.
// Call it holding the bus lock exclusively. Fails when a live hub already serves
// the bus.
Result<UniqueFd> listen_bus(const std::filesystem::path& dir, std::string_view name);

// True when `fd` is a listening Unix socket, as listen_bus makes.
bool is_bus_listener(int fd);

}  // namespace rs485::bus

#endif
