/*
 * Connects a client to a bus's Unix socket, sends its Hello and reads the hub's first answer.
 * connect_bus() first tries under a shared lock and, if nobody serves the bus and the caller
 * allows it, takes the exclusive lock, tries again and then starts a hub. It returns once the
 * Hello is sent, so the caller still has to call await_welcome() to learn whether the hub accepted
 * it. query_roster() makes a short-lived connection of its own, takes no lock and never starts a
 * hub.
 */
#include "bus/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bus/hub.h"
#include "bus/runtime_dir.h"

namespace rs485::bus {

ConnectStatus connect_socket(const std::filesystem::path& socket_path, UniqueFd& out,
                             std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  // The copy below includes the terminating NUL, so a path exactly as long as sun_path is refused
  // too: with 108 bytes there, 107 characters is the longest that fits.
  if (p.size() >= sizeof addr.sun_path) {
    error = "the socket path " + p + " is too long for a Unix socket";
    return ConnectStatus::failed;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return ConnectStatus::failed;
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    out = std::move(fd);
    return ConnectStatus::connected;
  }
  // connect_bus() may start a hub for the first two cases only. A full backlog, which a
  // non-blocking Unix socket reports as EAGAIN, means a hub is there. These three leave `error`
  // untouched, so callers word their own text.
  switch (errno) {
    case ENOENT:
      return ConnectStatus::absent;
    case ECONNREFUSED:
      return ConnectStatus::stale;
    case EAGAIN:
      return ConnectStatus::busy;
    default:
      error = "cannot connect to " + p + ": " + std::strerror(errno);
      return ConnectStatus::failed;
  }
}

namespace {

bool greet(int fd, const Hello& hello) {
  Message m(MsgType::hello);
  m.add(hello);
  m.set_count(1);
  return send_message(fd, m) == SendResult::sent;
}

// A hub that hung up on the greeting may have said why.
std::string hang_up_reason(int fd) {
  Received r;
  bool closed = false;
  if (r.read(fd, closed) && r.type() == MsgType::refused) return r.text();
  return "the hub hung up at once";
}

// Waits for the hub's next message.
bool await_message(int fd, int timeout_ms, Received& r, std::string& error) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    error = "the hub did not answer";
    return false;
  }
  bool closed = false;
  if (!r.read(fd, closed)) {
    error = "the hub hung up";
    return false;
  }
  // A refusal is handled here for both callers: they see false with the hub's own text in `error`.
  if (r.type() == MsgType::refused) {
    error = r.text();
    return false;
  }
  return true;
}

}  // namespace

Connection connect_bus(std::string_view name, const Hello& hello, bool start_hub) {
  Connection c;
  if (!valid_bus_name(name)) {
    c.error = "'" + std::string(name) + "' is not a bus name (letters, digits, '.', '_', '-')";
    return c;
  }
  auto dir = open_runtime_dir(c.error);
  if (!dir) return c;
  BusPaths paths = bus_paths(*dir, name);
  {
    // Shared: a hub can neither come up nor go away while we connect.
    auto lock = BusLock::take(paths.lock, BusLock::Mode::shared);
    if (!lock) {
      c.error = "cannot lock " + paths.lock.string();
      return c;
    }
    c.status = connect_socket(paths.socket, c.fd, c.error);
  }
  // Only an absent or stale bus with start_hub set goes past this block; every other outcome is
  // final and returns from it.
  if (c.status == ConnectStatus::connected || !start_hub ||
      (c.status != ConnectStatus::absent && c.status != ConnectStatus::stale)) {
    if (c.status == ConnectStatus::connected && !greet(c.fd.get(), hello)) {
      c.error = hang_up_reason(c.fd.get());
      c.fd.reset();
      c.status = ConnectStatus::failed;
    }
    if (c.status == ConnectStatus::absent) c.error = "nobody serves bus '" + std::string(name) + "'";
    if (c.status == ConnectStatus::stale) c.error = "bus '" + std::string(name) + "' is stale: its hub died";
    return c;
  }
  // Held until the function returns, so two clients that both found the bus unserved cannot both
  // create the listener: the later one finds the earlier one's socket when it connects again.
  auto lock = BusLock::take(paths.lock, BusLock::Mode::exclusive);
  if (!lock) {
    c.status = ConnectStatus::busy;
    c.error = "cannot lock " + paths.lock.string();
    return c;
  }
  // Another client may have brought the hub up while we waited for the lock.
  c.status = connect_socket(paths.socket, c.fd, c.error);
  if (c.status == ConnectStatus::absent || c.status == ConnectStatus::stale) {
    UniqueFd listener = listen_bus(*dir, name, c.error);
    if (!listener) {
      c.status = ConnectStatus::failed;
      return c;
    }
    HubOptions options{std::string(name), *dir, true};
    // The listener's ownership moves to spawn_hub(), so this function must not use it afterwards.
    if (!spawn_hub(std::move(listener), options, c.error)) {
      c.status = ConnectStatus::failed;
      return c;
    }
    c.started_hub = true;
    // The socket listens already: the connection waits in its backlog for the hub.
    c.status = connect_socket(paths.socket, c.fd, c.error);
  }
  if (c.status == ConnectStatus::connected && !greet(c.fd.get(), hello)) {
    c.error = hang_up_reason(c.fd.get());
    c.fd.reset();
    c.status = ConnectStatus::failed;
  }
  return c;
}

bool await_welcome(int fd, int timeout_ms, std::string& error) {
  Received r;
  if (!await_message(fd, timeout_ms, r, error)) return false;
  if (r.type() == MsgType::welcome) return true;
  error = "the hub said something unexpected";
  return false;
}

QueryStatus query_roster(const std::filesystem::path& socket_path, int timeout_ms, Roster& out,
                         std::string& error) {
  UniqueFd fd;
  ConnectStatus s = connect_socket(socket_path, fd, error);
  if (s == ConnectStatus::stale) return QueryStatus::stale;
  if (s != ConnectStatus::connected) {
    // connect_socket() gives a text only for `failed`; busy and absent get theirs here.
    if (error.empty()) error = s == ConnectStatus::busy ? "its hub is busy" : "no socket";
    return QueryStatus::failed;
  }
  Hello hello;
  hello.pid = static_cast<std::uint32_t>(getpid());
  hello.kind = ClientKind::query;
  Received r;
  if (!greet(fd.get(), hello) || !await_message(fd.get(), timeout_ms, r, error)) return QueryStatus::failed;
  auto header = r.first<RosterHeader>();
  if (r.type() != MsgType::roster || !header) {
    error = "the hub said something unexpected";
    return QueryStatus::failed;
  }
  out.hub = *header;
  // The entries follow the header in the same message, so reading starts at its size.
  out.clients = r.records<RosterEntry>(sizeof(RosterHeader));
  return QueryStatus::answered;
}

}  // namespace rs485::bus
