/*
 * Finds a bus's hub and talks to it, for stations that stay connected and for callers that want
 * one answer. connect_socket() sorts a connection attempt into a status; connect_bus() runs it
 * under a shared lock, brings a hub up under an exclusive one if asked to and nobody serves the
 * bus, then sends the Hello. query_roster() connects straight to a socket path without lock or hub
 * start, while request_faults() goes through connect_bus(). Replies are taken one message at a
 * time by await_message(), which turns timeouts, hang-ups and refusals into errors.
 */
#include "wire/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/bus_socket.h"
#include "wire/concat.h"
#include "wire/hub_start.h"
#include "wire/runtime_dir.h"

namespace rs485::bus {

Connection connect_socket(const std::filesystem::path& socket_path) {
  Connection c;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  if (p.size() >= sizeof addr.sun_path) {
    c.error = concat({"the socket path ", p, " is too long for a Unix socket"});
    return c;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    c.error = concat({"cannot create a socket: ", std::strerror(errno)});
    return c;
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    c.fd = std::move(fd);
    c.status = ConnectStatus::connected;
    return c;
  }
  // The three known codes set a status and leave the error text empty; the default keeps the
  // initial failed status and adds the text.
  switch (errno) {
    case ENOENT:
      c.status = ConnectStatus::absent;
      break;
    case ECONNREFUSED:
      c.status = ConnectStatus::stale;
      break;
    case EAGAIN:
      c.status = ConnectStatus::busy;
      break;
    default:
      c.error = concat({"cannot connect to ", p, ": ", std::strerror(errno)});
      break;
  }
  return c;
}

namespace {

bool send_hello(int fd, const Hello& hello) {
  Message m(MsgType::hello);
  m.add(hello);
  m.set_count(1);
  return send_message(fd, m) == SendResult::sent;
}

// A hub that hung up on the greeting may have said why.
std::string hang_up_reason(int fd) {
  Received r;
  bool closed = false;
  // What the hub sent before closing can still be read after the send has failed, so a refusal is
  // looked for first.
  if (r.read(fd, closed) && r.type() == MsgType::refused) return r.text();
  return "the hub hung up at once";
}

// Greets the hub on a connection just made; a hub that hangs up instead fails it.
void greet(Connection& c, const Hello& hello) {
  // A connection that was not made passes through untouched, so its status and error reach the
  // caller as they are.
  if (c.status != ConnectStatus::connected || send_hello(c.fd.get(), hello)) return;
  c.error = hang_up_reason(c.fd.get());
  c.fd.reset();
  c.status = ConnectStatus::failed;
}

// Waits for the hub's next message.
Result<Done> await_message(int fd, int timeout_ms, Received& r) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return fail("the hub did not answer");
  // poll also wakes for a hang-up, so it is the read that tells a message from a closed socket.
  bool closed = false;
  if (!r.read(fd, closed)) return fail("the hub hung up");
  if (r.type() == MsgType::refused) return fail(r.text());
  return Done{};
}

const char* const UNEXPECTED = "the hub said something unexpected";

// Under the exclusive lock: brings the hub up unless another client did meanwhile.
Connection start_and_connect(const std::filesystem::path& dir, std::string_view name, const BusPaths& paths) {
  // Another client may have started a hub between the release of the shared lock and the taking of
  // this one, so the socket is tried again. Connected, busy or failed is returned as found; only
  // absent or stale goes on to start a hub.
  Connection c = connect_socket(paths.socket);
  if (c.status != ConnectStatus::absent && c.status != ConnectStatus::stale) return c;
  auto listener = listen_bus(dir, name);
  if (!listener) {
    c.status = ConnectStatus::failed;
    c.error = listener.error();
    return c;
  }
  if (auto spawned = start_hub(std::move(*listener), name); !spawned) {
    c.status = ConnectStatus::failed;
    c.error = spawned.error();
    return c;
  }
  // The socket listens already: the connection waits in its backlog for the hub.
  c = connect_socket(paths.socket);
  // Set after the assignment above, which replaces the whole of c.
  c.started_hub = true;
  return c;
}

}  // namespace

Connection connect_bus(std::string_view name, const Hello& hello, bool start_hub) {
  Connection c;
  if (!valid_bus_name(name)) {
    c.error = bad_bus_name(name);
    return c;
  }
  auto dir = open_runtime_dir();
  if (!dir) {
    c.error = dir.error();
    return c;
  }
  BusPaths paths = bus_paths(*dir, name);
  {
    // Shared: a hub can neither come up nor go away while we connect.
    auto lock = BusLock::take(paths.lock, BusLock::Mode::shared);
    if (!lock) {
      c.error = concat({"cannot lock ", paths.lock.native()});
      return c;
    }
    c = connect_socket(paths.socket);
  }
  bool nobody = c.status == ConnectStatus::absent || c.status == ConnectStatus::stale;
  // Declared outside the branch so that an exclusive lock, once taken, lasts until the function
  // returns and still holds during greet(). The shared lock has already ended with its block.
  std::optional<BusLock> lock;
  if (nobody && start_hub) {
    lock = BusLock::take(paths.lock, BusLock::Mode::exclusive);
    if (!lock) {
      c.status = ConnectStatus::busy;
      c.error = concat({"cannot lock ", paths.lock.native()});
      return c;
    }
    c = start_and_connect(*dir, name, paths);
  } else if (c.status == ConnectStatus::absent) {
    c.error = concat({"nobody serves bus '", name, "'"});
  } else if (c.status == ConnectStatus::stale) {
    c.error = concat({"bus '", name, "' is stale: its hub died"});
  }
  greet(c, hello);
  return c;
}

Result<Done> await_welcome(int fd, int timeout_ms) {
  Received r;
  if (auto got = await_message(fd, timeout_ms, r); !got) return got;
  if (r.type() == MsgType::welcome) return Done{};
  return fail(UNEXPECTED);
}

RosterAnswer query_roster(const std::filesystem::path& socket_path, int timeout_ms) {
  RosterAnswer a;
  Connection c = connect_socket(socket_path);
  // Only a stale socket gets a status of its own. Absent, busy and failed connections all stay
  // QueryStatus::failed and differ in the error text.
  if (c.status == ConnectStatus::stale) {
    a.status = QueryStatus::stale;
    return a;
  }
  if (c.status != ConnectStatus::connected) {
    a.error = !c.error.empty() ? c.error : c.status == ConnectStatus::busy ? "its hub is busy" : "no socket";
    return a;
  }
  Hello hello;
  hello.pid = static_cast<std::uint32_t>(getpid());
  hello.kind = ClientKind::query;
  Received r;
  if (!send_hello(c.fd.get(), hello)) return a;
  // The names of pty stations come first, one message each.
  do {
    if (auto got = await_message(c.fd.get(), timeout_ms, r); !got) {
      a.error = got.error();
      return a;
    }
    // Names are kept by pid and com because they arrive before the entries they belong to. The
    // text starts right after the NameRecord. The first message of another type ends the loop and
    // stays in r for the header check.
    if (auto who = r.first<NameRecord>(); r.type() == MsgType::name && who) {
      a.roster.names[{who->pid, who->com}] = r.text(sizeof(NameRecord));
    }
  } while (r.type() == MsgType::name);
  auto header = r.first<RosterHeader>();
  if (r.type() != MsgType::roster || !header) {
    a.error = UNEXPECTED;
    return a;
  }
  a.roster.hub = *header;
  // The entries follow in as many messages as they take.
  while (a.roster.clients.size() < header->clients) {
    if (auto got = await_message(c.fd.get(), timeout_ms, r); !got) {
      a.error = got.error();
      return a;
    }
    auto entries = r.records<RosterEntry>();
    if (r.type() != MsgType::roster_entries || entries.empty()) {
      a.error = UNEXPECTED;
      return a;
    }
    a.roster.clients.insert(a.roster.clients.end(), entries.begin(), entries.end());
  }
  a.status = QueryStatus::answered;
  return a;
}

Result<FaultStatus> request_faults(std::string_view name, const FaultRequest& request, int timeout_ms) {
  Hello hello;
  hello.pid = static_cast<std::uint32_t>(getpid());
  hello.kind = ClientKind::control;
  Connection c = connect_bus(name, hello, false);
  if (c.status != ConnectStatus::connected) return fail(c.error);
  // The Welcome has to be taken off the socket first, or the wait below would read it as the
  // answer to the fault request.
  if (auto welcome = await_welcome(c.fd.get(), timeout_ms); !welcome) return fail(welcome.error());
  Message m(MsgType::fault);
  m.add(request);
  m.set_count(1);
  if (send_message(c.fd.get(), m) != SendResult::sent) return fail("the hub hung up");
  Received r;
  if (auto got = await_message(c.fd.get(), timeout_ms, r); !got) return fail(got.error());
  auto status = r.first<FaultStatus>();
  if (r.type() != MsgType::faults || !status) return fail(UNEXPECTED);
  return *status;
}

}  // namespace rs485::bus
