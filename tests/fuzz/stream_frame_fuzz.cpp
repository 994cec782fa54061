// A frame packet's payload as the hub reads it from the RFC 2217 side: one that is
// taken has a divisor a latch holds, and is the packet that frame makes.
#include <cstdlib>
#include <string>

#include "wire/stream_door.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = rs485::bus::stream_frame_of({data, size});
  if (!f) return 0;
  if (f->divisor == 0 || f->divisor > rs485::Frame::MAX_DIVISOR) std::abort();
  std::string packet = rs485::bus::stream_frame_packet(*f);
  if (packet.size() != size + 1 ||
      packet.compare(1, size, reinterpret_cast<const char*>(data), size) != 0) {
    std::abort();
  }
  return 0;
}
