// Delayed ACKs on the socket under a network serial port. A server with Nagle on
// (ser2net's accepter as it comes) sends a line's first byte alone and holds the
// rest until that byte is ACKed, and Linux delays that ACK by up to 40 ms unless
// told again, after every read, to send it at once.
#ifndef RS485_TCP_QUICKACK_H
#define RS485_TCP_QUICKACK_H

namespace rs485 {

// The stream socket of this process bound to local TCP port `port`, or -1.
int stream_socket_on_port(int port);

// After a read from `fd`: ACK at once (the kernel forgets this as it goes).
void ack_at_once(int fd);

}  // namespace rs485

#endif
