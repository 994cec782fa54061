// `rs485bus monitor` as a client of the hub: joins the bus (bringing it up if
// nobody serves it), prints each line as the hub hands its characters over, and
// the totals once Ctrl-C or the hub going away ends it.
#ifndef RS485_OBSERVE_MONITOR_SESSION_H
#define RS485_OBSERVE_MONITOR_SESSION_H

#include <string>
#include <string_view>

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
  std::string pcap_path;  // also write each frame there, when not empty; "-": standard output
  bool pcap_legacy = false;  // classic pcap rather than pcapng
  // The capture's reader leaving ends the monitor as Ctrl-C does (Wireshark
  // closing an extcap's FIFO), not as a failed write.
  bool pcap_reader_may_leave = false;
  bool quiet = false;     // no lines and no greeting: the capture is all
  bool json = false;      // a JSON object per line
  Nanos reply_timeout = 1000 * MILLISECOND;
  bool stats = false;     // each slave's figures at the end
  Nanos stats_every = 0;  // ...and this often, when not 0
};

// The path that stands for standard output.
constexpr std::string_view STANDARD_OUTPUT = "-";

// SIGUSR1 prints each slave's figures at any time in modbus mode. With the capture
// on standard output, the lines go to standard error. Returns 0 after Ctrl-C or
// SIGTERM (or a reader of standard output or of the capture leaving), 1 when the
// bus could not be watched or its hub went away; problems go to standard error.
int run_monitor(const MonitorOptions& options);

}  // namespace rs485::bus

#endif
