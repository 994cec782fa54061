// rs485bus: runs, watches and lists the virtual RS-485 buses that rs485test
// stations share on this machine. Each command group is in a file of its own.
#include <cstdio>
#include <exception>
#include <new>

#include "common/program_name.h"
#include "common/version.h"
#include "tools/commands.h"
#include "tools/extcap.h"
#include "tools/usage.h"
#include "wire/concat.h"
#include "wire/hub_start.h"

namespace {

using namespace rs485::tools;
using rs485::concat;

// The last resort for a command: whatever escapes it is told in a line, not an abort.
int guarded(int (*command)(const Args&), const Args& args) {
  try {
    return command(args);
  } catch (const std::bad_alloc&) {
    return failed("out of memory");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  // Wireshark runs its extcaps by their file names.
  if (std::string_view(rs485::program_name()) == EXTCAP_LINK_NAME) return guarded(run_extcap, args);
  if (args.empty()) return usage_error("which command?");
  std::string_view command = args.front();
  args.erase(args.begin());
  if (command == "monitor") return monitor(args);
  if (command == "list") return list(args);
  if (command == "serve") return serve(args);
  if (command == "pty") return pty(args);
  if (command == "--version" || command == "version") {
    if (!args.empty()) return usage_error("version takes no arguments");
    return std::printf("rs485bus %s\n", RS485_VERSION), 0;
  }
  if (command == "fault") return fault(args);
  if (command == "timeline") return guarded(timeline, args);
  if (command == "bridge") return bridge(args);
  if (command == "extcap") return guarded(run_extcap, args);
  if (command == rs485::bus::HUB_COMMAND) return hub(args);
  if (is_help(command)) {
    if (args.empty()) return print(stdout, USAGE), 0;
    Args help{"--help"};
    if (args[0] == "monitor") return monitor(help);
    if (args[0] == "list") return list(help);
    if (args[0] == "serve") return serve(help);
    if (args[0] == "fault") return fault(help);
    if (args[0] == "pty") return pty(help);
    if (args[0] == "timeline") return timeline(help);
    if (args[0] == "bridge") return bridge(help);
    if (args[0] == "extcap") return run_extcap(help);
    return usage_error(concat({"no command ", args[0]}));
  }
  return usage_error(concat({"no command ", command}));
}
