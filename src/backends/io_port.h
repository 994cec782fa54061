// `io`: the machine's own UART, reached with in/out instructions (Linux on x86).
//
// No software UART and no pacing here: every register access is a real bus cycle and
// takes the time the hardware takes, as on the PC the program was written for.
#ifndef RS485_IO_PORT_H
#define RS485_IO_PORT_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "model/port_backend.h"

namespace rs485 {

// False in a build without <sys/io.h> (not Linux on x86): every io port is refused.
bool io_supported();

// Asks the kernel for exactly the eight ports of each COM in `coms` (1 to 4), then
// gives up root for good: to SUDO_UID/SUDO_GID under sudo, else to the real user
// (a plain root login stays root). Call it once, before the station file is read,
// on the thread that runs the station: port permissions belong to a thread.
// Fails, naming the port and the cause, when the kernel or the user's
// rights forbid it, or when privileges cannot be dropped.
Result<Done> io_setup(std::span<const int> coms);

class IoPort final : public PortBackend {
 public:
  explicit IoPort(int com);  // io_setup must have granted the port
  std::uint8_t in8(std::uint8_t offset) override;
  void out8(std::uint8_t offset, std::uint8_t value) override;

 private:
  std::uint16_t base_;
};

std::unique_ptr<IoPort> make_io_port(int com);

}  // namespace rs485

#endif
