#include "hub/diagnostics.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "wire/concat.h"

namespace rs485::bus {

namespace {

// Within PIPE_BUF a write to a pipe is all or nothing, never half a line.
constexpr std::size_t MAX_LINE = 512;
static_assert(MAX_LINE <= PIPE_BUF);

}  // namespace

void hold_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    // open() takes the lowest free descriptor: this one, the ones below being open.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return;
  }
}

// O_NONBLOCK on standard error itself would change it for every process sharing its
// file description (a terminal, a supervisor's pipe), and outlast the hub. A pipe,
// FIFO or terminal is opened again through /proc as a description of the hub's own,
// non-blocking; a socket is sent to with MSG_DONTWAIT; a file never blocks for long.
// Without /proc, a pipe is written only when poll says a line fits.
Diagnostics::Diagnostics(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {
  struct stat st{};
  if (fstat(fd_, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    way_ = Way::socket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    own_.reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    way_ = own_ ? Way::plain : Way::poll_first;
  }
}

Diagnostics::~Diagnostics() { say_lost(); }

std::uint64_t Diagnostics::count(Notice kind) {
  say_lost();
  std::uint64_t n = ++counts_[static_cast<std::size_t>(kind)];
  return (n & (n - 1)) == 0 ? n : 0;
}

bool Diagnostics::say_lost() {
  if (lost_ == 0) return true;
  if (!write_now(concat({prefix_, std::to_string(lost_),
                         " lines of this hub's messages were lost: standard error was full\n"}))) {
    return false;
  }
  lost_ = 0;
  return true;
}

void Diagnostics::say(std::string_view text) {
  if (!say_lost()) {
    lost_++;
    return;
  }
  std::string line = prefix_;
  line.append(text.substr(0, MAX_LINE - std::min(MAX_LINE, prefix_.size() + 1)));
  line += '\n';
  if (!write_now(line)) lost_++;
}

bool Diagnostics::write_now(std::string_view line) {
  int fd = own_ ? own_.get() : fd_;
  if (way_ == Way::poll_first) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
  }
  for (;;) {
    ssize_t n = way_ == Way::socket ? ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::write(fd, line.data(), line.size());
    if (n >= 0) return true;  // a terminal may take part of it: the rest is not worth a wait
    if (errno != EINTR) return false;
  }
}

}  // namespace rs485::bus
