// `monitor`: watching a bus as it happens.
#include "observe/monitor_session.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "wire/concat.h"
#include "wire/runtime_dir.h"

namespace rs485::tools {

using namespace rs485::bus;

int monitor(const Args& args) {
  MonitorOptions options;
  options.name = DEFAULT_BUS;
  bool named = false;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (is_help(a)) return print(stdout, MONITOR_USAGE), 0;
    if (a == "-x" || a == "--hex") {
      options.hex = true;
    } else if (a == "--date") {
      options.date = true;
    } else if (a == "--log" || a == "--pcap" || a == "--frame" || a == "--color") {
      if (i + 1 == args.size()) return usage_error(concat({a, a == "--log" || a == "--pcap" ? " needs a file" : " needs a value"}));
      std::string_view value = args[++i];
      if (a == "--log") {
        options.log_path = std::string(value);
      } else if (a == "--pcap") {
        options.pcap_path = std::string(value);
      } else if (a == "--frame") {
        auto framing = parse_framing(value);
        if (!framing) return usage_error(concat({"--frame takes line, gap, gap=N (N > 0) or modbus, not '", value, "'"}));
        options.framing = *framing;
      } else if (value == "auto" || value == "always" || value == "never") {
        options.colour = value == "auto" ? ColourWhen::automatic : value == "always" ? ColourWhen::always : ColourWhen::never;
      } else {
        return usage_error(concat({"--color takes auto, always or never, not '", value, "'"}));
      }
    } else if (!a.empty() && a[0] == '-') {
      return usage_error(concat({"unknown option ", a}));
    } else if (named) {
      return usage_error("monitor watches one bus");
    } else {
      auto n = name_argument(a);
      if (!n) return usage_error(n.error());
      options.name = *n;
      named = true;
    }
  }
  return run_monitor(options);
}

}  // namespace rs485::tools
