// `list`: the buses of this user and who is on each.
#include "tools/bus_list.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "wire/concat.h"

namespace rs485::tools {

using namespace rs485::bus;

// Goes through the words in order and stops at the first that is a mistake or asks for help.
// Without a name options.name stays empty, which list_buses takes as all buses; a second name is
// refused.
int list(const Args& args) {
  ListOptions options;
  for (std::string_view a : args) {
    if (is_help(a)) return print(stdout, LIST_USAGE), 0;
    if (a == "--json") {
      options.json = true;
    } else if (a.starts_with("-")) {
      return usage_error(concat({"unknown option ", a}));
    } else if (options.name) {
      return usage_error("list takes one bus name at most");
    } else {
      auto n = name_argument(a);
      if (!n) return usage_error(n.error());
      options.name = *n;
    }
  }
  return list_buses(options);
}

}  // namespace rs485::tools
