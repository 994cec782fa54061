// `bridge`: a bus joined to a real port through gensio.
#include <vector>

#include "backends/gensio_port.h"
#include "backends/gensio_setting.h"
#include "tools/bridge.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "wire/concat.h"
#include "wire/stop_signals.h"
#include "wire/tcp_listener.h"

namespace rs485::tools {

using namespace rs485::bus;

// Reads the options first and the two plain words after the loop, so options may stand before,
// between or after the bus name and the gensio string. When an option comes twice the last one
// holds. Mistakes return the usage status before the bridge is started.
int bridge(const Args& args) {
  if (args.size() == 1 && is_help(args[0])) return print(stdout, BRIDGE_USAGE), 0;
  std::vector<std::string_view> words;
  rs485::BridgeOptions options;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a == "--listen-only") {
      options.listen_only = true;
    } else if (a == "--echo" || a == "--rate") {
      if (i + 1 == args.size()) return usage_error(concat({a, " needs a value"}));
      std::string_view value = args[++i];
      if (a == "--echo") {
        if (value != "strip" && value != "keep") return usage_error(concat({"--echo takes strip or keep, not '", value, "'"}));
        options.strip_echo = value == "strip";
        continue;
      }
      auto divisor = divisor_for_rate(value);
      if (!divisor) return usage_error(concat({"'", value, "' is not a rate a 16550 makes (115200 divided by 1 to 65535)"}));
      // The divisor is 115200 over the rate, so 9600 gives 12. UART_LCR_WLEN8 alone leaves the
      // parity and stop bits clear: 8 data bits, no parity, one stop bit.
      options.frame = rs485::Frame{*divisor, UART_LCR_WLEN8};
    } else if (a.starts_with("-")) {
      return usage_error(concat({"unknown option ", a}));
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 2) return usage_error("bridge takes a bus name and a gensio string");
  auto name = name_argument(words[0]);
  if (!name) return usage_error(name.error());
  options.bus = *name;
  options.gensio = std::string(words[1]);
  // Parsed just to find mistakes; options keeps the string as typed. A bad string is thus a usage
  // error even in a build that cannot bridge.
  if (auto setting = rs485::parse_gensio_setting(options.gensio); !setting) return usage_error(setting.error());
#if RS485_BRIDGE
  block_stop_signals();
  return rs485::run_bridge(options);
#else
  return failed(rs485::NO_GENSIO);
#endif
}

}  // namespace rs485::tools
