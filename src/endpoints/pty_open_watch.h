// Tells at once when a program opens or closes the slave side of a pty link.
//
// Why inotify: the master of a Linux pty shows nothing when its slave is opened.
// poll reports POLLHUP on it for as long as nobody holds the slave, so that cannot
// be waited on without spinning; packet mode reports flushes and flow control,
// never an open; termios changes wake nobody. The VFS, though, queues an inotify
// event for every open of /dev/pts/N and for the last close of each open file,
// within the open() and close() calls themselves: the event is there before the
// program's first write. A close is told only for a file opened for writing, as
// every serial program opens its port; the station's own read-only opens (to
// empty the slave) then show as opens alone, never as a close before an open.
#ifndef RS485_ENDPOINTS_PTY_OPEN_WATCH_H
#define RS485_ENDPOINTS_PTY_OPEN_WATCH_H

#include <functional>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

enum class SlaveChange {
  opened,
  closed,   // by a program that had it open for writing
  unknown,  // events were lost (the queue overflowed): anything may have happened
};

class OpenWatch {
 public:
  // Fails where inotify cannot be had (then links look on a timer).
  static Result<OpenWatch> make();

  int fd() const { return fd_.get(); }
  // Watches the slave at `path`; returns the id its changes come with.
  Result<int> add(const std::string& path);
  // Hands over every change waiting, without blocking; an unknown one with id -1.
  void take(const std::function<void(int id, SlaveChange change)>& each);

 private:
  explicit OpenWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace rs485::bus

#endif
