/*
 * Wraps one non-blocking inotify descriptor that serves the paths added to it. make opens it, add
 * returns the watch id, and take drains the queue, passing opens and closes to the callback with
 * that id.
 */
#include "endpoints/pty_open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rs485::bus {

Result<OpenWatch> OpenWatch::make() {
  UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return fail(std::string("inotify: ") + std::strerror(errno));
  return OpenWatch(std::move(fd));
}

Result<int> OpenWatch::add(const std::string& path) {
  int id = inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_CLOSE_WRITE);
  if (id < 0) return fail(std::string("inotify on ") + path + ": " + std::strerror(errno));
  return id;
}

void OpenWatch::take(const std::function<void(int id, SlaveChange change)>& each) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An empty queue ends the loop here with EAGAIN, since the descriptor is non-blocking.
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e{};
      std::memcpy(&e, buffer + at, sizeof e);
      // e.len counts the name bytes after the header, so this step lands on the next event.
      at += static_cast<ssize_t>(sizeof e + e.len);
      if ((e.mask & IN_Q_OVERFLOW) != 0) {
        each(-1, SlaveChange::unknown);
      } else if ((e.mask & IN_OPEN) != 0) {
        each(e.wd, SlaveChange::opened);
      } else if ((e.mask & IN_CLOSE_WRITE) != 0) {
        each(e.wd, SlaveChange::closed);
      }
    }
  }
}

}  // namespace rs485::bus
