// rs485bus: runs, watches and lists the virtual RS-485 buses that rs485test
// stations share on this machine.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus_list.h"
#include "bus/client.h"
#include "bus/concat.h"
#include "bus/fault.h"
#include "bus/hub.h"
#include "bus/hub_lifecycle.h"
#include "bus/monitor.h"
#include "bus/monitor_session.h"
#include "bus/pcap.h"
#include "bus/protocol.h"
#include "bus/pty_session.h"
#include "bus/runtime_dir.h"
#include "bus/stop_signals.h"
#include "bus/tcp_station.h"
#include "bus/timeline.h"
#include "backends/gensio_port.h"
#include "backends/gensio_setting.h"
#include "backends/rfc2217_server.h"
#include "common/result.h"
#include "common/version.h"
#include "tools/bridge.h"

namespace {

using namespace rs485::bus;
using rs485::concat;
using rs485::fail;
using rs485::MICROSECOND;
using rs485::MILLISECOND;
using rs485::Result;
using rs485::UniqueFd;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int ANSWER_WAIT_MS = 2000;

constexpr std::string_view USAGE =
    "Usage: rs485bus COMMAND [OPTIONS]\n"
    "\n"
    "The virtual RS-485 buses rs485test stations share on this machine. A station joins\n"
    "one with RS485_COMn=bus (bus 'default'), bus:NAME, or bus:NAME:echo (it also hears\n"
    "itself); the first station on a bus brings its hub up, and the hub goes a moment\n"
    "after the last one left. Bus names are letters, digits, '.', '_' and '-'.\n"
    "\n"
    "Commands:\n"
    "  monitor [-x] [--frame MODE] [--log FILE] [--pcap FILE] [NAME]\n"
    "                                    print every frame passing on bus NAME\n"
    "  list                              show the buses and who is on each\n"
    "  serve NAME [--tcp [ADDR:]PORT]... run the hub of bus NAME in the foreground,\n"
    "             [--rfc2217 [ADDR:]PORT]...\n"
    "                                    also taking TCP byte streams and RFC 2217\n"
    "                                    clients as stations\n"
    "  bridge [--listen-only] [--echo strip|keep] [--rate R] NAME GENSIO\n"
    "                                    join a real RS-485 line to bus NAME\n"
    "  fault NAME [--flip P] [--drop P] [--stuck-low MS] [--babble] [--delay US]\n"
    "             [--clear] [--seed N]   make a running bus misbehave on purpose\n"
    "  timeline FILE -o OUT.svg          draw a monitor's log or capture\n"
    "  version, --version                the version of rs485bus\n"
    "  help [COMMAND]                    this text, or a command's\n"
    "\n"
    "Buses live in $XDG_RUNTIME_DIR/rs485, else in /tmp/rs485-UID; only you can reach yours.\n";

constexpr std::string_view MONITOR_USAGE =
    "Usage: rs485bus monitor [-x] [--frame MODE] [--color WHEN] [--date] [--log FILE]\n"
    "                        [--pcap FILE] [NAME]\n"
    "\n"
    "Prints each frame on bus NAME (default: default) as it passes: the wall-clock time\n"
    "of its first start bit, the time since the previous frame, the sender (pid and\n"
    "port), its framing, and its bytes as text, CR as \\r and other control bytes as\n"
    "\\xNN. A frame also ends when another sender or framing takes over. Frames whose\n"
    "characters overlapped another sender's are marked [COLLISION]; frames at a rate\n"
    "(or format) other than most of the bus's traffic, [RATE MISMATCH] (or [FORMAT\n"
    "MISMATCH]). Brings the bus up if nobody serves it. Ctrl-C (or the hub going away)\n"
    "ends it with totals: frames, bytes, collisions and how busy the line was.\n"
    "\n"
    "  -x, --hex       show the bytes in hex as well\n"
    "  --frame MODE    how frames end: line (default) at CR, or after 3 character\n"
    "                  times of silence; gap[=N] after N character times of silence\n"
    "                  (default 3.5); modbus as Modbus RTU does (3.5 character times,\n"
    "                  1.75 ms above 19200 bit/s), with the slave, function and any\n"
    "                  exception shown, the bytes in hex and a bad CRC marked [BAD CRC]\n"
    "  --color WHEN    each sender in a colour of its own: auto (default: when standard\n"
    "                  output is a terminal and NO_COLOR is not set), always, never\n"
    "  --date          the date too: 2026-12-23T15:04:05.123456\n"
    "  --log FILE      also write the lines to FILE (no colour), under a line naming\n"
    "                  the version, bus, start and framing; rs485bus timeline reads it\n"
    "  --pcap FILE     also write each frame to FILE as it completes, for Wireshark:\n"
    "                  pcap with nanosecond stamps, link type 250 (RTAC serial);\n"
    "                  collisions as framing errors, a line held low as a break\n";

constexpr std::string_view TIMELINE_USAGE =
    "Usage: rs485bus timeline FILE -o OUT.svg [--rate RATE] [--format FMT]\n"
    "\n"
    "Draws the frames of a monitor's --log or --pcap FILE as a picture: one lane per\n"
    "sender, each frame a bar from its first start bit to its last stop bit, those\n"
    "that collided in red, the silences between frames labelled, and a time axis.\n"
    "Plain SVG, for any browser. A capture names no senders or rates: its frames go\n"
    "in one lane, as long as they last at --rate (default 9600) and --format (8N1).\n"
    "\n"
    "  -o FILE         where the SVG goes (- for standard output)\n"
    "  --rate RATE     a capture's line rate\n"
    "  --format FMT    a capture's framing: 8N1, 8E1, 7E1 ...\n";

constexpr std::string_view LIST_USAGE =
    "Usage: rs485bus list\n"
    "\n"
    "Shows each bus in the runtime folder with its hub and its clients: pid, kind\n"
    "(station, monitor, pty or bridge), port, framing of the last character sent,\n"
    "and echo; for a tcp or rfc2217 station, its peer's address and its framing; for\n"
    "a pty station, its link and the rate its program set, with the link's frame; for\n"
    "a bridge, its gensio string and the line's framing; and the faults\n"
    "`rs485bus fault` set on it, with how many of each so far. A bus whose hub\n"
    "died is shown as stale; the next station to use it replaces it.\n";

constexpr std::string_view SERVE_USAGE =
    "Usage: rs485bus serve NAME [--tcp [ADDR:]PORT [--tcp-rate RATE] [--tcp-format FMT]]...\n"
    "                           [--rfc2217 [ADDR:]PORT]... [--tcp-max N]\n"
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
    "  --tcp-format FMT   their framing: 8N1 (default), 7E1, 8O2, 5N1.5 ...\n"
    "  --rfc2217 [ADDR:]PORT\n"
    "                     also take telnet RFC 2217 clients as stations (pyserial's\n"
    "                     rfc2217://, gensio's telnet(rfc2217),tcp,HOST,PORT), on\n"
    "                     ADDR (default 127.0.0.1) and PORT as for --tcp. Each client\n"
    "                     sets its own rate and framing, 9600 8N1 until it does, and\n"
    "                     is a station at them, shown as tcp ADDR:PORT. Repeatable.\n"
    "  --tcp-max N        at most N tcp and rfc2217 stations at once (default 64);\n"
    "                     more are hung up on at once, and counted on standard error\n"
    "\n"
    "A tcp or rfc2217 listener has no access control: on 127.0.0.1 every user of this\n"
    "machine can join the bus through it, and on another address anyone who reaches it.\n";

constexpr std::string_view FAULT_USAGE =
    "Usage: rs485bus fault NAME [--flip P] [--drop P] [--stuck-low MS] [--babble]\n"
    "                           [--delay US] [--clear] [--seed N]\n"
    "\n"
    "Makes the running bus NAME misbehave, for testing a protocol against a bad line,\n"
    "then prints the bus's faults as they now stand (with no option, only that).\n"
    "Each call changes only the settings it names; --clear goes first. The monitor\n"
    "marks the lines that met a fault ([FAULT flip 2], [FAULT babble] ...) and counts\n"
    "them; list shows the faults and how many of each so far.\n"
    "\n"
    "  --flip P        a bit error per character with probability P (0 to 1): one of\n"
    "                  its data bits inverted, the same for every listener\n"
    "  --drop P        characters lost with probability P: no station gets them\n"
    "                  (monitors still see them, marked)\n"
    "  --stuck-low MS  a station holding the line low for MS ms from now, as a break\n"
    "                  every receiver sees, colliding with whatever is sent then;\n"
    "                  0 (or --clear) lets go within half a second\n"
    "  --babble        a station sending bursts of random bytes, at one of the bus's\n"
    "                  rates, every 0.2 to 2 s, until cleared\n"
    "  --delay US      every character reaches stations US microseconds later\n"
    "  --clear         every fault off\n"
    "  --seed N        restart the fault generator at N: the same characters then\n"
    "                  meet the same faults\n";

constexpr std::string_view PTY_USAGE =
    "Usage: rs485bus pty [--echo] NAME LINK[:FRAME]...\n"
    "\n"
    "Makes each LINK a symbolic link to a new pseudo-terminal that is a station on bus\n"
    "NAME (brought up if nobody serves it), prints 'LINK -> /dev/pts/N' for each, and\n"
    "runs until Ctrl-C, SIGTERM or SIGHUP; then it removes its links. Any serial program\n"
    "(pyserial, picocom, mbpoll, libmodbus) opens LINK as it would a real port.\n"
    "\n"
    "The line rate is the program's own, as it sets it with termios, followed while it\n"
    "runs: any rate 115200 divides to exactly, 50 to 115200 (230400 puts the link off\n"
    "the line, said on standard error). What the program writes goes on the line at\n"
    "that rate, character after character, and collides like any station's; the rest\n"
    "waits in the pty, so the writer blocks as on a real port. It reads each character\n"
    "once its stop bit has passed, silences kept. While no program holds the port, what\n"
    "the line carries is lost, as on a closed port.\n"
    "\n"
    "Linux ptys force 8 data bits and no parity, so FRAME gives them: 8N1 (default),\n"
    "8E1, 7O1, 8N2 ... Stop bits are 2 if FRAME or the program's CSTOPB says so.\n"
    "A LINK that exists is left alone and refused, unless it is a symbolic link to\n"
    "nothing. `list` shows each link with its rate and frame; the monitor names it.\n"
    "\n"
    "  --echo   each link also hears what it sends, as some 2-wire adapters do\n";
constexpr std::string_view BRIDGE_USAGE =
    "Usage: rs485bus bridge [--listen-only] [--echo strip|keep] [--rate R] NAME GENSIO\n"
    "\n"
    "Joins a real RS-485 line to bus NAME, through an adapter or network serial port\n"
    "as gensio reaches it: serialdev,/dev/ttyUSB0, tcp,HOST,PORT (raw) or\n"
    "telnet(rfc2217),tcp,HOST,PORT. What the line carries goes on the bus, stamped\n"
    "when it arrived, so monitors show the real bus; what virtual stations send goes\n"
    "out on the line as each character starts, decoded at the line's framing (another\n"
    "rate gives garbage, as on the bus). The line runs at the bus's most common\n"
    "framing, followed as it changes, unless --rate fixes it. A lost adapter is told\n"
    "once and reopened every 500 ms, with its settings sent again. Brings the bus up\n"
    "if nobody serves it; runs until Ctrl-C or SIGTERM.\n"
    "\n"
    "  --listen-only     never transmit: a sniffer on an adapter of its own\n"
    "  --echo strip      the adapter hears what it sends (two-wire): those characters\n"
    "                    are taken out and checked; one that came back different\n"
    "                    collided on the real line and is marked as a collision\n"
    "  --echo keep       everything the adapter hears goes on the bus (the default)\n"
    "  --rate R          the line's rate, 8N1 (R: a rate a 16550 makes)\n";

void print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// One line naming the mistake; the usage is there for the asking.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "rs485bus: %.*s\ntry 'rs485bus --help'\n", static_cast<int>(message.size()),
               message.data());
  return EXIT_USAGE;
}

int failed(std::string_view message) {
  std::fprintf(stderr, "rs485bus: %.*s\n", static_cast<int>(message.size()), message.data());
  return EXIT_FAILED;
}

bool is_help(std::string_view a) { return a == "-h" || a == "--help" || a == "help"; }

Result<std::string> name_argument(std::string_view arg) {
  if (!valid_bus_name(arg)) return fail(bad_bus_name(arg));
  return std::string(arg);
}

// COMMAND NAME [OPTIONS]: the bus name, or `missing` when there is none.
Result<std::string> leading_name(const std::vector<std::string_view>& args, std::string_view missing) {
  if (args.empty() || args[0].starts_with("-")) return fail(std::string(missing));
  return name_argument(args[0]);
}

struct TcpOption {
  Peer at;
  rs485::Frame frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
};

struct TcpOptions {
  std::vector<TcpOption> listeners;
  std::vector<Peer> rfc2217;
  std::size_t max = DEFAULT_TCP_MAX;
};

// The --tcp and --rfc2217 options: each --tcp-rate and --tcp-format applies to the
// --tcp before it.
Result<TcpOptions> tcp_options(const std::vector<std::string_view>& args) {
  TcpOptions options;
  std::vector<TcpOption>& out = options.listeners;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a != "--tcp" && a != "--tcp-rate" && a != "--tcp-format" && a != "--tcp-max" && a != "--rfc2217") {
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
    if (a == "--tcp-max") {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
        return fail(concat({"'", value, "' is not a number of tcp stations (1 or more)"}));
      }
      options.max = n;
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

int serve(const std::vector<std::string_view>& args) {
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
    std::fprintf(stderr, "rs485bus: tcp stations at %s, rate %s\n", l.local.text().c_str(),
                 frame_text(l.frame).c_str());
  }
  for (const auto& server : servers) {
    std::fprintf(stderr, "rs485bus: rfc2217 stations at %s, each at the rate it sets\n",
                 server->local().text().c_str());
  }
  std::fprintf(stderr, "rs485bus: serving bus '%s' at %s\n", name->c_str(),
               bus_paths(*dir, *name).socket.c_str());
  return run_hub(std::move(*listener), HubOptions{*name, *dir, false, tcp->max}, std::move(listeners),
                 std::move(door));
}

int monitor(const std::vector<std::string_view>& args) {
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

// A whole number no larger than `max`, all of `text`.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

std::optional<double> probability(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0 || v > 1) {
    return std::nullopt;
  }
  return v;
}

Result<FaultRequest> fault_request(const std::vector<std::string_view>& args) {
  FaultRequest r;
  FaultSettings& s = r.settings;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a == "--clear") {
      r.changes |= FAULT_CLEAR;
      continue;
    }
    if (a == "--babble") {
      r.changes |= FAULT_BABBLE;
      s.babble = 1;
      continue;
    }
    if (a != "--flip" && a != "--drop" && a != "--stuck-low" && a != "--delay" && a != "--seed") {
      return fail(concat({"unknown option ", a}));
    }
    if (i + 1 == args.size()) return fail(concat({a, " needs a value"}));
    std::string_view value = args[++i];
    auto bad = [&](std::string_view what) { return fail(concat({a, " takes ", what, ", not '", value, "'"})); };
    if (a == "--flip" || a == "--drop") {
      auto p = probability(value);
      if (!p) return bad("a probability from 0 to 1");
      r.changes |= a == "--flip" ? FAULT_FLIP : FAULT_DROP;
      (a == "--flip" ? s.flip : s.drop) = *p;
    } else if (a == "--stuck-low") {
      auto ms = whole_number(value, MAX_HOLD_LOW / MILLISECOND);
      if (!ms) return bad(concat({"milliseconds from 0 to ", std::to_string(MAX_HOLD_LOW / MILLISECOND)}));
      r.changes |= FAULT_HOLD_LOW;
      r.hold_low = *ms * MILLISECOND;
    } else if (a == "--delay") {
      auto us = whole_number(value, MAX_DELAY / MICROSECOND);
      if (!us) return bad(concat({"microseconds from 0 to ", std::to_string(MAX_DELAY / MICROSECOND)}));
      r.changes |= FAULT_DELAY;
      s.delay = *us * MICROSECOND;
    } else {
      auto seed = whole_number(value, ~std::uint64_t{0});
      if (!seed) return bad("a whole number");
      r.changes |= FAULT_SEED;
      s.seed = *seed;
    }
  }
  return r;
}

int fault(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && is_help(args[0])) return print(stdout, FAULT_USAGE), 0;
  auto name = leading_name(args, "fault takes a bus name first");
  if (!name) return usage_error(name.error());
  auto request = fault_request({args.begin() + 1, args.end()});
  if (!request) return usage_error(request.error());
  auto status = request_faults(*name, *request, ANSWER_WAIT_MS);
  if (!status) return failed(concat({"cannot change bus '", *name, "': ", status.error()}));
  std::printf("bus %s: faults: %s\n", name->c_str(), fault_summary(*status).c_str());
  return 0;
}

int pty(const std::vector<std::string_view>& args) {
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
  if (rest.size() - 1 > MAX_PTY_LINKS) return usage_error("pty takes at most 255 links");
  for (std::size_t i = 1; i < rest.size(); i++) {
    auto spec = parse_pty_link(rest[i]);
    if (!spec) return usage_error(concat({"'", rest[i], "' is not LINK or LINK:FRAME (8N1, 8E1, 7O2 ...)"}));
    for (const PtyLinkSpec& other : options.links) {
      if (other.path == spec->path) return usage_error(concat({"link ", spec->path, " is named twice"}));
    }
    options.links.push_back(*spec);
  }
  return run_pty(options);
}

Result<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(concat({"cannot read ", path}));
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int timeline(const std::vector<std::string_view>& args) {
  std::optional<std::string> input, output;
  rs485::Frame frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (is_help(a)) return print(stdout, TIMELINE_USAGE), 0;
    if (a == "-o" || a == "--rate" || a == "--format") {
      if (i + 1 == args.size()) return usage_error(concat({a, " needs a value"}));
      std::string_view value = args[++i];
      if (a == "-o") {
        output = std::string(value);
      } else if (a == "--rate") {
        auto divisor = divisor_for_rate(value);
        if (!divisor) return usage_error(concat({"'", value, "' is not a rate a 16550 makes (115200 divided by 1 to 65535)"}));
        frame.divisor = *divisor;
      } else {
        auto lcr = parse_format(value);
        if (!lcr) return usage_error(concat({"'", value, "' is not a framing such as 8N1, 7E1 or 8O2"}));
        frame.lcr = *lcr;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(concat({"unknown option ", a}));
    } else if (input) {
      return usage_error("timeline draws one file");
    } else {
      input = std::string(a);
    }
  }
  if (!input) return usage_error("timeline takes a --log or --pcap file");
  if (!output) return usage_error("timeline needs -o FILE for the SVG");
  auto bytes = read_whole(*input);
  if (!bytes) return failed(bytes.error());
  Result<Timeline> t = fail("");
  if (looks_like_pcap(*bytes)) {
    auto records = read_pcap(*bytes);
    if (!records) return failed(concat({*input, ": ", records.error()}));
    if (records->empty()) return failed(concat({*input, ": no frames in it"}));
    t = capture_timeline(*records, frame);
  } else {
    t = read_monitor_log(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (!t) return failed(concat({*input, ": ", t.error()}));
  std::string svg = timeline_svg(*t);
  if (*output == "-") return print(stdout, svg), 0;
  std::ofstream out(*output, std::ios::binary);
  out << svg;
  out.close();
  if (!out) return failed(concat({"cannot write ", *output}));
  return 0;
}

int bridge(const std::vector<std::string_view>& args) {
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
  if (auto setting = rs485::parse_gensio_setting(options.gensio); !setting) return usage_error(setting.error());
#if RS485_BRIDGE
  block_stop_signals();
  return rs485::run_bridge(options);
#else
  return failed(rs485::NO_GENSIO);
#endif
}

int list(const std::vector<std::string_view>& args) {
  if (!args.empty() && is_help(args[0])) return print(stdout, LIST_USAGE), 0;
  if (!args.empty()) return usage_error("list takes no arguments");
  return list_buses();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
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
  if (command == "timeline") return timeline(args);
  if (command == "bridge") return bridge(args);
  if (is_help(command)) {
    if (args.empty()) return print(stdout, USAGE), 0;
    std::vector<std::string_view> help{"--help"};
    if (args[0] == "monitor") return monitor(help);
    if (args[0] == "list") return list(help);
    if (args[0] == "serve") return serve(help);
    if (args[0] == "fault") return fault(help);
    if (args[0] == "pty") return pty(help);
    if (args[0] == "timeline") return timeline(help);
    if (args[0] == "bridge") return bridge(help);
    return usage_error(concat({"no command ", args[0]}));
  }
  return usage_error(concat({"no command ", command}));
}
