// `pty`: ports on a bus for programs that are not our stations.
#include <vector>

#include "endpoints/pty_session.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "wire/concat.h"

namespace rs485::tools {

using namespace rs485::bus;

// Collects the plain words first, so --echo may stand anywhere and holds for the whole session.
// The first plain word is the bus and the others are links.
int pty(const Args& args) {
  PtyOptions options;
  std::vector<std::string_view> rest;
  for (std::string_view a : args) {
    if (is_help(a)) return print(stdout, PTY_USAGE), 0;
    if (a == "--echo") {
      options.echo = true;
    } else if (a.starts_with("-")) {
      return usage_error(concat({"unknown option ", a}));
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return usage_error("pty needs a bus name and at least one link");
  auto name = name_argument(rest[0]);
  if (!name) return usage_error(name.error());
  options.bus = *name;
  if (rest.size() < 2) return usage_error("pty needs at least one link after the bus name");
  // The subtraction cannot wrap, as `rest` has at least two words here. The message states the
  // limit in digits, so it must change together with MAX_PTY_LINKS.
  if (rest.size() - 1 > MAX_PTY_LINKS) return usage_error("pty takes at most 255 links");
  for (std::size_t i = 1; i < rest.size(); i++) {
    auto spec = parse_pty_link(rest[i]);
    if (!spec) return usage_error(concat({"'", rest[i], "' is not LINK or LINK:FRAME: ", spec.error()}));
    // Compares the parsed paths, so one link given twice with different framings is refused too.
    for (const PtyLinkSpec& other : options.links) {
      if (other.path == spec->path) return usage_error(concat({"link ", spec->path, " is named twice"}));
    }
    options.links.push_back(*spec);
  }
  return run_pty(options);
}

}  // namespace rs485::tools
