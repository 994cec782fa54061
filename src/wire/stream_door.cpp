/*
 * Hands stations from another thread to the hub through a mutex-guarded list and an eventfd the
 * hub can poll, and packs and unpacks the packets their sockets carry. push adds to the list
 * before it rings the bell, and take clears the bell before it empties the list. Kept in that
 * order, a race can at worst wake the hub for an empty list; swapped in take, an arrival could lie
 * there with the bell silent.
 */
#include "wire/stream_door.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rs485::bus {

std::string stream_bytes_packet(std::span<const std::uint8_t> bytes) {
  std::string p(1, static_cast<char>(StreamPacket::bytes));
  p.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return p;
}

std::string stream_frame_packet(const Frame& frame) {
  std::string p(1, static_cast<char>(StreamPacket::frame));
  // Written field by field, so no struct padding gets in; stream_frame_of relies on this layout
  // and exact length.
  p.append(reinterpret_cast<const char*>(&frame.divisor), sizeof frame.divisor);
  p.push_back(static_cast<char>(frame.lcr));
  return p;
}

std::optional<Frame> stream_frame_of(std::span<const std::uint8_t> payload) {
  Frame f;
  if (payload.size() != sizeof f.divisor + 1) return std::nullopt;
  std::memcpy(&f.divisor, payload.data(), sizeof f.divisor);
  f.lcr = payload[sizeof f.divisor];
  if (f.divisor == 0 || f.divisor > Frame::MAX_DIVISOR) return std::nullopt;
  return f;
}

StreamDoor::StreamDoor() : bell_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void StreamDoor::push(StreamArrival arrival) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(arrival));
  }
  std::uint64_t one = 1;
  // The result can be ignored for a full counter: the bell is readable then anyway.
  [[maybe_unused]] ssize_t n = ::write(bell_.get(), &one, sizeof one);
}

std::vector<StreamArrival> StreamDoor::take() {
  std::uint64_t count = 0;
  // One read resets the counter however many pushes rang, and returns at once when none did.
  [[maybe_unused]] ssize_t n = ::read(bell_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(waiting_, {});
}

std::optional<std::pair<UniqueFd, UniqueFd>> StreamDoor::socket_pair() {
  int fds[2];
  // SEQPACKET keeps packet boundaries, without which the leading kind byte could not be found.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace rs485::bus
