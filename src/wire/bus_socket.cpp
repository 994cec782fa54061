/*
 * Turns a bus name into a listening Unix socket. A trial connection to the socket path decides
 * what happens first: an answer or a full backlog means a live hub and fails the call, a dead
 * socket file is unlinked, and a missing one needs nothing. Only then is the path bound. The
 * probe, the unlink and the bind are separate steps, so the caller's bus lock has to cover them
 * all.
 */
#include "wire/bus_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/client.h"
#include "wire/concat.h"
#include "wire/runtime_dir.h"

namespace rs485::bus {

namespace {

constexpr int LISTEN_BACKLOG = 256;

Result<UniqueFd> bind_listener(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too: the terminating NUL that memcpy copies needs a byte of its own.
  if (path.native().size() >= sizeof addr.sun_path) {
    return fail(concat({"the socket path ", path.native(), " is too long for a Unix socket"}));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The umask belongs to the whole process, so it is narrowed only around bind; the file starts
  // without group or other access until chmod sets its final mode.
  mode_t old = umask(077);
  bool bound = fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old);
  if (!bound || ::listen(fd.get(), LISTEN_BACKLOG) != 0) {
    return fail(concat({"cannot listen on ", path.native(), ": ", std::strerror(errno)}));
  }
  if (chmod(path.c_str(), open_folder_for_tests() ? 0666 : 0600) != 0) {
    return fail(concat({"cannot set the mode of ", path.native(), ": ", std::strerror(errno)}));
  }
  return fd;
}

}  // namespace

bool is_bus_listener(int fd) {
  int listening = 0, domain = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return false;
  size = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && listening != 0 && domain == AF_UNIX;
}

Result<UniqueFd> listen_bus(const std::filesystem::path& dir, std::string_view name) {
  BusPaths paths = bus_paths(dir, name);
  auto probe = connect_socket(paths.socket);
  switch (probe.status) {
    case ConnectStatus::connected:
    case ConnectStatus::busy:
      return fail(concat({"bus '", name, "' is already served"}));
    case ConnectStatus::stale:
      // Nobody listens: a hub died without cleaning up. We hold the lock, so no
      // other hub is binding it right now.
      if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
        return fail(concat({"cannot remove the stale socket ", paths.socket.native(), ": ", std::strerror(errno)}));
      }
      break;
    case ConnectStatus::absent:
      break;
    case ConnectStatus::failed: {
      // Something that is not a socket of ours, or one we may not use.
      struct stat st {};
      // With nothing at the path, bind_listener runs and reports what is wrong, such as a path
      // that is too long.
      if (lstat(paths.socket.c_str(), &st) == 0) return fail(probe.error);
      break;
    }
  }
  return bind_listener(paths.socket);
}

}  // namespace rs485::bus
