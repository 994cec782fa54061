// The options of `rs485bus fault`, read into the request the hub takes.
#ifndef RS485_TOOLS_FAULT_ARGS_H
#define RS485_TOOLS_FAULT_ARGS_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hub/fault.h"
#include "common/result.h"

namespace rs485::tools {

// A whole number no larger than `max`, all of `text` (the other commands' numbers too).
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max);

// What the options after the bus name ask for; a usage mistake, named, otherwise.
Result<bus::FaultRequest> fault_request(const std::vector<std::string_view>& args);

}  // namespace rs485::tools

#endif
