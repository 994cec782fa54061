// A hub's socket and lock until it goes: leaving under the lock, so a client
// connecting at that moment either gets in or brings up a new hub.
#ifndef RS485_HUB_HUB_LIFECYCLE_H
#define RS485_HUB_HUB_LIFECYCLE_H

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "wire/runtime_dir.h"

namespace rs485::bus {

// TCP peers served at once unless told otherwise; more are turned away.
constexpr std::size_t DEFAULT_TCP_MAX = 64;

struct HubOptions {
  std::string name;
  std::filesystem::path dir;     // the runtime folder the socket is in
  bool exit_when_unused = false; // an auto-started hub goes once the last client left
  std::size_t tcp_max = DEFAULT_TCP_MAX;
  Nanos tcp_idle = 0;  // a TCP or RFC 2217 peer silent both ways this long is hung up on; 0: never
};

// The socket a hub serves, remembered as it was bound so that a hub never removes
// one that has since been replaced by another's.
class ServedSocket {
 public:
  ServedSocket(const std::filesystem::path& dir, std::string_view name);

  // The hub goes if it can take the lock at once and `unused()` (asked under the
  // lock) still holds; true when it is to stop. With the folder gone nobody can
  // reach it again: it stops as well.
  bool try_leave(const std::function<bool()>& unused);
  // Waits for the lock and goes.
  void leave();

 private:
  void remove(BusLock* lock);

  BusPaths paths_;
  ino_t inode_ = 0;
};

}  // namespace rs485::bus

#endif
