// `list`: the buses of this user and who is on each.
#include "tools/bus_list.h"
#include "tools/commands.h"
#include "tools/usage.h"

namespace rs485::tools {

using namespace rs485::bus;

int list(const Args& args) {
  if (!args.empty() && is_help(args[0])) return print(stdout, LIST_USAGE), 0;
  if (!args.empty()) return usage_error("list takes no arguments");
  return list_buses();
}

}  // namespace rs485::tools
