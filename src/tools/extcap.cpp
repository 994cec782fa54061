/*
 * Speaks Wireshark's extcap protocol for the buses in the runtime folder. run_extcap has parse
 * turn the words into a Call, then answers one request from it: the interface list, the link type,
 * the settings or a capture. The first three print lines in extcap's brace syntax to standard
 * output and return. A capture hands over to the monitor, which writes its pcap to the fifo
 * Wireshark names.
 */
#include "tools/extcap.h"

#include <cstdio>
#include <optional>
#include <string>

#include "common/program_name.h"
#include "common/version.h"
#include "observe/monitor_session.h"
#include "observe/pcap.h"
#include "tools/usage.h"
#include "wire/concat.h"
#include "wire/runtime_dir.h"

namespace rs485::tools {

namespace {

using bus::FrameMode;
using bus::Framing;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Interfaces are named apart from every other extcap's.
constexpr std::string_view INTERFACE_PREFIX = "rs485-";

// The requests are flags, not one choice, so a call can set several; run_extcap decides which goes
// first. `interface` holds the bus name with the prefix already taken off.
struct Call {
  bool interfaces = false, dlts = false, config = false, capture = false, help = false;
  std::optional<std::string> interface, fifo;
  Framing framing;
};

// As any mistake of rs485bus's is told: a line, and where the usage is.
int refuse(std::string_view message) {
  std::fprintf(stderr, "%s: %.*s\ntry '%s --help'\n", program_name(), static_cast<int>(message.size()),
               message.data(), program_name());
  return EXIT_USAGE;
}

// Wireshark's calls, as "--option value" or "--option=value". The options it
// sends that say nothing to a bus (its version, a capture filter) are taken and
// left alone.
Result<Call> parse(const std::vector<std::string_view>& args) {
  Call call;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first '=' alone, so a value may hold more of them: "--frame=gap=5" gives the
    // option "--frame" and the value "gap=5".
    if (auto eq = a.find('='); eq != std::string_view::npos && a.starts_with("--")) {
      inline_value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // Without an inline value this takes the next word and moves `i` past it, so it must be called
    // just once for an option.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 == args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--extcap-interfaces" || a == "--extcap-dlts" || a == "--extcap-config" || a == "--capture" ||
        a == "-h" || a == "--help") {
      bool& flag = a == "--extcap-interfaces" ? call.interfaces
                   : a == "--extcap-dlts"     ? call.dlts
                   : a == "--extcap-config"   ? call.config
                   : a == "--capture"         ? call.capture
                                              : call.help;
      flag = true;
    } else if (a == "--extcap-version") {
      continue;  // which Wireshark asks: the answers are the same for all
    } else if (a == "--extcap-interface" || a == "--fifo" || a == "--frame" || a == "--extcap-capture-filter") {
      // The value is fetched before the option is looked at, so that a capture filter's text is
      // used up too and not read as an option of its own.
      auto v = value();
      if (!v) return fail(concat({a, " needs a value"}));
      if (a == "--extcap-interface") {
        // Both the prefix and the rest are checked: "rs485-lab" names the bus "lab", while
        // "rs485-" with nothing valid behind it is refused.
        if (!v->starts_with(INTERFACE_PREFIX) || !bus::valid_bus_name(v->substr(INTERFACE_PREFIX.size()))) {
          return fail(concat({"'", *v, "' is no interface of rs485bus (", INTERFACE_PREFIX, "BUS)"}));
        }
        call.interface = std::string(v->substr(INTERFACE_PREFIX.size()));
      } else if (a == "--fifo") {
        call.fifo = std::string(*v);
      } else if (a == "--frame") {
        auto framing = bus::parse_framing(*v);
        if (!framing) return fail(concat({"--frame takes line, gap, gap=N (N > 0) or modbus, not '", *v, "'"}));
        call.framing = *framing;
      }  // a capture filter: every frame is captured
    } else {
      return fail(concat({"unknown option ", a}));
    }
  }
  return call;
}

// Prints the extcap line before opening the folder, so that line is out even when the folder
// cannot be used. With no buses it is the sole line.
int interfaces() {
  std::printf("extcap {version=%s}{display=rs485bus: the virtual RS-485 buses of this user}\n", RS485_VERSION);
  auto dir = bus::open_runtime_dir();
  if (!dir) {
    std::fprintf(stderr, "%s: %s\n", program_name(), dir.error().c_str());
    return EXIT_FAILED;
  }
  for (const std::string& name : bus::bus_names(*dir)) {
    std::printf("interface {value=%.*s%s}{display=RS-485 bus %s}\n", static_cast<int>(INTERFACE_PREFIX.size()),
                INTERFACE_PREFIX.data(), name.c_str(), name.c_str());
  }
  return 0;
}

int config() {
  std::printf(
      "arg {number=0}{call=--frame}{display=Framing}{type=selector}"
      "{tooltip=How the monitor ends a frame (a packet)}\n");
  struct Choice {
    FrameMode mode;
    const char* value;
    const char* display;
  };
  for (const Choice& c : {Choice{FrameMode::line, "line", "line: at CR, or 3 character times of silence"},
                          Choice{FrameMode::gap, "gap", "gap: 3.5 character times of silence"},
                          Choice{FrameMode::modbus, "modbus", "modbus: as Modbus RTU does"}}) {
    // The default is read from a fresh Framing, the same one a Call starts with, so the choice
    // Wireshark preselects matches what a capture without --frame does.
    std::printf("value {arg=0}{value=%s}{display=%s}{default=%s}\n", c.value, c.display,
                c.mode == Framing{}.mode ? "true" : "false");
  }
  return 0;
}

}  // namespace

int run_extcap(const std::vector<std::string_view>& args) {
  auto call = parse(args);
  if (!call) return refuse(call.error());
  if (call->help) return std::fwrite(EXTCAP_USAGE.data(), 1, EXTCAP_USAGE.size(), stdout), 0;
  // Listing the interfaces is answered ahead of the interface check, since Wireshark has no
  // interface to name at that point. The requests below concern one bus and need it.
  if (call->interfaces) return interfaces();
  if (!call->interface) return refuse("--extcap-dlts, --extcap-config and --capture need --extcap-interface rs485-BUS");
  if (call->dlts) {
    std::printf("dlt {number=%u}{name=RTAC_SERIAL}{display=RTAC serial: the bus's frames}\n",
                bus::LINKTYPE_RTAC_SERIAL);
    return 0;
  }
  if (call->config) return config();
  if (!call->capture) return refuse("which of --extcap-interfaces, --extcap-dlts, --extcap-config or --capture?");
  if (!call->fifo) return refuse("--capture needs --fifo PATH");
  bus::MonitorOptions options;
  options.name = *call->interface;
  options.framing = call->framing;
  options.pcap_path = *call->fifo;
  options.pcap_reader_may_leave = true;  // Wireshark stopping the capture
  options.quiet = true;
  return bus::run_monitor(options);
}

}  // namespace rs485::tools
