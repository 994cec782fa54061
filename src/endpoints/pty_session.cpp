/*
 * Runs a set of pty links from one loop until a stop signal arrives or waiting fails. run_pty
 * opens a station and claims a link for each option, then goes round: refresh the descriptors,
 * wait, pass on slave opens and closes, service each station. The service calls return deadlines,
 * and the earliest one bounds the next wait. Messages about a link go to standard error under its
 * path.
 */
#include "endpoints/pty_session.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "wire/concat.h"
#include "endpoints/pty_open_watch.h"
#include "endpoints/pty_station.h"
#include "endpoints/pty_wait.h"
#include "wire/stop_signals.h"
#include "common/program_name.h"

namespace rs485::bus {

namespace {

constexpr int EXIT_FAILED = 1;

// Members are destroyed in reverse order, so the link's name goes before the station it leads to.
struct Link {
  std::unique_ptr<PtyStation> station;
  LinkClaim claim;
  std::string problem;  // last said on standard error
};

// Where each descriptor waits in the set: the stop signals, the open watch, then each
// link's master and its bus.
constexpr std::size_t SIGNAL_SLOT = 0;
constexpr std::size_t OPENS_SLOT = 1;
constexpr std::size_t FIRST_LINK_SLOT = 2;
// Two slots a link: link 0 has 2 and 3, link 1 has 4 and 5.
constexpr std::size_t master_slot(std::size_t link) { return FIRST_LINK_SLOT + 2 * link; }
constexpr std::size_t bus_slot(std::size_t link) { return master_slot(link) + 1; }

void say(const Link& l, const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_name(), l.claim.path().c_str(), what.c_str());
}

void say_unwatched(const Link& l, const std::string& why) {
  say(l, concat({"a program's first write may wait up to ", std::to_string(PtyStation::LOOK_INTERVAL / MILLISECOND),
                 " ms for the link to see it: ", why}));
}

// Has `watch` tell each link's station when its slave is opened or closed; links it
// cannot watch look on their timer, and say so.
std::map<int, PtyStation*> watch_opens(Result<OpenWatch>& watch, const std::vector<Link>& links) {
  // The raw pointers hold because each station sits behind its own unique_ptr, in a vector that
  // outlives this map.
  std::map<int, PtyStation*> by_id;
  for (const Link& l : links) {
    if (!watch) {
      say_unwatched(l, watch.error());
    } else if (auto id = watch->add(l.station->slave_path())) {
      by_id[*id] = l.station.get();
      l.station->watch_opens();
    } else {
      say_unwatched(l, id.error());
    }
  }
  return by_id;
}

}  // namespace

int run_pty(const PtyOptions& options) {
  UniqueFd signals = stop_signals();
  // The slot just past the last link's pair is also the slot count: 6 for two links.
  Result<WaitSet> set = WaitSet::make(master_slot(options.links.size()));
  if (!set) return std::fprintf(stderr, "%s: %s\n", program_name(), set.error().c_str()), EXIT_FAILED;
  BusAddress address{options.bus, options.echo};
  std::vector<Link> links;
  for (std::size_t i = 0; i < options.links.size(); i++) {
    const PtyLinkSpec& spec = options.links[i];
    auto station = PtyStation::open(address, static_cast<int>(i + 1), spec.path, spec.lcr);
    if (!station) return std::fprintf(stderr, "%s: %s\n", program_name(), station.error().c_str()), EXIT_FAILED;
    auto claim = LinkClaim::make(spec.path, (*station)->slave_path());
    // Returning here destroys the links already made, which also removes their names.
    if (!claim) return std::fprintf(stderr, "%s: %s\n", program_name(), claim.error().c_str()), EXIT_FAILED;
    links.push_back(Link{std::move(*station), std::move(*claim), {}});
  }
  Result<OpenWatch> watch = OpenWatch::make();
  std::map<int, PtyStation*> watched = watch_opens(watch, links);
  for (const Link& l : links) std::printf("%s -> %s\n", l.claim.path().c_str(), l.station->slave_path().c_str());
  // The loop may run for long, and output to a pipe or file would otherwise sit in stdio's buffer.
  std::fflush(stdout);

  set->watch(SIGNAL_SLOT, signals.get(), WaitSet::Leaves::when_dropped);
  set->watch(OPENS_SLOT, watch ? watch->fd() : -1, WaitSet::Leaves::when_dropped);
  // A time already past, so the first wait has nothing to sit out.
  Nanos next = 0;
  for (;;) {
    for (std::size_t i = 0; i < links.size(); i++) {
      set->watch(master_slot(i), links[i].station->master_fd_to_watch(), WaitSet::Leaves::when_dropped);
      // The wire closes its socket before it connects again, a reconnection later.
      set->watch(bus_slot(i), links[i].station->bus_fd(), WaitSet::Leaves::by_close);
    }
    if (!set->wait(next)) break;
    if (set->ready(SIGNAL_SLOT)) break;
    if (set->ready(OPENS_SLOT)) {
      watch->take([&](int id, SlaveChange change) {
        if (id < 0) {
          // Lost events name no slave, so every watched station is told.
          for (auto& [_, station] : watched) station->noticed(change);
        } else if (auto w = watched.find(id); w != watched.end()) {
          w->second->noticed(change);
        }
      });
    }
    Nanos now = monotonic_now();
    next = NEVER;
    for (std::size_t i = 0; i < links.size(); i++) {
      Link& l = links[i];
      // Called for each link, ready or not, since its own deadline may be what ended the wait.
      next = std::min(next, l.station->service(now, {set->ready(master_slot(i)), set->ready(bus_slot(i))}));
      if (auto notice = l.station->take_notice()) say(l, *notice);
      // Speaks only on a change, so a lasting problem is not repeated each round.
      if (l.station->problem() != l.problem) {
        l.problem = l.station->problem();
        say(l, l.problem.empty() ? "back on the bus" : l.problem);
      }
    }
  }
  return 0;  // the links go with `links`
}

}  // namespace rs485::bus
