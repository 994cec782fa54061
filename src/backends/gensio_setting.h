// A port-map value for a real serial port, as gensio will get it. Needs no gensio:
// a build without it still knows such a value when it sees one.
#ifndef RS485_GENSIO_SETTING_H
#define RS485_GENSIO_SETTING_H

#include <optional>
#include <string>
#include <string_view>

#include "backends/rs485_mode.h"
#include "common/result.h"

namespace rs485 {

struct GensioSetting {
  std::string text;    // as the user wrote it, for messages
  std::string gensio;  // as handed to gensio
  bool serial_device = false;
  std::optional<Rs485Mode> rs485;  // serialdev only; applied by us, not by gensio
};

// Port-map values with a comma are gensio strings.
bool is_gensio_setting(std::string_view value);

// Rewrites on the way to gensio: `tcp` gets `nodelay` (gensio's own switch for it
// does nothing, and with Nagle each one-byte write waits for the peer's ACK); a bare
// `serialdev,PATH` gets `9600n81`, because gensio takes the UUCP lock only when
// settings follow the path; `rs485=` is taken out and applied here, so the previous
// mode can be saved first and restored at the end. The error says what is malformed.
Result<GensioSetting> parse_gensio_setting(std::string_view value);

}  // namespace rs485

#endif
