#include "observe/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "wire/concat.h"

namespace rs485::bus {

namespace {

constexpr int CREATE = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t ANYONE_MAY_READ_AND_WRITE = 0666;  // the umask takes away what the user wants kept

Failure<std::string> cannot_write(std::string_view path, std::string_view why) {
  return fail(concat({"cannot write ", path, ": ", why}));
}

// Whoever owns the folder could put anything at the path anyway, so a link of
// theirs is as safe to follow as one of ours; anyone else's may point at a victim.
bool trusted_link(const std::string& path, uid_t owner) {
  if (owner == geteuid()) return true;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  struct stat dir{};
  return ::stat(folder.empty() ? "." : folder.c_str(), &dir) == 0 && dir.st_uid == owner;
}

}  // namespace

Result<UniqueFd> create_output_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), CREATE | O_NOFOLLOW, ANYONE_MAY_READ_AND_WRITE));
  if (fd) return fd;
  int error = errno;
  struct stat link{};
  // O_NOFOLLOW fails on a link as the last component (ELOOP; some kernels say
  // EACCES). In a sticky folder only its owner or the folder's can replace it, so
  // the link judged here is the one followed.
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (!trusted_link(path, link.st_uid)) {
      return cannot_write(path, concat({"it is a symbolic link of another user's (uid ", std::to_string(link.st_uid),
                                        "), not followed"}));
    }
    fd.reset(::open(path.c_str(), CREATE, ANYONE_MAY_READ_AND_WRITE));
    if (fd) return fd;
    error = errno;
  }
  return cannot_write(path, std::strerror(error));
}

Result<Done> write_whole(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cannot_write(path, std::strerror(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Done{};
}

}  // namespace rs485::bus
