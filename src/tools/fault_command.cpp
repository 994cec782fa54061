// `fault`: changing the faults a bus's hub puts on its line.
#include <cstdio>

#include "hub/fault.h"
#include "tools/commands.h"
#include "tools/fault_args.h"
#include "tools/usage.h"
#include "wire/client.h"
#include "wire/concat.h"

namespace rs485::tools {

using namespace rs485::bus;

// Checks the name and the options before the hub is contacted, so a usage mistake changes nothing
// on the bus. What it prints is the status the hub sent back, not the request.
int fault(const Args& args) {
  if (args.size() == 1 && is_help(args[0])) return print(stdout, FAULT_USAGE), 0;
  auto name = leading_name(args, "fault takes a bus name first");
  if (!name) return usage_error(name.error());
  // Skipping the first word is sound because leading_name has refused an empty list.
  auto request = fault_request({args.begin() + 1, args.end()});
  if (!request) return usage_error(request.error());
  auto status = request_faults(*name, *request, ANSWER_WAIT_MS);
  if (!status) return failed(concat({"cannot change bus '", *name, "': ", status.error()}));
  std::printf("bus %s: faults: %s\n", name->c_str(), fault_summary(*status).c_str());
  return 0;
}

}  // namespace rs485::tools
