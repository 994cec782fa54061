// A telnet RFC 2217 listener: serial programs that set their own line settings over
// the network (pyserial's rfc2217://, gensio's telnet(rfc2217)) join the bus as
// stations at the rate and frame they set.
//
// gensio's own accepter speaks telnet, on the process's gensio loop thread. Each
// client is handed to the hub through a StreamDoor as one end of a socket pair: its
// bytes, and its settings in the order it made them, go to the hub's loop as
// packets, and what the line carries comes back the same way. Telnet negotiation
// stays inside gensio and never reaches the bus. When the hub cannot keep up, the
// socket pair fills and the client's reading stops, as a raw TCP peer's does.
//
// This header needs no gensio: a build without it refuses to start one.
#ifndef RS485_RFC2217_SERVER_H
#define RS485_RFC2217_SERVER_H

#include <memory>

#include "wire/protocol.h"
#include "wire/stream_door.h"
#include "common/result.h"

namespace rs485 {

class Rfc2217Server {
 public:
  // Listens on `at` (port 0: a free one) and hands every client to `door`.
  static Result<std::unique_ptr<Rfc2217Server>> start(const bus::Peer& at, std::shared_ptr<bus::StreamDoor> door);
  ~Rfc2217Server();
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  const bus::Peer& local() const;  // where it listens, with the port given for port 0

  struct Impl;
  explicit Rfc2217Server(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rs485

#endif
