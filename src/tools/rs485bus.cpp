// rs485bus: runs, watches and lists the virtual RS-485 buses that rs485test
// stations share on this machine.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/client.h"
#include "bus/hub.h"
#include "bus/monitor.h"
#include "bus/protocol.h"
#include "bus/runtime_dir.h"
#include "bus/tcp_station.h"
#include "common/version.h"

namespace {

using namespace rs485::bus;
using rs485::Nanos;
using rs485::UniqueFd;
using rs485::monotonic_now;
using rs485::realtime_now;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int ANSWER_WAIT_MS = 2000;
constexpr Nanos SECOND = 1'000'000'000;

constexpr std::string_view USAGE =
    "Usage: rs485bus COMMAND [OPTIONS]\n"
    "\n"
    "The virtual RS-485 buses rs485test stations share on this machine. A station joins\n"
    "one with RS485_COMn=bus (bus 'default'), bus:NAME, or bus:NAME:echo (it also hears\n"
    "itself); the first station on a bus brings its hub up, and the hub goes a moment\n"
    "after the last one left. Bus names are letters, digits, '.', '_' and '-'.\n"
    "\n"
    "Commands:\n"
    "  monitor [-x] [--log FILE] [NAME]  print every line passing on bus NAME\n"
    "  list                              show the buses and who is on each\n"
    "  serve NAME [--tcp [ADDR:]PORT]... run the hub of bus NAME in the foreground,\n"
    "                                    also taking TCP byte streams as stations\n"
    "  help [COMMAND]                    this text, or a command's\n"
    "\n"
    "Buses live in $XDG_RUNTIME_DIR/rs485, else in /tmp/rs485-UID; only you can reach yours.\n";

constexpr std::string_view MONITOR_USAGE =
    "Usage: rs485bus monitor [-x] [--log FILE] [NAME]\n"
    "\n"
    "Prints each line on bus NAME (default: default) as it passes: the wall-clock time\n"
    "of its first start bit, the time since the previous line, the sender (pid and\n"
    "port), its framing, and its bytes as text, CR as \\r and other control bytes as\n"
    "\\xNN. A line ends at CR, after an idle gap of a few character times, or when\n"
    "another sender or framing takes over. Lines whose characters overlapped another\n"
    "sender's are marked [COLLISION]; lines at a rate (or format) other than most of\n"
    "the bus's traffic, [RATE MISMATCH] (or [FORMAT MISMATCH]). Brings the bus up if\n"
    "nobody serves it. Ctrl-C (or the hub going away) ends it with totals: lines,\n"
    "bytes, collisions and how busy the line was.\n"
    "\n"
    "  -x, --hex    show the bytes in hex as well\n"
    "  --log FILE   also write the lines to FILE\n";

constexpr std::string_view LIST_USAGE =
    "Usage: rs485bus list\n"
    "\n"
    "Shows each bus in the runtime folder with its hub and its clients: pid, kind\n"
    "(station or monitor), port, framing of the last character sent, and echo; for a\n"
    "tcp station, its peer's address and its listener's framing. A bus whose hub\n"
    "died is shown as stale; the next station to use it replaces it.\n";

constexpr std::string_view SERVE_USAGE =
    "Usage: rs485bus serve NAME [--tcp [ADDR:]PORT [--tcp-rate RATE] [--tcp-format FMT]]...\n"
    "\n"
    "Runs the hub of bus NAME in the foreground until Ctrl-C or SIGTERM, instead of\n"
    "letting the first station bring it up. Fails if the bus is already served.\n"
    "\n"
    "  --tcp [ADDR:]PORT  also take raw TCP byte streams as stations (an emulator's\n"
    "                     serial port: QEMU's socket chardev, DOSBox's nullmodem with\n"
    "                     transparent:1), on IPv4 address ADDR (default 127.0.0.1:\n"
    "                     this machine only) and PORT (0: a free one, printed at\n"
    "                     start). Each peer that connects is a station of its own,\n"
    "                     shown as tcp ADDR:PORT; it does not hear itself. Repeatable.\n"
    "  --tcp-rate RATE    the line rate of the stations on the --tcp before it\n"
    "                     (default 9600): what they send is paced at it, what the\n"
    "                     line carries is decoded for them at it. Set it to the\n"
    "                     emulated port's rate: a mismatch gives garbage both ways.\n"
    "  --tcp-format FMT   their framing: 8N1 (default), 7E1, 8O2, 5N1.5 ...\n";

void print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

int usage_error(std::string_view message, std::string_view usage) {
  std::fprintf(stderr, "rs485bus: %.*s\n\n", static_cast<int>(message.size()), message.data());
  print(stderr, usage);
  return EXIT_USAGE;
}

bool is_help(std::string_view a) { return a == "-h" || a == "--help" || a == "help"; }

// SIGINT and SIGTERM as a descriptor to poll, so the loops below notice them.
rs485::UniqueFd stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return rs485::UniqueFd(signalfd(-1, &set, SFD_CLOEXEC));
}

std::optional<std::string> name_argument(std::string_view arg, std::string& error) {
  if (!valid_bus_name(arg)) {
    error = "'" + std::string(arg) + "' is not a bus name (letters, digits, '.', '_', '-', at most " +
            std::to_string(MAX_NAME_LENGTH) + ")";
    return std::nullopt;
  }
  return std::string(arg);
}

struct TcpOption {
  Peer at;
  rs485::Frame frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
};

// The --tcp options: each --tcp-rate and --tcp-format applies to the --tcp before it.
std::optional<std::vector<TcpOption>> tcp_options(const std::vector<std::string_view>& args,
                                                  std::string& error) {
  std::vector<TcpOption> out;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a != "--tcp" && a != "--tcp-rate" && a != "--tcp-format") {
      error = "unknown option " + std::string(a);
      return std::nullopt;
    }
    if (i + 1 == args.size()) {
      error = std::string(a) + " needs a value";
      return std::nullopt;
    }
    std::string_view value = args[++i];
    if (a == "--tcp") {
      auto at = parse_tcp_address(value);
      if (!at) {
        error = "'" + std::string(value) + "' is not [ADDR:]PORT (an IPv4 address, a port 0 to 65535)";
        return std::nullopt;
      }
      out.push_back(TcpOption{*at});
      continue;
    }
    if (out.empty()) {
      error = std::string(a) + " belongs after a --tcp";
      return std::nullopt;
    }
    if (a == "--tcp-rate") {
      auto divisor = divisor_for_rate(value);
      if (!divisor) {
        error = "'" + std::string(value) + "' is not a rate a 16550 makes (115200 divided by 1 to 65535)";
        return std::nullopt;
      }
      out.back().frame.divisor = *divisor;
    } else {
      auto lcr = parse_format(value);
      if (!lcr) {
        error = "'" + std::string(value) + "' is not a framing such as 8N1, 7E1 or 8O2";
        return std::nullopt;
      }
      out.back().frame.lcr = *lcr;
    }
  }
  return out;
}

int serve(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && is_help(args[0])) return print(stdout, SERVE_USAGE), 0;
  if (args.empty() || args[0].starts_with("-")) return usage_error("serve takes one bus name", SERVE_USAGE);
  std::string error;
  auto name = name_argument(args[0], error);
  if (!name) return usage_error(error, SERVE_USAGE);
  auto tcp = tcp_options({args.begin() + 1, args.end()}, error);
  if (!tcp) return usage_error(error, SERVE_USAGE);
  std::vector<TcpListener> listeners;
  for (const TcpOption& t : *tcp) {
    auto l = listen_tcp(t.at, t.frame, error);
    if (!l) {
      std::fprintf(stderr, "rs485bus: %s\n", error.c_str());
      return EXIT_FAILED;
    }
    listeners.push_back(std::move(*l));
  }
  auto dir = open_runtime_dir(error);
  if (!dir) {
    std::fprintf(stderr, "rs485bus: %s\n", error.c_str());
    return EXIT_FAILED;
  }
  UniqueFd listener;
  {
    auto lock = BusLock::take(bus_paths(*dir, *name).lock, BusLock::Mode::exclusive);
    if (!lock) {
      std::fprintf(stderr, "rs485bus: cannot lock bus '%s'\n", name->c_str());
      return EXIT_FAILED;
    }
    listener = listen_bus(*dir, *name, error);
  }
  if (!listener) {
    std::fprintf(stderr, "rs485bus: %s\n", error.c_str());
    return EXIT_FAILED;
  }
  for (const TcpListener& l : listeners) {
    std::fprintf(stderr, "rs485bus: tcp stations at %s, rate %s\n", l.local.text().c_str(),
                 frame_text(l.frame).c_str());
  }
  std::fprintf(stderr, "rs485bus: serving bus '%s' at %s\n", name->c_str(),
               bus_paths(*dir, *name).socket.c_str());
  return run_hub(std::move(listener), HubOptions{*name, *dir, false}, std::move(listeners));
}

class Output {
 public:
  explicit Output(std::FILE* log) : log_(log) {}
  void line(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
    if (log_ != nullptr) {
      std::fprintf(log_, "%s\n", s.c_str());
      std::fflush(log_);
    }
  }
  void lines(std::vector<std::string>& batch) {
    for (const auto& s : batch) line(s);
    batch.clear();
  }

 private:
  std::FILE* log_;
};

int monitor(const std::vector<std::string_view>& args) {
  bool hex = false;
  std::string name(DEFAULT_BUS);
  std::string log_path;
  bool named = false;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (is_help(a)) return print(stdout, MONITOR_USAGE), 0;
    if (a == "-x" || a == "--hex") {
      hex = true;
    } else if (a == "--log") {
      if (i + 1 == args.size()) return usage_error("--log needs a file", MONITOR_USAGE);
      log_path = std::string(args[++i]);
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + std::string(a), MONITOR_USAGE);
    } else if (named) {
      return usage_error("monitor watches one bus", MONITOR_USAGE);
    } else {
      std::string error;
      auto n = name_argument(a, error);
      if (!n) return usage_error(error, MONITOR_USAGE);
      name = *n;
      named = true;
    }
  }
  std::FILE* log = nullptr;
  if (!log_path.empty() && (log = std::fopen(log_path.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "rs485bus: cannot write %s: %s\n", log_path.c_str(), std::strerror(errno));
    return EXIT_FAILED;
  }
  UniqueFd signals = stop_signals();
  Hello hello;
  hello.pid = static_cast<std::uint32_t>(getpid());
  hello.kind = ClientKind::monitor;
  Connection c = connect_bus(name, hello, true);
  std::string error = c.error;
  if (c.status != ConnectStatus::connected || !await_welcome(c.fd.get(), ANSWER_WAIT_MS, error)) {
    std::fprintf(stderr, "rs485bus: cannot monitor bus '%s': %s\n", name.c_str(), error.c_str());
    return EXIT_FAILED;
  }
  std::fprintf(stderr, "rs485bus: monitoring bus '%s'%s; Ctrl-C ends\n", name.c_str(),
               c.started_hub ? " (brought it up)" : "");
  Nanos began = monotonic_now();
  auto wall_offset = static_cast<std::int64_t>(realtime_now()) - static_cast<std::int64_t>(began);
  MonitorView view(hex, wall_offset);
  Output out(log);
  std::vector<std::string> batch;
  Received in;
  bool hub_gone = false;
  while (!hub_gone) {
    int timeout = -1;
    if (auto t = view.next_tick()) {
      Nanos now = monotonic_now();
      timeout = *t <= now ? 0 : static_cast<int>((*t - now) / 1'000'000 + 1);
    }
    pollfd fds[2] = {{c.fd.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      bool closed = false;
      while (in.read(c.fd.get(), closed)) {
        if (in.type() == MsgType::chars) {
          for (const CharRecord& r : in.records<CharRecord>()) view.add(r, batch);
        } else if (in.type() == MsgType::garble) {
          for (std::uint32_t id : in.records<std::uint32_t>()) view.garble(id);
        }
      }
      if (closed) {
        std::fprintf(stderr, "rs485bus: the hub of bus '%s' went away\n", name.c_str());
        hub_gone = true;
      }
    }
    view.tick(monotonic_now(), batch);
    out.lines(batch);
  }
  view.finish(batch);
  out.lines(batch);
  out.line(view.statistics(monotonic_now() - began));
  if (log != nullptr) std::fclose(log);
  return hub_gone ? EXIT_FAILED : 0;
}

const char* kind_text(ClientKind k) {
  switch (k) {
    case ClientKind::station:
      return "station";
    case ClientKind::monitor:
      return "monitor";
    case ClientKind::tcp:
      return "tcp";
    default:
      return "query";
  }
}

void list_one(const std::filesystem::path& socket, const std::string& name) {
  Roster roster;
  std::string error;
  switch (query_roster(socket, ANSWER_WAIT_MS, roster, error)) {
    case QueryStatus::stale:
      std::printf("bus %s: stale (its hub died; the next station on it replaces it)\n", name.c_str());
      return;
    case QueryStatus::failed:
      std::printf("bus %s: unreachable: %s\n", name.c_str(), error.c_str());
      return;
    case QueryStatus::answered:
      break;
  }
  std::printf("bus %s: hub pid %u, %zu on it, %llu characters relayed, %llu collided\n", name.c_str(),
              roster.hub.hub_pid, roster.clients.size(), static_cast<unsigned long long>(roster.hub.chars),
              static_cast<unsigned long long>(roster.hub.collisions));
  for (const RosterEntry& e : roster.clients) {
    if (e.kind == ClientKind::tcp) {
      std::printf("  tcp %s %s\n", e.peer.text().c_str(), frame_text(rs485::Frame{e.divisor, e.lcr}).c_str());
      continue;
    }
    std::string line = "  pid " + std::to_string(e.pid) + " " + kind_text(e.kind);
    if (e.kind == ClientKind::station) {
      line += " COM" + std::to_string(e.com);
      line += e.divisor != 0 ? " " + frame_text(rs485::Frame{e.divisor, e.lcr}) : " (silent so far)";
      if (e.echo) line += " echo";
    }
    std::printf("%s\n", line.c_str());
  }
}

int list(const std::vector<std::string_view>& args) {
  if (!args.empty() && is_help(args[0])) return print(stdout, LIST_USAGE), 0;
  if (!args.empty()) return usage_error("list takes no arguments", LIST_USAGE);
  std::string error;
  auto dir = open_runtime_dir(error);
  if (!dir) {
    std::fprintf(stderr, "rs485bus: %s\n", error.c_str());
    return EXIT_FAILED;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    std::string file = entry.path().filename().string();
    if (file.size() > SOCKET_SUFFIX.size() && file.ends_with(SOCKET_SUFFIX)) {
      names.push_back(file.substr(0, file.size() - SOCKET_SUFFIX.size()));
    }
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) std::printf("no buses in %s\n", dir->c_str());
  for (const auto& n : names) list_one(bus_paths(*dir, n).socket, n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("which command?", USAGE);
  std::string_view command = args.front();
  args.erase(args.begin());
  if (command == "monitor") return monitor(args);
  if (command == "list") return list(args);
  if (command == "serve") return serve(args);
  if (command == "--version" || command == "version") {
    if (!args.empty()) return usage_error("version takes no arguments", USAGE);
    return std::printf("rs485bus %s\n", RS485_VERSION), 0;
  }
  if (is_help(command)) {
    if (args.empty()) return print(stdout, USAGE), 0;
    std::vector<std::string_view> help{"--help"};
    if (args[0] == "monitor") return monitor(help);
    if (args[0] == "list") return list(help);
    if (args[0] == "serve") return serve(help);
    return usage_error("no command " + std::string(args[0]), USAGE);
  }
  return usage_error("no command " + std::string(command), USAGE);
}
