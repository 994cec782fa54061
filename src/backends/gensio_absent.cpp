// Chosen by the build when there is no libgensio: no real serial ports. The setting
// parser stays, so a gensio string is still told apart from a typo, and refused.
#include "backends/gensio_port.h"

namespace rs485 {

bool gensio_supported() { return false; }

Result<PacedBackend> make_gensio_port(Clock&, std::string_view, int) {
  return fail(std::string(NO_GENSIO));
}

}  // namespace rs485
