// `rs485bus monitor` as a client of the hub: joins the bus (bringing it up if
// nobody serves it), prints each line as the hub hands its characters over, and
// the totals once Ctrl-C or the hub going away ends it.
#ifndef RS485_OBSERVE_MONITOR_SESSION_H
#define RS485_OBSERVE_MONITOR_SESSION_H

#include <string>

#include "common/clock.h"
#include "observe/framing.h"

namespace rs485::bus {

enum class ColourWhen { automatic, always, never };

struct MonitorOptions {
  std::string name;      // the bus
  bool hex = false;      // bytes in hex as well
  Framing framing;
  ColourWhen colour = ColourWhen::automatic;
  bool date = false;      // ISO date and time
  std::string log_path;   // also write the lines there, when not empty
  std::string pcap_path;  // also write each frame there, when not empty
  bool json = false;      // a JSON object per line
  Nanos reply_timeout = 1000 * MILLISECOND;
  bool stats = false;     // each slave's figures at the end
  Nanos stats_every = 0;  // ...and this often, when not 0
};

// SIGUSR1 prints each slave's figures at any time in modbus mode.
// Returns 0 after Ctrl-C or SIGTERM, 1 when the bus could not be watched or its
// hub went away; problems go to standard error.
int run_monitor(const MonitorOptions& options);

}  // namespace rs485::bus

#endif
