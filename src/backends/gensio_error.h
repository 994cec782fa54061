// What went wrong with a gensio port, in the user's words: the cause names the
// device's problem (unplugged, busy, no rights), not gensio's error code.
#ifndef RS485_GENSIO_ERROR_H
#define RS485_GENSIO_ERROR_H

#include <string>
#include <string_view>

namespace rs485 {

// The causes the user is told in words of our own; the rest keep gensio's text.
enum class GensioFault {
  not_found,
  busy,
  permission,
  refused,
  unreachable,
  timed_out,
  hung_up,
  io_error,
  name_lookup,
  other,
};

GensioFault classify_gensio_error(int err);

// The cause of gensio error `err` for a serial device (`serial`) or a network port.
// `log` is what gensio logged meanwhile: it names who holds a lock.
std::string describe_gensio_error(int err, std::string_view log, bool serial);

}  // namespace rs485

#endif
