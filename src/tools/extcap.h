// `rs485bus extcap`: the user's buses as Wireshark capture interfaces. Wireshark
// runs an extcap program by its file name, so the package links
// rs485bus-extcap to rs485bus in Wireshark's extcap folder; called by that name,
// rs485bus is this command.
#ifndef RS485_TOOLS_EXTCAP_H
#define RS485_TOOLS_EXTCAP_H

#include <string_view>
#include <vector>

namespace rs485::tools {

// The name rs485bus acts as this command by.
constexpr std::string_view EXTCAP_LINK_NAME = "rs485bus-extcap";

// Answers one of Wireshark's calls (--extcap-interfaces, --extcap-dlts,
// --extcap-config, --capture); the status to exit with.
int run_extcap(const std::vector<std::string_view>& args);

}  // namespace rs485::tools

#endif
