#include "hub/hub_lifecycle.h"

#include <sys/stat.h>
#include <unistd.h>

namespace rs485::bus {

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
  if (ours) ::unlink(paths_.socket.c_str());  // left, it is stale: the next client replaces it
  inode_ = 0;
  if (ours && lock != nullptr) lock->unlink();
}

}  // namespace rs485::bus
