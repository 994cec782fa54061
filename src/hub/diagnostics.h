// The hub's lines on standard error. Its event loop must never wait for them: a
// reader that stalls (a full pipe, a stopped terminal) would stop the bus. So every
// line is written now or lost and counted, the losses said when output resumes and
// at exit, and events that can come in floods are said at their 1st, 2nd, 4th, 8th
// ... time only.
#ifndef RS485_HUB_DIAGNOSTICS_H
#define RS485_HUB_DIAGNOSTICS_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace rs485::bus {

// Puts /dev/null on each of descriptors 0 to 2 that is closed. Called before anything
// is opened: else the first socket takes descriptor 2, and the hub's lines go to it.
void hold_standard_streams();

// Events said in powers of two.
enum class Notice : std::uint8_t { turned_away, hung_up, idle, unwatched, count };

class Diagnostics {
 public:
  // `prefix` starts every line; `fd` is standard error, perhaps shared with others.
  explicit Diagnostics(std::string prefix, int fd = STDERR_FILENO);
  ~Diagnostics();  // says the lines lost, if it can
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Counts one `kind`; returns its count when this one is to be said (a power of
  // two), 0 otherwise. Lines lost so far are said first, if they can be now.
  std::uint64_t count(Notice kind);
  // Writes prefix + `text` + newline now, or counts it lost.
  void say(std::string_view text);

 private:
  enum class Way { plain, socket, poll_first };
  bool write_now(std::string_view line);
  // Says how many lines were lost, if any and if it can now; false if it could not.
  bool say_lost();

  std::string prefix_;
  int fd_;
  UniqueFd own_;  // a private non-blocking description of fd_, when it has one
  Way way_ = Way::plain;
  std::array<std::uint64_t, static_cast<std::size_t>(Notice::count)> counts_{};
  std::uint64_t lost_ = 0;
};

}  // namespace rs485::bus

#endif
