// Delayed ACKs on the socket under a network serial port. A server with Nagle on
// (ser2net's accepter as it comes) sends a line's first byte alone and holds the
// rest until that byte is ACKed, and Linux delays that ACK by up to 40 ms unless
// told again, after every read, to send it at once. gensio names a tcp gensio's
// ports but not its descriptor, so the socket is found among this process's own.
#ifndef RS485_TCP_QUICKACK_H
#define RS485_TCP_QUICKACK_H

#include <cstdint>

namespace rs485 {

// The stream socket of this process bound to local TCP port `port`, or -1.
int stream_socket_on_port(int port);
// The connection on local port `port` to IPv4 `peer_addr`:`peer_port` (host order), or -1.
int stream_socket_between(int port, std::uint32_t peer_addr, int peer_port);
// The socket listening on local TCP port `port`, or -1.
int listening_socket_on_port(int port);

// After a read from `fd`: ACK at once (the kernel forgets this as it goes).
void ack_at_once(int fd);

}  // namespace rs485

#endif
