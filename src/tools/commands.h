// The commands of rs485bus, one group to a file; each takes the words after its
// name and returns the exit status.
#ifndef RS485_TOOLS_COMMANDS_H
#define RS485_TOOLS_COMMANDS_H

#include "tools/command_line.h"

namespace rs485::tools {

int serve(const Args& args);     // serve_command.cpp
int hub(const Args& args);       // serve_command.cpp
int monitor(const Args& args);   // monitor_command.cpp
int timeline(const Args& args);  // timeline_command.cpp
int fault(const Args& args);     // fault_command.cpp
int pty(const Args& args);       // pty_command.cpp
int bridge(const Args& args);    // bridge_command.cpp
int list(const Args& args);      // list_command.cpp

}  // namespace rs485::tools

#endif
