/*
 * Finds one of this process's own TCP sockets by walking /proc/self/fd and asking the kernel about
 * each descriptor; ack_at_once() can then be used on the result. The three public lookups share
 * socket_on_port() and differ only in the extra test they pass it. The descriptor returned is
 * borrowed: nothing here duplicates or closes it.
 */
#include "backends/tcp_quickack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

namespace rs485 {

namespace {

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The walk hands this every open descriptor, so files, pipes and datagram sockets must come out as
// -1, not as errors.
int local_port(int fd) {
  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) return -1;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return port_of(a);
}

bool listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

// The first descriptor of this process on local port `port` that `also` accepts.
int socket_on_port(int port, const std::function<bool(int)>& also) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    // Since -1 also means "no port" here, requiring port > 0 keeps a request for -1 from matching
    // descriptors that have none.
    if (port > 0 && local_port(fd) == port && also(fd)) return fd;
  }
  return -1;
}

}  // namespace

int stream_socket_on_port(int port) {
  return socket_on_port(port, [](int) { return true; });
}

int stream_socket_between(int port, std::uint32_t peer_addr, int peer_port) {
  return socket_on_port(port, [&](int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_INET &&
           ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) == peer_addr &&
           port_of(a) == peer_port;
  });
}

int listening_socket_on_port(int port) { return socket_on_port(port, listening); }

void ack_at_once(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace rs485
