// Where a user's buses live: one private folder per user, a socket and a lock
// file per bus in it.
#ifndef RS485_WIRE_RUNTIME_DIR_H
#define RS485_WIRE_RUNTIME_DIR_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

constexpr std::string_view DEFAULT_BUS = "default";
// Long enough for any sensible name, short enough that the socket path fits sun_path.
constexpr std::size_t MAX_NAME_LENGTH = 64;
constexpr std::string_view SOCKET_SUFFIX = ".sock";
constexpr std::string_view LOCK_SUFFIX = ".lock";
// Test hook: lets the hub listen in a folder others can enter, so that its own
// peer-credential check is what refuses a stranger.
constexpr const char* OPEN_FOLDER_ENV = "RS485_BUS_TEST_OPEN_FOLDER";

// Letters, digits, '.', '_' and '-', at most MAX_NAME_LENGTH of them.
bool valid_bus_name(std::string_view name);
// What the user is told about a name that is not valid.
std::string bad_bus_name(std::string_view name);

// $XDG_RUNTIME_DIR/rs485, else /tmp/rs485-<uid>; not created.
std::filesystem::path runtime_dir_path();

// The folder after making sure it exists and is ours alone, or what is wrong with it.
Result<std::filesystem::path> open_runtime_dir();

bool open_folder_for_tests();

struct BusPaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
};
BusPaths bus_paths(const std::filesystem::path& dir, std::string_view name);
// The buses with a socket in `dir` (served or stale), sorted.
std::vector<std::string> bus_names(const std::filesystem::path& dir);

// The lock that orders hub start-up and shutdown against connecting clients:
// clients hold it shared while they connect, a starting or exiting hub exclusive.
// A hub going away removes the lock file while it holds it; whoever then gets the
// flock on the removed file finds the path naming another file (or none) and
// takes the lock again, so two holders never sit on different files.
class BusLock {
 public:
  enum class Mode { shared, exclusive };
  // Waits at most LOCK_WAIT for the lock; empty on failure.
  static std::optional<BusLock> take(const std::filesystem::path& path, Mode mode,
                                     bool wait = true);
  // Removes the lock file, still holding the lock until this object goes.
  void unlink();

 private:
  BusLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace rs485::bus

#endif
