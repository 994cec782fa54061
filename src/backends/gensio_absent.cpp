// Chosen by the build when there is no libgensio: no real serial ports. The setting
// parser stays, so a gensio string is still told apart from a typo, and refused.
#include "backends/gensio_port.h"
#include "backends/rfc2217_server.h"

namespace rs485 {

bool gensio_supported() { return false; }

Result<PacedBackend> make_gensio_port(Clock&, std::string_view, int) {
  return fail(std::string(NO_GENSIO));
}

struct Rfc2217Server::Impl {};
Rfc2217Server::Rfc2217Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rfc2217Server::~Rfc2217Server() = default;
const bus::Peer& Rfc2217Server::local() const {
  static const bus::Peer none;
  return none;
}
Result<std::unique_ptr<Rfc2217Server>> Rfc2217Server::start(const bus::Peer&, std::shared_ptr<bus::StreamDoor>) {
  return fail(std::string(NO_GENSIO));
}

}  // namespace rs485
