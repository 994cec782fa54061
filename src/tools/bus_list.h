// `rs485bus list`: every bus in the runtime folder (or one), its hub and who is
// on it, as lines or as one JSON document.
#ifndef RS485_TOOLS_BUS_LIST_H
#define RS485_TOOLS_BUS_LIST_H

#include <optional>
#include <string>

namespace rs485::bus {

struct ListOptions {
  std::optional<std::string> name;  // that bus alone
  bool json = false;
};

// Prints the buses on standard output; returns 1 if the runtime folder is unusable
// or the bus named is not in it (said on standard error), else 0.
int list_buses(const ListOptions& options);

}  // namespace rs485::bus

#endif
