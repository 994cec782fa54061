// `rs485bus list`: every bus in the runtime folder, its hub and who is on it.
#ifndef RS485_TOOLS_BUS_LIST_H
#define RS485_TOOLS_BUS_LIST_H

namespace rs485::bus {

// Prints the buses on standard output; returns 1 if the runtime folder is unusable
// (said on standard error), else 0.
int list_buses();

}  // namespace rs485::bus

#endif
