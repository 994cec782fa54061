/*
 * Splits a user's link text into a path and a frame, and holds such a path as a symbolic link.
 * Parsing touches no files. LinkClaim::make creates the link, and a move hands on the duty to
 * remove it, so one object unlinks it in the end.
 */
#include "endpoints/pty_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "wire/concat.h"
#include "wire/tcp_listener.h"

namespace rs485::bus {

namespace {

// Where `path` points, or nothing if it is no symbolic link.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still found.
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace

Result<PtyLinkSpec> parse_pty_link(std::string_view text) {
  PtyLinkSpec spec{std::string(text), UART_LCR_WLEN8};
  // The whole text stands as the path unless a digit follows the last colon: a:7E1 gives path a,
  // while a:b stays one path with 8N1.
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view frame = text.substr(colon + 1);
    if (frame.empty()) return fail("a colon with no frame after it");
    if (std::isdigit(static_cast<unsigned char>(frame[0]))) {
      auto lcr = parse_format(frame);
      if (!lcr) {
        return fail(concat({std::string(frame), " is no frame: 5 to 8 data bits, parity N, E, O, M or S, 1 or 2 stop "
                            "bits (1.5 with 5 data bits), as 8N1, 8E1, 7O2"}));
      }
      spec.path = std::string(text.substr(0, colon));
      spec.lcr = *lcr;
    }
  }
  if (spec.path.empty()) return fail("no link before the frame");
  return spec;
}

Result<LinkClaim> LinkClaim::make(const std::filesystem::path& path, const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    struct stat to {};
    // Only ENOENT counts as pointing nowhere; a link loop or a denied lookup is refused like an
    // existing file.
    bool dangling = S_ISLNK(st.st_mode) && ::stat(path.c_str(), &to) != 0 && errno == ENOENT;
    if (!dangling) return fail(concat({path.native(), " exists; not replacing it (remove it or name another link)"}));
    ::unlink(path.c_str());
  }
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    return fail(concat({"cannot make the link ", path.native(), ": ", std::strerror(errno)}));
  }
  return LinkClaim(path, target);
}

// Emptying the source's target tells its destructor to leave the link alone.
LinkClaim::LinkClaim(LinkClaim&& other) noexcept
    : path_(std::move(other.path_)), target_(std::exchange(other.target_, {})) {}

LinkClaim::~LinkClaim() {
  if (target_.empty()) return;
  // Someone may have put their own file there since: that one is not ours to remove.
  if (link_target(path_) == target_) ::unlink(path_.c_str());
}

}  // namespace rs485::bus
