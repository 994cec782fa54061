#include "endpoints/pty_session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "wire/concat.h"
#include "endpoints/pty_open_watch.h"
#include "endpoints/pty_station.h"
#include "wire/stop_signals.h"
#include "common/program_name.h"

namespace rs485::bus {

namespace {

constexpr int EXIT_FAILED = 1;

struct Link {
  std::unique_ptr<PtyStation> station;
  LinkClaim claim;
  std::string problem;  // last said on standard error
};

timespec timeout_until(Nanos at, Nanos now) {
  Nanos wait = at > now ? at - now : 0;
  return timespec{static_cast<time_t>(wait / SECOND), static_cast<long>(wait % SECOND)};
}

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
  BusAddress address{options.bus, options.echo};
  std::vector<Link> links;
  for (std::size_t i = 0; i < options.links.size(); i++) {
    const PtyLinkSpec& spec = options.links[i];
    auto station = PtyStation::open(address, static_cast<int>(i + 1), spec.path, spec.lcr);
    if (!station) return std::fprintf(stderr, "%s: %s\n", program_name(), station.error().c_str()), EXIT_FAILED;
    auto claim = LinkClaim::make(spec.path, (*station)->slave_path());
    if (!claim) return std::fprintf(stderr, "%s: %s\n", program_name(), claim.error().c_str()), EXIT_FAILED;
    links.push_back(Link{std::move(*station), std::move(*claim), {}});
  }
  Result<OpenWatch> watch = OpenWatch::make();
  std::map<int, PtyStation*> watched = watch_opens(watch, links);
  for (const Link& l : links) std::printf("%s -> %s\n", l.claim.path().c_str(), l.station->slave_path().c_str());
  std::fflush(stdout);

  std::vector<pollfd> fds;
  Nanos next = 0;
  for (;;) {
    fds.assign(1, pollfd{signals.get(), POLLIN, 0});
    fds.push_back(pollfd{watch ? watch->fd() : -1, POLLIN, 0});
    for (const Link& l : links) {
      fds.push_back(pollfd{l.station->master_fd_to_watch(), POLLIN, 0});
      fds.push_back(pollfd{l.station->bus_fd(), POLLIN, 0});
    }
    timespec wait = timeout_until(next, monotonic_now());
    if (::ppoll(fds.data(), fds.size(), next == NEVER ? nullptr : &wait, nullptr) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      watch->take([&](int id, SlaveChange change) {
        if (id < 0) {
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
      const pollfd* watched_fds = &fds[2 + 2 * i];  // the link's master, then its bus
      next = std::min(next, l.station->service(now, {watched_fds[0].revents != 0, watched_fds[1].revents != 0}));
      if (auto notice = l.station->take_notice()) say(l, *notice);
      if (l.station->problem() != l.problem) {
        l.problem = l.station->problem();
        say(l, l.problem.empty() ? "back on the bus" : l.problem);
      }
    }
  }
  return 0;  // the links go with `links`
}

}  // namespace rs485::bus
