// Clients coming in: accepted from the bus's socket (only the bus owner's), or
// turned away with a reason they can read, and the hub out of descriptors.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hub/hub.h"
#include "wire/concat.h"

namespace rs485::bus {

namespace {

// What a refused client said last is read before hanging up, but not forever.
constexpr int REFUSED_READS = 64;
constexpr std::size_t MAX_REFUSED = 64;
constexpr Nanos REFUSED_LINGER = SECOND;
constexpr Nanos REFUSED_POLL = 10 * MILLISECOND;
// Out of descriptors and without a spare, the listeners rest this long.
constexpr Nanos ACCEPT_PAUSE = 100 * MILLISECOND;

}  // namespace

// Closing a socket with unread input resets the connection, and the peer's next
// read fails before it reaches the reason. So a refused socket stays open, its
// input read and thrown away, until the peer has read the reason and gone (or for
// REFUSED_LINGER at most).
void Hub::refuse(UniqueFd fd, std::string_view why) {
  Message m(MsgType::refused);
  m.add_text(why);
  // A peer whose socket is too full for the reason is hung up on all the same.
  send_message(fd.get(), m);
  shutdown(fd.get(), SHUT_WR);  // only hastens the hang-up the peer sees once we close
  if (refused_.size() >= MAX_REFUSED) refused_.erase(refused_.begin());
  refused_.push_back({std::move(fd), monotonic_now() + REFUSED_LINGER});
}

// Returns when next to look, while any refused socket lingers.
Nanos Hub::close_refused(Nanos now) {
  std::erase_if(refused_, [&](Refused& r) {
    bool closed = false;
    for (int i = 0; i < REFUSED_READS && in_.read(r.fd.get(), closed); i++) {
    }
    return closed || now >= r.until;
  });
  return refused_.empty() ? NEVER : now + REFUSED_POLL;
}

UniqueFd Hub::accept_one(int listener, sockaddr_in* addr) {
  for (;;) {
    socklen_t len = sizeof(sockaddr_in);
    UniqueFd fd(accept4(listener, reinterpret_cast<sockaddr*>(addr), addr ? &len : nullptr,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd || errno == EAGAIN || errno == EWOULDBLOCK) return fd;
    if (errno == EMFILE || errno == ENFILE) {
      out_of_descriptors(listener);
      return fd;
    }
    if (errno != EINTR && errno != ECONNABORTED) return fd;
  }
}

// The listener stays ready while a client waits, so epoll would report it for
// ever: the spare descriptor is given up to take the newcomer in and hang up on it.
void Hub::out_of_descriptors(int listener) {
  if (!said_out_of_fds_) {
    diagnostics_.say("out of file descriptors; turning new clients away until some leave");
    said_out_of_fds_ = true;
  }
  if (spare_fd_) {
    spare_fd_.reset();
    UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spare_fd_) return;
  }
  // No spare (the whole system is out): stop listening for a moment instead.
  accept_paused_until_ = monotonic_now() + ACCEPT_PAUSE;
  // One that will not rest stays watched: it is tried again with the spare each turn.
  (void)watch(listener_.get(), 0, true);
  for (const TcpListener& l : tcp_listeners_) (void)watch(l.fd.get(), 0, true);
}

void Hub::resume_accepting(Nanos now) {
  if (accept_paused_until_ == 0 || now < accept_paused_until_) return;
  accept_paused_until_ = 0;
  if (!spare_fd_) spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  bool resumed = watch(listener_.get(), EPOLLIN, true);
  for (const TcpListener& l : tcp_listeners_) resumed = watch(l.fd.get(), EPOLLIN, true) && resumed;
  // A listener left resting would never take a client again: it is tried after another pause.
  if (!resumed) accept_paused_until_ = now + ACCEPT_PAUSE;
}

void Hub::accept_clients() {
  for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
    UniqueFd fd = accept_one(listener_.get(), nullptr);
    if (!fd) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      refuse(std::move(fd), concat({"access refused: bus '", options_.name, "' belongs to uid ",
                                    std::to_string(geteuid()), ", you are uid ", std::to_string(cred.uid)}));
      continue;
    }
    auto c = std::make_unique<Client>();
    c->pid = static_cast<std::uint32_t>(cred.pid);
    add_client(std::move(fd), std::move(c));
  }
}

// One that epoll will not watch would never be heard: it is hung up on instead.
void Hub::add_client(UniqueFd fd, std::unique_ptr<Client> c) {
  int raw = fd.get();
  if (!watch(raw, EPOLLIN)) {
    if (std::uint64_t n = diagnostics_.count(Notice::unwatched)) {
      diagnostics_.say(concat({"cannot watch a new client: ", std::strerror(errno), "; hung up on it (",
                               std::to_string(n), " so far)"}));
    }
    return;
  }
  c->fd = std::move(fd);
  clients_.insert(raw, std::move(c));
  counts_stale_ = true;
}

}  // namespace rs485::bus
