// SIGINT, SIGTERM and SIGHUP as a descriptor to poll: blocked, so that a loop waiting on
// sockets notices them between events instead of being killed mid-write.
#ifndef RS485_WIRE_STOP_SIGNALS_H
#define RS485_WIRE_STOP_SIGNALS_H

#include "common/unique_fd.h"

namespace rs485::bus {

// Blocks them only: they wait until a later stop_signals() descriptor reads them.
void block_stop_signals();

// Non-blocking; empty if the kernel refused one.
UniqueFd stop_signals();

}  // namespace rs485::bus

#endif
