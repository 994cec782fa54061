// The name the program was started by, for its messages: `rs485bus: …` from every
// part of rs485bus (the bridge, the hub it brings up), `rs485test: …` from a station.
#ifndef RS485_COMMON_PROGRAM_NAME_H
#define RS485_COMMON_PROGRAM_NAME_H

namespace rs485 {

// The last part of argv[0], as the C library keeps it.
const char* program_name();

}  // namespace rs485

#endif
