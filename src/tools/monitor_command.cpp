// `monitor`: watching a bus as it happens.
#include "observe/monitor_session.h"
#include "tools/commands.h"
#include "tools/fault_args.h"
#include "tools/usage.h"
#include "wire/concat.h"
#include "wire/runtime_dir.h"

namespace rs485::tools {

using namespace rs485::bus;

// The error texts below spell out this limit and the next in digits, so a change here needs one
// there.
constexpr std::uint64_t MAX_STATS_SECONDS = 86'400;
constexpr std::uint64_t MAX_REPLY_TIMEOUT_MS = 3'600'000;

// Fills MonitorOptions word by word and starts the session after the whole line has been read. An
// option's value is taken together with it, so in "--log --help" the second word is a file name
// and not a call for help.
int monitor(const Args& args) {
  MonitorOptions options;
  options.name = DEFAULT_BUS;
  // options.name holds the default bus from the start, so it cannot show whether a name was given;
  // this flag does, and a second name is refused.
  bool named = false;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (is_help(a)) return print(stdout, MONITOR_USAGE), 0;
    if (a == "-x" || a == "--hex") {
      options.hex = true;
    } else if (a == "--date") {
      options.date = true;
    } else if (a == "--json") {
      options.json = true;
    } else if (a == "--stats" || a.starts_with("--stats=")) {
      options.stats = true;
      // Plain --stats leaves stats_every as it was. "--stats=10" sets it to ten seconds; the text
      // after '=' must be a whole number, and 0 is refused.
      if (a != "--stats") {
        auto every = whole_number(a.substr(a.find('=') + 1), MAX_STATS_SECONDS);
        if (!every || *every == 0) return usage_error(concat({"--stats= takes seconds, 1 to 86400, not '", a.substr(8), "'"}));
        options.stats_every = *every * SECOND;
      }
    } else if (a == "--reply-timeout") {
      if (i + 1 == args.size()) return usage_error("--reply-timeout needs a value");
      auto ms = whole_number(args[++i], MAX_REPLY_TIMEOUT_MS);
      // `i` has moved on to the value by now, so args[i] is the text that was refused.
      if (!ms || *ms == 0) return usage_error(concat({"--reply-timeout takes milliseconds, 1 to 3600000, not '", args[i], "'"}));
      options.reply_timeout = *ms * MILLISECOND;
    } else if (a == "--pcap-legacy") {
      options.pcap_legacy = true;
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
  // Checked after the loop so that --pcap may come before or after --pcap-legacy.
  if (options.pcap_legacy && options.pcap_path.empty()) return usage_error("--pcap-legacy goes with --pcap FILE");
  return run_monitor(options);
}

}  // namespace rs485::tools
