// rs485bus: runs, watches and lists the virtual RS-485 buses that rs485test
// stations share on this machine.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bus_list.h"
#include "wire/client.h"
#include "wire/concat.h"
#include "hub/diagnostics.h"
#include "hub/fault.h"
#include "hub/hub.h"
#include "hub/hub_lifecycle.h"
#include "wire/bus_socket.h"
#include "observe/monitor.h"
#include "observe/monitor_session.h"
#include "observe/output_file.h"
#include "observe/pcap.h"
#include "wire/protocol.h"
#include "endpoints/pty_session.h"
#include "wire/runtime_dir.h"
#include "wire/stop_signals.h"
#include "wire/tcp_station.h"
#include "observe/timeline.h"
#include "backends/gensio_port.h"
#include "backends/gensio_setting.h"
#include "backends/rfc2217_server.h"
#include "common/result.h"
#include "common/version.h"
#include "tools/fault_args.h"
#include "tools/usage.h"
#include "tools/bridge.h"
#include "common/program_name.h"

using rs485::program_name;

namespace {

using namespace rs485::bus;
using rs485::concat;
using rs485::fail;
using rs485::MICROSECOND;
using rs485::MILLISECOND;
using rs485::Nanos;
using rs485::Result;
using rs485::SECOND;
using rs485::UniqueFd;
using namespace rs485::tools;

// A command that could not do its work exits with 1 through failed(); one whose words were refused
// exits with 2 through usage_error(). Scripts can tell the two apart, so a new error path has to
// choose between them.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int ANSWER_WAIT_MS = 2000;

// Writes by length rather than up to a zero, so a view that is not terminated prints in full and a
// '%' in the text is not taken as a format.
void print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// One line naming the mistake; the usage is there for the asking.
int usage_error(std::string_view message) {
  // %.*s takes its length as an int, hence the cast; plain %s would read past a view that has no
  // terminating zero.
  std::fprintf(stderr, "%s: %.*s\ntry '%s --help'\n", program_name(), static_cast<int>(message.size()),
               message.data(), program_name());
  return EXIT_USAGE;
}

// For work that went wrong after the command line was accepted, so it leaves out the pointer to
// --help that usage_error adds.
int failed(std::string_view message) {
  std::fprintf(stderr, "%s: %.*s\n", program_name(), static_cast<int>(message.size()), message.data());
  return EXIT_FAILED;
}

// The bare word counts too: `list help` prints the usage and does not look for a bus called
// "help".
bool is_help(std::string_view a) { return a == "-h" || a == "--help" || a == "help"; }

// A bus name typed by the user passes here, directly or through leading_name, before a path or
// socket is made from it. The callers turn its error into a usage error, so a bad name ends with
// status 2.
Result<std::string> name_argument(std::string_view arg) {
  if (!valid_bus_name(arg)) return fail(bad_bus_name(arg));
  return std::string(arg);
}

// COMMAND NAME [OPTIONS]: the bus name, or `missing` when there is none.
Result<std::string> leading_name(const std::vector<std::string_view>& args, std::string_view missing) {
  // A leading dash means an option stands where the name belongs: `serve --tcp 5000` gets the
  // caller's `missing` text instead of a complaint about a bus called "--tcp".
  if (args.empty() || args[0].starts_with("-")) return fail(std::string(missing));
  return name_argument(args[0]);
}

// A year: any longer is as good as never.
constexpr std::size_t MAX_TCP_IDLE_SECONDS = 366 * 24 * 3600;

// One address to listen on with line settings of its own. Rate and format are overwritten
// separately, so `--tcp 5000 --tcp-rate 9600` keeps the default 8 data bits.
struct TcpOption {
  Peer at;
  rs485::Frame frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
};

// What serve's options come to. `max` and `idle` hold for the whole hub, not for one listener. The
// parser refuses --tcp-idle 0, so an `idle` of 0 means that the option was not given.
struct TcpOptions {
  std::vector<TcpOption> listeners;
  std::vector<Peer> rfc2217;
  std::size_t max = DEFAULT_TCP_MAX;
  Nanos idle = 0;
};

// The --tcp and --rfc2217 options: each --tcp-rate and --tcp-format applies to the
// --tcp before it.
Result<TcpOptions> tcp_options(const std::vector<std::string_view>& args) {
  TcpOptions options;
  std::vector<TcpOption>& out = options.listeners;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    // Tested before the check for a value, so an unknown option at the end of the line is reported
    // as unknown, not as lacking a value. A new option must be added here as well as below.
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
      // from_chars stops at the first character that is no digit without calling it an error: for
      // "10s" it yields 10 with `ec` clear, and only the comparison of `end` refuses it. A number
      // too large for size_t sets `ec`, and 0 is refused by the last test.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      bool number = ec == std::errc() && end == value.data() + value.size() && n != 0;
      if (a == "--tcp-max") {
        if (!number) {
          return fail(concat({"'", value, "' is not a number of tcp stations (1 or more)"}));
        }
        options.max = n;
      } else {
        // The limit is 31,622,400 seconds. It is tested before the multiplication into Nanos
        // below, so a huge count never reaches that product.
        if (!number || n > MAX_TCP_IDLE_SECONDS) {
          return fail(concat({"'", value, "' is not a number of seconds (1 to ",
                              std::to_string(MAX_TCP_IDLE_SECONDS), ")"}));
        }
        options.idle = n * SECOND;
      }
      continue;
    }
    // Only --tcp-rate and --tcp-format get this far, and both change out.back(), which an empty
    // vector does not have. In `--tcp 5000 --tcp-rate 9600 --tcp 5001` the rate goes to 5000,
    // while 5001 keeps the default.
    if (out.empty()) return fail(concat({a, " belongs after a --tcp"}));
    if (a == "--tcp-rate") {
      // The rate is kept as the divisor of 115200 that a 16550 is given: 9600 becomes 12, 115200
      // becomes 1.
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
  // Held in a local so that it outlasts the call to listen_bus: the result is built before `lock`
  // goes out of scope. A temporary here would be gone before the bind.
  auto lock = BusLock::take(bus_paths(dir, name).lock, BusLock::Mode::exclusive);
  if (!lock) return fail(concat({"cannot lock bus '", name, "'"}));
  return listen_bus(dir, name);
}

// Opens everything before it announces anything: TCP listeners, RFC 2217 servers, the runtime
// directory, then the bus socket. A port that cannot be had therefore ends the command before the
// bus is bound, and whoever waits for the "serving bus" line knows that the doors are already
// open.
int serve(const std::vector<std::string_view>& args) {
  hold_standard_streams();
  if (args.size() == 1 && is_help(args[0])) return print(stdout, SERVE_USAGE), 0;
  auto name = leading_name(args, "serve takes one bus name");
  if (!name) return usage_error(name.error());
  // leading_name has refused an empty list, so begin() + 1 is valid; with a name alone the range
  // is empty and the defaults stand.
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
  // The servers share one StreamDoor, made at the first --rfc2217 address; without such an address
  // `door` stays null and run_hub is handed that null. The vector owns the servers and is not
  // moved into run_hub, so it has to stay in this scope until the hub returns.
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
  // The address comes from the listener, not from the option: port 0 is accepted on the command
  // line, and with it the system picks the port.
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
  // HubOptions is filled by position here, so these five values must keep the order of its fields;
  // a bool and a number that changed places could still compile.
  return run_hub(std::move(*listener), HubOptions{*name, *dir, false, tcp->max, tcp->idle},
                 std::move(listeners), std::move(door));
}

// Options and the bus name may come in any order, and a repeated option takes its last value.
// Words are judged from left to right, so `--help` after a mistake is not reached: the mistake is
// reported first.
int monitor(const std::vector<std::string_view>& args) {
  MonitorOptions options;
  options.name = DEFAULT_BUS;
  // options.name already holds the default bus, so it cannot tell whether a name was typed; this
  // flag does, and makes a second name an error.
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
      // The empty() test above guards a[0]. An empty word is thus no option and goes on to be
      // checked as a bus name.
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

// The name must come first, because the words after it go to fault_request unread.
int fault(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && is_help(args[0])) return print(stdout, FAULT_USAGE), 0;
  auto name = leading_name(args, "fault takes a bus name first");
  if (!name) return usage_error(name.error());
  auto request = fault_request({args.begin() + 1, args.end()});
  if (!request) return usage_error(request.error());
  auto status = request_faults(*name, *request, ANSWER_WAIT_MS);
  if (!status) return failed(concat({"cannot change bus '", *name, "': ", status.error()}));
  // Prints the faults from the reply, not from the request.
  std::printf("bus %s: faults: %s\n", name->c_str(), fault_summary(*status).c_str());
  return 0;
}

// Options are sifted out first, so they may stand anywhere: `pty b1 --echo a b` leaves b1, a and b
// in `rest`, the bus first and then the links.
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
  // `rest` counts the bus name too, so 256 words are 255 links. The message spells the number out
  // and has to change along with MAX_PTY_LINKS.
  if (rest.size() - 1 > MAX_PTY_LINKS) return usage_error("pty takes at most 255 links");
  for (std::size_t i = 1; i < rest.size(); i++) {
    auto spec = parse_pty_link(rest[i]);
    if (!spec) return usage_error(concat({"'", rest[i], "' is not LINK or LINK:FRAME: ", spec.error()}));
    // Compares with the links accepted so far, by path alone, so one path given twice with
    // different framings is still a duplicate.
    for (const PtyLinkSpec& other : options.links) {
      if (other.path == spec->path) return usage_error(concat({"link ", spec->path, " is named twice"}));
    }
    options.links.push_back(*spec);
  }
  return run_pty(options);
}

// A file's bytes, or standard input's for "-".
Result<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  // Standard input is borrowed, not owned, and stays open. unique_ptr does not call its deleter on
  // null, so a failed fopen needs no test here.
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f != stdin) std::fclose(f);
    }
  };
  bool piped = path == "-";
  std::unique_ptr<std::FILE, Closer> in(piped ? stdin : std::fopen(path.c_str(), "rb"));
  // Reads errno when it is called, not where it is defined, so nothing that could change errno
  // belongs between a failure and the call.
  auto cannot = [&] {
    return fail(concat({"cannot read ", piped ? "standard input" : path, ": ", std::strerror(errno)}));
  };
  if (!in) return cannot();
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t CHUNK = 1 << 16;
  std::error_code no_size;  // a pipe's: it grows as it comes
  // The size is only a hint that saves moving the buffer. The extra CHUNK is there because the
  // loop grows by a full chunk before it reads: a file of 100,000 bytes reaches 131,072 before it
  // is trimmed, within the 165,536 reserved.
  if (auto size = std::filesystem::file_size(path, no_size); !piped && !no_size) bytes.reserve(size + CHUNK);
  // `got` starts at CHUNK to let the first round in. fread returns less than it was asked for only
  // at the end or on an error, so a short count ends the loop, and ferror below tells which it
  // was.
  for (std::size_t got = CHUNK; got == CHUNK;) {
    std::size_t at = bytes.size();
    bytes.resize(at + CHUNK);
    got = std::fread(bytes.data() + at, 1, CHUNK, in.get());
    bytes.resize(at + got);
  }
  if (std::ferror(in.get())) return cannot();
  return bytes;
}

// The output is created only once the input has been read, parsed and drawn, so a bad option or an
// unreadable log leaves an existing output file as it was.
int timeline(const std::vector<std::string_view>& args) {
  std::optional<std::string> input, output;
  rs485::Frame frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
  TimelineWindow window;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (is_help(a)) return print(stdout, TIMELINE_USAGE), 0;
    if (a == "-o" || a == "--rate" || a == "--format" || a == "--from" || a == "--to") {
      if (i + 1 == args.size()) return usage_error(concat({a, " needs a value"}));
      std::string_view value = args[++i];
      if (a == "-o") {
        output = std::string(value);
      } else if (a == "--from" || a == "--to") {
        auto t = parse_timeline_time(value);
        if (!t) {
          return usage_error(concat({a, " takes seconds from the start (12.5) or a clock time (10:31:07.250), not '",
                                     value, "'"}));
        }
        (a == "--from" ? window.from : window.to) = *t;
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
      // A lone "-" is let through by the size test and becomes the input name that read_whole
      // takes as standard input.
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
  // The bytes decide the reader, not the file name. --rate and --format matter for a capture only,
  // as the log reader is not given `frame`.
  Result<Timeline> t =
      looks_like_pcap(*bytes)
          ? capture_timeline(*bytes, frame, window)
          : read_monitor_log(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), window);
  if (!t) return failed(concat({*input == "-" ? "standard input" : *input, ": ", t.error()}));
  std::string svg = timeline_svg(*t);
  if (*output == "-") {
    print(stdout, svg);
    // stdout is buffered, so a failed write may show only at the flush; left to the exit, it would
    // not change the status.
    if (std::fflush(stdout) != 0) return failed(concat({"cannot write standard output: ", std::strerror(errno)}));
    return 0;
  }
  auto out = create_output_file(*output);
  if (!out) return failed(out.error());
  if (auto written = write_whole(out->get(), svg, *output); !written) return failed(written.error());
  return 0;
}

// The last resort for a command: whatever escapes it is told in a line, not an abort.
int guarded(int (*command)(const std::vector<std::string_view>&), const std::vector<std::string_view>& args) {
  // bad_alloc derives from std::exception, so its handler has to come first to be reached.
  try {
    return command(args);
  } catch (const std::bad_alloc&) {
    return failed("out of memory");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

// The two words are taken by position, bus and then gensio string, with options allowed between
// them.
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
      // UART_LCR_WLEN8 alone means 8 data bits, no parity and one stop bit, so --rate fixes the
      // format too.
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
  // Parsed only as a check: the result is dropped and the string itself travels on in `options`.
  // Standing before the #if, it makes a build without gensio refuse a bad string with status 2 as
  // well, and a good one with 1.
  if (auto setting = rs485::parse_gensio_setting(options.gensio); !setting) return usage_error(setting.error());
#if RS485_BRIDGE
  block_stop_signals();
  return rs485::run_bridge(options);
#else
  return failed(rs485::NO_GENSIO);
#endif
}

int list(const std::vector<std::string_view>& args) {
  ListOptions options;
  for (std::string_view a : args) {
    if (is_help(a)) return print(stdout, LIST_USAGE), 0;
    if (a == "--json") {
      options.json = true;
    } else if (a.starts_with("-")) {
      return usage_error(concat({"unknown option ", a}));
    } else if (options.name) {
      // options.name is empty until a name is given, so it serves as its own "already named" mark;
      // left empty, it reaches list_buses that way.
      return usage_error("list takes one bus name at most");
    } else {
      auto n = name_argument(a);
      if (!n) return usage_error(n.error());
      options.name = *n;
    }
  }
  return list_buses(options);
}

}  // namespace

// The first word picks the command, and the handler gets the words after it, its return value
// being the exit status. A new command needs a line here and another under help.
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
  // The handler that loads a whole file into memory goes through guarded, so running out of it
  // ends in one line and status 1.
  if (command == "timeline") return guarded(timeline, args);
  if (command == "bridge") return bridge(args);
  if (is_help(command)) {
    if (args.empty()) return print(stdout, USAGE), 0;
    // `help serve` is run as `serve --help`, so both print the same text. Each handler returns at
    // a lone --help before it opens a bus or a file.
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
