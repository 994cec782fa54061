#include "tools/bus_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "wire/client.h"
#include "wire/concat.h"
#include "hub/fault.h"
#include "observe/monitor.h"
#include "wire/runtime_dir.h"
#include "common/program_name.h"

namespace rs485::bus {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int ANSWER_WAIT_MS = 2000;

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

void list_one(const std::filesystem::path& socket, const std::string& name) {
  RosterAnswer answer = query_roster(socket, ANSWER_WAIT_MS);
  switch (answer.status) {
    case QueryStatus::stale:
      std::printf("bus %s: stale (its hub died; the next station on it replaces it)\n", name.c_str());
      return;
    case QueryStatus::failed:
      std::printf("bus %s: unreachable: %s\n", name.c_str(), answer.error.c_str());
      return;
    case QueryStatus::answered:
      break;
  }
  const Roster& roster = answer.roster;
  std::printf("bus %s: hub pid %u, %zu on it, %llu characters relayed, %llu collided\n", name.c_str(),
              roster.hub.hub_pid, roster.clients.size(), static_cast<unsigned long long>(roster.hub.chars),
              static_cast<unsigned long long>(roster.hub.collisions));
  std::printf("  faults: %s\n", fault_summary(roster.hub.faults).c_str());
  for (const RosterEntry& e : roster.clients) {
    std::string dropped = e.dropped != 0 ? concat({", ", std::to_string(e.dropped), " dropped"}) : "";
    if (e.kind == ClientKind::tcp) {
      std::printf("  tcp %s %s%s\n", e.peer.text().c_str(), frame_text(Frame{e.divisor, e.lcr}).c_str(),
                  dropped.c_str());
      continue;
    }
    std::string line = concat({"  pid ", std::to_string(e.pid), " ", kind_text(e.kind)});
    if (e.kind == ClientKind::station || e.kind == ClientKind::pty) {
      if (e.kind == ClientKind::pty) {
        auto link = roster.names.find({e.pid, e.com});
        line.append(" ").append(link != roster.names.end() ? link->second : "(unnamed)").append(" ");
        line.append(e.divisor != 0 ? frame_text(Frame{e.divisor, e.lcr}) : "(off the line)");
      } else {
        line.append(" COM").append(std::to_string(e.com)).append(" ");
        line.append(e.divisor != 0 ? frame_text(Frame{e.divisor, e.lcr}) : "(silent so far)");
      }
      if (e.echo) line.append(" echo");
      if (e.address != NO_ADDRESS) line.append(" address ").append(std::to_string(e.address));
    }
    if (e.kind == ClientKind::bridge) {
      line.append(" ").append(e.label.str()).append(" ");
      line.append(e.divisor != 0 ? frame_text(Frame{e.divisor, e.lcr}) : "(silent so far)");
    }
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

}  // namespace

int list_buses() {
  auto dir = open_runtime_dir();
  if (!dir) {
    std::fprintf(stderr, "%s: %s\n", program_name(), dir.error().c_str());
    return EXIT_FAILED;
  }
  std::vector<std::string> names = bus_names(*dir);
  if (names.empty()) std::printf("no buses in %s\n", dir->c_str());
  for (const auto& n : names) list_one(bus_paths(*dir, n).socket, n);
  return 0;
}

}  // namespace rs485::bus
