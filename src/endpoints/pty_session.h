// `rs485bus pty`: pseudo-terminal stations, one per link, served by one loop until
// a stop signal; then the links are removed.
#ifndef RS485_ENDPOINTS_PTY_SESSION_H
#define RS485_ENDPOINTS_PTY_SESSION_H

#include <string>
#include <vector>

#include "endpoints/pty_link.h"

namespace rs485::bus {

// Links in one process; each is a station of its own, numbered from 1 (the port
// number `list` and the monitor would show for it).
constexpr std::size_t MAX_PTY_LINKS = 255;

struct PtyOptions {
  std::string bus;
  bool echo = false;
  std::vector<PtyLinkSpec> links;
};

// Returns the exit status: 0 after a stop signal, 1 if a link could not be made.
int run_pty(const PtyOptions& options);

}  // namespace rs485::bus

#endif
