// Serving a bus: `serve` in the foreground with its TCP and RFC 2217 doors, and
// `hub`, the one a station brings up in the background.
#include <sys/prctl.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backends/rfc2217_server.h"
#include "common/program_name.h"
#include "hub/hub.h"
#include "hub/hub_lifecycle.h"
#include "observe/monitor.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "wire/bus_socket.h"
#include "wire/concat.h"
#include "wire/hub_start.h"
#include "wire/runtime_dir.h"
#include "wire/stop_signals.h"
#include "wire/tcp_listener.h"

namespace rs485::tools {

using namespace rs485::bus;

namespace {

// A year: any longer is as good as never.
constexpr std::size_t MAX_TCP_IDLE_SECONDS = 366 * 24 * 3600;

struct TcpOption {
  Peer at;
  rs485::Frame frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
};

struct TcpOptions {
  std::vector<TcpOption> listeners;
  std::vector<Peer> rfc2217;
  std::size_t max = DEFAULT_TCP_MAX;
  Nanos idle = 0;
};

// The --tcp and --rfc2217 options: each --tcp-rate and --tcp-format applies to the
// --tcp before it.
Result<TcpOptions> tcp_options(const Args& args) {
  TcpOptions options;
  std::vector<TcpOption>& out = options.listeners;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a != "--tcp" && a != "--tcp-rate" && a != "--tcp-format" && a != "--tcp-max" &&
        a != "--tcp-idle" && a != "--rfc2217") {
      return fail(concat({"unknown option ", a}));
    }
    if (i + 1 == args.size()) return fail(concat({a, " needs a value"}));
    std::string_view value = args[++i];
    if (a == "--tcp" || a == "--rfc2217") {
      auto at = parse_tcp_address(value);
      if (!at) return fail(concat({"'", value, "' is not [ADDR:]PORT (an IPv4 address, a port 0 to 65535)"}));
      if (a == "--tcp") {
        out.push_back(TcpOption{*at});
      } else {
        options.rfc2217.push_back(*at);
      }
      continue;
    }
    if (a == "--tcp-max" || a == "--tcp-idle") {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      bool number = ec == std::errc() && end == value.data() + value.size() && n != 0;
      if (a == "--tcp-max") {
        if (!number) {
          return fail(concat({"'", value, "' is not a number of tcp stations (1 or more)"}));
        }
        options.max = n;
      } else {
        if (!number || n > MAX_TCP_IDLE_SECONDS) {
          return fail(concat({"'", value, "' is not a number of seconds (1 to ",
                              std::to_string(MAX_TCP_IDLE_SECONDS), ")"}));
        }
        options.idle = n * SECOND;
      }
      continue;
    }
    if (out.empty()) return fail(concat({a, " belongs after a --tcp"}));
    if (a == "--tcp-rate") {
      auto divisor = divisor_for_rate(value);
      if (!divisor) {
        return fail(concat({"'", value, "' is not a rate a 16550 makes (115200 divided by 1 to 65535)"}));
      }
      out.back().frame.divisor = *divisor;
    } else {
      auto lcr = parse_format(value);
      if (!lcr) return fail(concat({"'", value, "' is not a framing such as 8N1, 7E1 or 8O2"}));
      out.back().frame.lcr = *lcr;
    }
  }
  return options;
}

// Binds the bus's socket under the exclusive lock, so no other hub binds it meanwhile.
Result<UniqueFd> take_bus(const std::filesystem::path& dir, const std::string& name) {
  auto lock = BusLock::take(bus_paths(dir, name).lock, BusLock::Mode::exclusive);
  if (!lock) return fail(concat({"cannot lock bus '", name, "'"}));
  return listen_bus(dir, name);
}

}  // namespace

int serve(const Args& args) {
  hold_standard_streams();
  if (args.size() == 1 && is_help(args[0])) return print(stdout, SERVE_USAGE), 0;
  auto name = leading_name(args, "serve takes one bus name");
  if (!name) return usage_error(name.error());
  auto tcp = tcp_options({args.begin() + 1, args.end()});
  if (!tcp) return usage_error(tcp.error());
  std::vector<TcpListener> listeners;
  for (const TcpOption& t : tcp->listeners) {
    auto l = listen_tcp(t.at, t.frame);
    if (!l) return failed(l.error());
    listeners.push_back(std::move(*l));
  }
  // gensio's thread, where these listen, takes no signals of its own.
  std::shared_ptr<StreamDoor> door;
  std::vector<std::unique_ptr<rs485::Rfc2217Server>> servers;
  for (const Peer& at : tcp->rfc2217) {
    if (!door) door = std::make_shared<StreamDoor>();
    auto server = rs485::Rfc2217Server::start(at, door);
    if (!server) return failed(server.error());
    servers.push_back(std::move(*server));
  }
  auto dir = open_runtime_dir();
  if (!dir) return failed(dir.error());
  auto listener = take_bus(*dir, *name);
  if (!listener) return failed(listener.error());
  // Blocked before it says it serves: a SIGTERM from then on ends the hub's loop cleanly.
  block_stop_signals();
  for (const TcpListener& l : listeners) {
    std::fprintf(stderr, "%s: tcp stations at %s, rate %s\n", program_name(), l.local.text().c_str(),
                 frame_text(l.frame).c_str());
  }
  for (const auto& server : servers) {
    std::fprintf(stderr, "%s: rfc2217 stations at %s, each at the rate it sets\n", program_name(),
                 server->local().text().c_str());
  }
  std::fprintf(stderr, "%s: serving bus '%s' at %s\n", program_name(), name->c_str(),
               bus_paths(*dir, *name).socket.c_str());
  return run_hub(std::move(*listener), HubOptions{*name, *dir, false, tcp->max, tcp->idle},
                 std::move(listeners), std::move(door));
}

// The hub a client brings up: on the socket it bound, passed as HUB_LISTENER_FD.
int hub(const Args& args) {
  if (args.size() != 1) return usage_error("hub takes one bus name");
  auto name = name_argument(args[0]);
  if (!name) return usage_error(name.error());
  if (!is_bus_listener(HUB_LISTENER_FD)) {
    return failed(concat({"hub serves the socket a station has just bound, as descriptor ",
                          std::to_string(HUB_LISTENER_FD), "; to serve a bus yourself, use 'rs485bus serve'"}));
  }
  auto dir = open_runtime_dir();
  if (!dir) return failed(dir.error());
  // What `ps -e` and `top` show; `ps -f` shows the command line, "rs485bus: hub NAME".
  prctl(PR_SET_NAME, "rs485-hub", 0, 0, 0);
  return run_hub(UniqueFd(HUB_LISTENER_FD), HubOptions{.name = *name, .dir = *dir, .exit_when_unused = true});
}

}  // namespace rs485::tools
