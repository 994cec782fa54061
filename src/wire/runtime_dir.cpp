/*
 * Finds and checks the folder that holds a user's buses, maps bus names to socket and lock paths,
 * and takes the flock that keeps a starting or exiting hub apart from connecting clients.
 * open_runtime_dir creates the folder if it must, then judges whatever stands there, so an
 * existing folder meets the same checks as a new one. bus_paths joins the name as given, so
 * valid_bus_name has to come before it. The test hook is read from the environment at each use and
 * loosens both the folder's and the lock file's modes.
 */
#include "wire/runtime_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "wire/concat.h"

namespace rs485::bus {

namespace {

using namespace std::chrono_literals;

// Another client or a hub holds the lock only for a connect or a bind.
constexpr auto LOCK_WAIT = 1000ms;
constexpr auto LOCK_RETRY = 1ms;
constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t OPEN_FOLDER = 0755;

}  // namespace

bool valid_bus_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
  // Explicit ranges, so the locale has no say. A '/' fails, which keeps the name inside the
  // folder; ".." passes but is harmless as a path, since bus_paths turns it into the plain file
  // name "...sock".
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string bad_bus_name(std::string_view name) {
  return concat({"'", name, "' is not a bus name (letters, digits, '.', '_', '-', at most ",
                 std::to_string(MAX_NAME_LENGTH), ")"});
}

bool open_folder_for_tests() {
  const char* v = std::getenv(OPEN_FOLDER_ENV);
  // Looks at the first character only: "1" and "10" turn the hook on, "0" and an empty value do
  // not.
  return v != nullptr && *v == '1';
}

std::filesystem::path runtime_dir_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value is passed over, as it would make the folder depend on the working
  // directory.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / "rs485";
  return "/tmp/rs485-" + std::to_string(geteuid());
}

Result<std::filesystem::path> open_runtime_dir() {
  std::filesystem::path dir = runtime_dir_path();
  const std::string& d = dir.native();
  bool open = open_folder_for_tests();
  // EEXIST is the normal case after the first run; the checks below decide whether the folder will
  // do.
  if (mkdir(dir.c_str(), open ? OPEN_FOLDER : PRIVATE_FOLDER) != 0 && errno != EEXIST) {
    return fail(concat({"cannot create the bus folder ", d, ": ", std::strerror(errno)}));
  }
  struct stat st {};
  // lstat: a symlink planted in /tmp must not lead us into someone else's folder.
  if (lstat(dir.c_str(), &st) != 0) {
    return fail(concat({"cannot look at the bus folder ", d, ": ", std::strerror(errno)}));
  }
  if (!S_ISDIR(st.st_mode)) return fail(concat({"the bus folder ", d, " is not a directory"}));
  if (st.st_uid != geteuid() && !open) {
    return fail(concat({"the bus folder ", d, " belongs to uid ", std::to_string(st.st_uid),
                        ", not to you (uid ", std::to_string(geteuid()), "); refusing to use it"}));
  }
  if (open) {
    (void)chmod(dir.c_str(), OPEN_FOLDER);  // fails only for another's folder, opened by its owner
  } else if ((st.st_mode & 077) != 0) {
    // One group or other bit is enough to get here: for mode 0750, 0750 & 077 is 050, and the
    // message says "750".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return fail(concat({"the bus folder ", d, " has mode ", mode,
                        ": others could reach your buses; refusing it (chmod 700 it to go on)"}));
  }
  return dir;
}

BusPaths bus_paths(const std::filesystem::path& dir, std::string_view name) {
  std::string base(name);
  return {dir / (base + std::string(SOCKET_SUFFIX)), dir / (base + std::string(LOCK_SUFFIX))};
}

std::optional<BusLock> BusLock::take(const std::filesystem::path& path, Mode mode, bool wait) {
  bool open = open_folder_for_tests();
  // Non-blocking even for a caller that waits: a blocking flock has no time limit, so the waiting
  // is done by polling.
  int op = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  // Set once, outside both loops, so opening the file again does not start the wait over.
  auto give_up = std::chrono::steady_clock::now() + LOCK_WAIT;
  for (;;) {
    // Opened afresh on each turn, so that a retry gets the file the path names now, or creates it
    // if a departing hub removed it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, open ? 0666 : 0600));
    if (!fd) return std::nullopt;
    if (open) (void)fchmod(fd.get(), 0666);  // another's lock file: it stays as its owner made it
    while (flock(fd.get(), op) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
      if (!wait || std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(LOCK_RETRY);
    }
    // The file we locked may have been removed by its last holder meanwhile.
    struct stat held {}, named {};
    // Device and inode together identify a file. Say we opened inode 7, its holder unlinked it,
    // and a newcomer made inode 8 under the same path: our lock on 7 succeeds but keeps nobody
    // out, so we go round again.
    if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return BusLock(std::move(fd), path);
    }
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
  }
}

void BusLock::unlink() {
  // Clearing path_ afterwards makes a second call do nothing; it could otherwise remove a lock
  // file someone else has since created there.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::vector<std::string> bus_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields no entries, so the result is an empty list,
  // not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    // Longer than the suffix, not equal: "default.sock" gives "default", while a file called just
    // ".sock" would give an empty name.
    if (file.size() > SOCKET_SUFFIX.size() && file.ends_with(SOCKET_SUFFIX)) {
      names.push_back(file.substr(0, file.size() - SOCKET_SUFFIX.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace rs485::bus
