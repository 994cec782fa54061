#include "hub/hub_lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/client.h"
#include "wire/concat.h"

namespace rs485::bus {

Result<Done> spawn_daemon(UniqueFd listener, const std::function<int(UniqueFd)>& hub) {
  pid_t child = fork();
  if (child < 0) return fail(concat({"cannot fork the hub: ", std::strerror(errno)}));
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);  // the grandchild is nobody's child: init reaps it
    // What the hub inherits from the station: only its socket, and no handlers.
    constexpr int LISTENER_FD = 3;
    constexpr int OUT_OF_THE_WAY = 10;
    int keep = fcntl(listener.release(), F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
    int null = ::open("/dev/null", O_RDWR);
    for (int std_fd = 0; std_fd <= 2; std_fd++) dup2(null, std_fd);
    dup2(keep, LISTENER_FD);
    close_range(LISTENER_FD + 1, ~0U, 0);
    for (int sig = 1; sig < NSIG; sig++) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir("/") != 0) _exit(1);
    prctl(PR_SET_NAME, "rs485-hub", 0, 0, 0);
    _exit(hub(UniqueFd(LISTENER_FD)));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return Done{};
}

ServedSocket::ServedSocket(const std::filesystem::path& dir, std::string_view name)
    : paths_(bus_paths(dir, name)) {
  struct stat st {};
  if (stat(paths_.socket.c_str(), &st) == 0) inode_ = st.st_ino;
}

bool ServedSocket::try_leave(const std::function<bool()>& unused) {
  auto lock = BusLock::take(paths_.lock, BusLock::Mode::exclusive, false);
  if (!lock) {
    std::error_code ec;
    return !std::filesystem::exists(paths_.socket, ec);
  }
  if (!unused()) return false;
  remove(&*lock);
  return true;
}

// Without the lock (its holder stuck) the socket still goes, the lock file stays.
void ServedSocket::leave() {
  if (inode_ == 0) return;
  auto lock = BusLock::take(paths_.lock, BusLock::Mode::exclusive);
  remove(lock ? &*lock : nullptr);
}

// The socket is ours to remove only while it is still the one we bound; the lock
// file goes last, while still held, so a waiting taker sees it gone and retries.
void ServedSocket::remove(BusLock* lock) {
  struct stat st {};
  bool ours = inode_ != 0 && stat(paths_.socket.c_str(), &st) == 0 && st.st_ino == inode_;
  if (ours) ::unlink(paths_.socket.c_str());
  inode_ = 0;
  if (ours && lock != nullptr) lock->unlink();
}

}  // namespace rs485::bus
