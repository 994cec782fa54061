// The name a pty station goes by: a symbolic link to its pseudo-terminal, made
// where the user asked and removed again only if it is still ours.
#ifndef RS485_ENDPOINTS_PTY_LINK_H
#define RS485_ENDPOINTS_PTY_LINK_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace rs485::bus {

// "LINK" or "LINK:FRAME" (FRAME as 8N1, 8e1, 7O2 ...; default 8N1). What follows the
// last colon is a frame if it is empty or starts with a digit, as every frame does,
// and must then be a good one; any other colon belongs to the link's path.
struct PtyLinkSpec {
  std::string path;
  std::uint8_t lcr = 0;  // format bits: data bits, parity, stop bits
};
// The link, or what is wrong with it (for the user, after the text itself).
Result<PtyLinkSpec> parse_pty_link(std::string_view text);

// Owns the symbolic link `path` -> `target` while it lives.
class LinkClaim {
 public:
  // Makes the link. An existing file is left alone and refused, unless it is a
  // symbolic link to nothing (one left by a run that was killed).
  static Result<LinkClaim> make(const std::filesystem::path& path, const std::filesystem::path& target);
  LinkClaim(LinkClaim&& other) noexcept;
  LinkClaim& operator=(LinkClaim&&) = delete;
  LinkClaim(const LinkClaim&) = delete;
  LinkClaim& operator=(const LinkClaim&) = delete;
  // Removes the link if it still points where we made it point.
  ~LinkClaim();

  const std::filesystem::path& path() const { return path_; }

 private:
  LinkClaim(std::filesystem::path path, std::filesystem::path target)
      : path_(std::move(path)), target_(std::move(target)) {}
  std::filesystem::path path_;
  std::filesystem::path target_;  // empty once moved from
};

}  // namespace rs485::bus

#endif
