// The options of `rs485bus fault`, read into the request the hub takes.
#ifndef RS485_TOOLS_FAULT_ARGS_H
#define RS485_TOOLS_FAULT_ARGS_H

#include <string_view>
#include <vector>

#include "hub/fault.h"
#include "common/result.h"

namespace rs485::tools {

// What the options after the bus name ask for; a usage mistake, named, otherwise.
Result<bus::FaultRequest> fault_request(const std::vector<std::string_view>& args);

}  // namespace rs485::tools

#endif
