// Byte-stream stations handed to the hub by another thread of its process (a telnet
// RFC 2217 server, whose clients set their own line settings). Each comes as one end
// of a SEQPACKET socket pair. Towards the hub every packet starts with a kind: bytes
// from the peer, or the frame it now wants; the order of the two is the peer's.
// Towards the peer, packets are plain bytes the line carried.
#ifndef RS485_WIRE_STREAM_DOOR_H
#define RS485_WIRE_STREAM_DOOR_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "common/frame.h"
#include "common/unique_fd.h"

namespace rs485::bus {

enum class StreamPacket : std::uint8_t { bytes = 1, frame };
// Bytes from the peer in one packet: few, so the hub, which reads only while the
// line keeps up, leaves a burst waiting in the socket as it does a TCP peer's.
constexpr std::size_t STREAM_PACKET_BYTES = 16;
// Bytes to the peer in one packet, at most.
constexpr std::size_t STREAM_PEER_PACKET = 1024;

std::string stream_bytes_packet(std::span<const std::uint8_t> bytes);
std::string stream_frame_packet(const Frame& frame);
// The frame a frame packet carries (after its kind byte).
std::optional<Frame> stream_frame_of(std::span<const std::uint8_t> payload);

struct StreamArrival {
  UniqueFd fd;  // the hub's end
  Peer peer;
};

class StreamDoor {
 public:
  StreamDoor();
  // Any thread: a new station; the hub is woken.
  void push(StreamArrival arrival);
  // The hub: everything that came, the doorbell cleared.
  std::vector<StreamArrival> take();
  int fd() const { return bell_.get(); }  // readable while arrivals wait

  // A socket pair for one station: the first end is the hub's.
  static std::optional<std::pair<UniqueFd, UniqueFd>> socket_pair();

 private:
  UniqueFd bell_;
  std::mutex mutex_;
  std::vector<StreamArrival> waiting_;
};

}  // namespace rs485::bus

#endif
