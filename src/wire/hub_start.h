// How a client that finds no hub brings one up. The hub's code lives above the
// wire, so the client reaches it through this one function, defined by the hub.
#ifndef RS485_WIRE_HUB_START_H
#define RS485_WIRE_HUB_START_H

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

// Brings up a hub for bus `name`, whose socket is in `dir`, that owns `listener` and
// goes once it has been unused a while. The caller must be single-threaded.
Result<Done> start_hub(UniqueFd listener, std::string_view name, const std::filesystem::path& dir);

}  // namespace rs485::bus

#endif
