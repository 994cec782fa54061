// The pty termios follower over any termios a program could leave on its port and
// any link frame: a frame only at a rate the 16550 makes exactly, the link's data
// bits and parity kept; otherwise a reason to tell the user.
#include <cstdlib>

#include "endpoints/pty_termios.h"
#include "fuzz_input.h"

using namespace rs485;
using namespace rs485::bus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto t = in.take<termios>();
  const auto lcr = in.take<std::uint8_t>();
  std::optional<Frame> f = pty_frame(t, lcr);
  if (!f) {
    if (off_line_reason(t).find("off the line") == std::string::npos) std::abort();
    return 0;
  }
  std::uint32_t rate = speed_rate(cfgetospeed(&t));
  if (rate == 0 || f->divisor == 0 || f->divisor * rate != UART_MAX_RATE) std::abort();
  if ((f->lcr & ~UART_LCR_STOP) != (lcr & ~UART_LCR_STOP)) std::abort();
  if (((f->lcr & UART_LCR_STOP) != 0) != ((lcr & UART_LCR_STOP) != 0 || (t.c_cflag & CSTOPB) != 0)) std::abort();
  if (f->char_time() <= 0) std::abort();
  return 0;
}
