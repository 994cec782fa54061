/*
 * Finds the buses in the runtime folder, asks the hub of each who is on it, and prints the answers
 * as text or as JSON. list_buses is the entry and queries one bus after another. In text mode each
 * BusReport is printed as soon as it is there; in JSON mode the reports are gathered as strings
 * and printed as one document at the end. That JSON is built from the inside out: small helpers
 * turn single values into JSON text, and object and array join pieces that are JSON already. A
 * stale or unreachable bus is reported as a state and leaves the exit status at 0.
 */
#include "tools/bus_list.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "wire/client.h"
#include "wire/concat.h"
#include "hub/fault.h"
#include "observe/monitor.h"
#include "wire/runtime_dir.h"
#include "common/program_name.h"
#include "observe/json_text.h"

namespace rs485::bus {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int ANSWER_WAIT_MS = 2000;

// A kind not named in the switch also reads as "query", so a new ClientKind needs a case here, one
// in bus_json and a look at the branches of print_text.
const char* kind_text(ClientKind k) {
  switch (k) {
    case ClientKind::station:
      return "station";
    case ClientKind::monitor:
      return "monitor";
    case ClientKind::tcp:
      return "tcp";
    case ClientKind::pty:
      return "pty";
    case ClientKind::bridge:
      return "bridge";
    default:
      return "query";
  }
}

// A bus and what its hub answered.
struct BusReport {
  std::string name;
  // The status says which part to read: the roster when answered, the error when failed, neither
  // when stale.
  RosterAnswer answer;
};

// A divisor of 0 marks an entry with no framing to show, and `none` is the caller's wording for
// that: a remark in the text output, an empty string in JSON, which text_or_null then turns into
// null.
std::string framing_or(const RosterEntry& e, std::string_view none) {
  return e.divisor != 0 ? frame_text(Frame{e.divisor, e.lcr}) : std::string(none);
}

// Names are kept by pid and com together, so two ports of one process can have different links. An
// entry without a name gives an empty string, which the callers show as "(unnamed)" or null.
std::string link_of(const Roster& roster, const RosterEntry& e) {
  auto link = roster.names.find({e.pid, e.com});
  return link != roster.names.end() ? link->second : "";
}

// Deals with the two states that have no roster first and returns, so the code below the switch
// may rely on an answered query. Each client becomes one line, put together from the parts that
// apply to its kind.
void print_text(const BusReport& bus) {
  const char* name = bus.name.c_str();
  const RosterAnswer& answer = bus.answer;
  switch (answer.status) {
    case QueryStatus::stale:
      std::printf("bus %s: stale (its hub died; the next station on it replaces it)\n", name);
      return;
    case QueryStatus::failed:
      std::printf("bus %s: unreachable: %s\n", name, answer.error.c_str());
      return;
    case QueryStatus::answered:
      break;
  }
  const Roster& roster = answer.roster;
  std::printf("bus %s: hub pid %u, %zu on it, %llu characters relayed, %llu collided\n", name,
              roster.hub.hub_pid, roster.clients.size(), static_cast<unsigned long long>(roster.hub.chars),
              static_cast<unsigned long long>(roster.hub.collisions));
  std::printf("  faults: %s\n", fault_summary(roster.hub.faults).c_str());
  for (const RosterEntry& e : roster.clients) {
    std::string dropped = e.dropped != 0 ? concat({", ", std::to_string(e.dropped), " dropped"}) : "";
    // A tcp client is told by its peer address, not by a pid. It is printed whole here, its
    // dropped count included, and skips the line built below for the other kinds.
    if (e.kind == ClientKind::tcp) {
      std::printf("  tcp %s %s%s\n", e.peer.text().c_str(), frame_text(Frame{e.divisor, e.lcr}).c_str(),
                  dropped.c_str());
      continue;
    }
    std::string line = concat({"  pid ", std::to_string(e.pid), " ", kind_text(e.kind)});
    if (e.kind == ClientKind::station || e.kind == ClientKind::pty) {
      if (e.kind == ClientKind::pty) {
        std::string link = link_of(roster, e);
        line.append(" ").append(link.empty() ? "(unnamed)" : link).append(" ");
        line.append(framing_or(e, "(off the line)"));
      } else {
        line.append(" COM").append(std::to_string(e.com)).append(" ");
        line.append(framing_or(e, "(silent so far)"));
      }
      if (e.echo) line.append(" echo");
      if (e.address != NO_ADDRESS) line.append(" address ").append(std::to_string(e.address));
    }
    if (e.kind == ClientKind::bridge) {
      line.append(" ").append(e.label.str()).append(" ");
      line.append(framing_or(e, "(silent so far)"));
    }
    // Dropped and lost are separate counts and a line can end with both, such as ", 3 dropped, 5
    // lost to overrun". A count of 0 is left out.
    line.append(dropped);
    // What the station lost itself: a bridge's line off the bus, a pty's program that
    // did not read in time.
    if (e.lost != 0) {
      line.append(", ").append(std::to_string(e.lost));
      line.append(e.kind == ClientKind::bridge ? " lost from the line" : " lost to overrun");
    }
    std::printf("%s\n", line.c_str());
  }
}

using Field = std::pair<std::string_view, std::string>;  // a name and its value in JSON

// Quotes and escapes the names but puts the values in as they are, so a caller must pass values
// that are JSON text already: {"com", "3"} becomes {"com": 3}, a number, while a string has to go
// through json_string first. Fields keep the order given.
std::string object(std::initializer_list<Field> fields) {
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    // The size is 1 while the text holds just the opening brace, so the first field gets no comma
    // before it.
    if (out.size() > 1) out += ", ";
    out.append(json_string(name)).append(": ").append(value);
  }
  return out + "}";
}

// Takes items that are JSON text, as object does; with no items it gives [], so an empty group
// still appears as a list.
std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out.append(out.size() > 1 ? ", " : "").append(item);
  return out + "]";
}

std::string number(std::uint64_t n) { return std::to_string(n); }
// Writes up to 15 significant digits, which brings a typed probability such as 0.05 back as 0.05.
// JSON has no infinity or NaN, so those become null. The longest such text, sign and exponent
// included, fits the 32 bytes.
std::string real(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return std::isfinite(v) ? buf : "null";
}
std::string boolean(bool b) { return b ? "true" : "false"; }
// The null is the bare JSON word, not a quoted string, so a reader can tell a missing value from
// text.
std::string text_or_null(std::string_view s) { return s.empty() ? "null" : json_string(s); }

// Gives the faults twice over: as the summary line the text output prints, and as single fields
// for programs. Settings come first, then the counts of what the faults did.
std::string faults_json(const FaultStatus& s) {
  const FaultSettings& f = s.settings;
  const FaultCounts& n = s.counts;
  return object({{"summary", json_string(fault_summary(s))},
                 {"flip", real(f.flip)},
                 {"drop", real(f.drop)},
                 {"delay_us", number(f.delay / MICROSECOND)},
                 {"stuck_low_ms_left", number(s.hold_left / MILLISECOND)},
                 {"babble", boolean(f.babble != 0)},
                 {"seed", number(f.seed)},
                 {"flipped", number(n.flipped)},
                 {"dropped", number(n.dropped)},
                 {"delayed", number(n.delayed)},
                 {"holds_low", number(n.held_low)},
                 {"babbled", number(n.babbled)}});
}

// The "state" field tells a reader which other fields to expect: a stale bus has just its name, an
// unreachable one adds the error, and a served one has the hub's counts and the lists.
std::string bus_json(const BusReport& bus) {
  const RosterAnswer& answer = bus.answer;
  std::string name = json_string(bus.name);
  if (answer.status == QueryStatus::stale) return object({{"name", name}, {"state", "\"stale\""}});
  if (answer.status == QueryStatus::failed) {
    return object({{"name", name}, {"state", "\"unreachable\""}, {"error", json_string(answer.error)}});
  }
  const Roster& roster = answer.roster;
  // One list for each kind of client, because the kinds have different fields. A list with no
  // entries is still written, as [].
  std::vector<std::string> stations, links, bridges, monitors, tcp;
  for (const RosterEntry& e : roster.clients) {
    std::string pid = number(e.pid), framing = text_or_null(framing_or(e, "")), dropped = number(e.dropped);
    switch (e.kind) {
      case ClientKind::station:
        stations.push_back(object({{"pid", pid},
                                   {"com", number(e.com)},
                                   {"framing", framing},
                                   {"echo", boolean(e.echo)},
                                   {"address", e.address != NO_ADDRESS ? std::to_string(e.address) : "null"},
                                   {"dropped", dropped}}));
        break;
      case ClientKind::pty:
        links.push_back(object({{"pid", pid},
                                {"link", text_or_null(link_of(roster, e))},
                                {"framing", framing},
                                {"echo", boolean(e.echo)},
                                {"dropped", dropped},
                                {"lost", number(e.lost)}}));
        break;
      case ClientKind::bridge:
        bridges.push_back(object({{"pid", pid},
                                  {"gensio", json_string(e.label.str())},
                                  {"framing", framing},
                                  {"dropped", dropped},
                                  {"lost", number(e.lost)}}));
        break;
      case ClientKind::tcp:
        tcp.push_back(object({{"peer", json_string(e.peer.text())}, {"framing", framing}, {"dropped", dropped}}));
        break;
      case ClientKind::monitor:
        monitors.push_back(object({{"pid", pid}, {"dropped", dropped}}));
        break;
      default:
        break;  // a query, as this one: not on the line
    }
  }
  return object({{"name", name},
                 {"state", "\"served\""},
                 {"hub_pid", number(roster.hub.hub_pid)},
                 {"clients", number(roster.clients.size())},
                 {"characters", number(roster.hub.chars)},
                 {"collided", number(roster.hub.collisions)},
                 {"faults", faults_json(roster.hub.faults)},
                 {"stations", array(stations)},
                 {"tcp", array(tcp)},
                 {"links", array(links)},
                 {"bridges", array(bridges)},
                 {"monitors", array(monitors)}});
}

}  // namespace

int list_buses(const ListOptions& options) {
  auto dir = open_runtime_dir();
  if (!dir) {
    std::fprintf(stderr, "%s: %s\n", program_name(), dir.error().c_str());
    return EXIT_FAILED;
  }
  std::vector<std::string> names = bus_names(*dir);
  if (options.name) {
    // A named bus is looked for in the folder before any hub is asked, so a mistyped name fails
    // with status 1 instead of being shown as a bus in some state.
    if (std::find(names.begin(), names.end(), *options.name) == names.end()) {
      std::fprintf(stderr, "%s: no bus '%s' in %s\n", program_name(), options.name->c_str(), dir->c_str());
      return EXIT_FAILED;
    }
    names = {*options.name};
  }
  std::vector<std::string> buses;
  for (const auto& n : names) {
    // The queries run in turn, each with its own time limit, so the waits for several silent hubs
    // add up.
    BusReport bus{n, query_roster(bus_paths(*dir, n).socket, ANSWER_WAIT_MS)};
    if (options.json) {
      buses.push_back(bus_json(bus));
    } else {
      print_text(bus);
    }
  }
  if (options.json) {
    // With no buses this still prints a whole document with an empty list; the plain remark below
    // is for text output alone.
    std::printf("%s\n", object({{"folder", json_string(dir->string())}, {"buses", array(buses)}}).c_str());
  } else if (names.empty()) {
    std::printf("no buses in %s\n", dir->c_str());
  }
  // Text may still sit in the stdio buffer. Flushing here lets a failed write, as on a full disk,
  // turn into an exit status of 1.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_name(), std::strerror(errno));
    return EXIT_FAILED;
  }
  return 0;
}

}  // namespace rs485::bus
