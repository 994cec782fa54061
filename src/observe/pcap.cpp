/*
 * Writes bus frames as classic pcap records and reads such files back. pcap_file_header opens a
 * file; pcap_record then lays a 16-byte record header before the serial header and payload that
 * put_rtac appends. On the way back read_pcap settles byte order and stamp unit from the magic,
 * walks the records and has rtac_record split each body. The pcapng code calls put_rtac and
 * rtac_record too, so a change to them reaches both formats.
 */
#include "observe/pcap.h"

#include <algorithm>

#include "observe/capture_bytes.h"

namespace rs485::bus {

namespace {

constexpr std::uint32_t PCAP_MAGIC_MICROS = 0xA1B2C3D4;
constexpr std::uint16_t PCAP_VERSION_MAJOR = 2;
constexpr std::uint16_t PCAP_VERSION_MINOR = 4;
constexpr std::size_t FILE_HEADER_BYTES = 24;
constexpr std::size_t RECORD_HEADER_BYTES = 16;
constexpr std::uint8_t CONTROL_LINES_NONE = 0;

}  // namespace

// A frame both held low and collided counts as a break, because that test comes first.
SerialEvent event_of(const BusFrame& f) {
  if (f.held_low) return SerialEvent::serial_break;
  if (f.collided) return SerialEvent::framing_error;
  return SerialEvent::rx_start;
}

std::vector<std::uint8_t> pcap_file_header() {
  std::vector<std::uint8_t> out;
  put_le(out, PCAP_MAGIC_NANOS, 4);
  put_le(out, PCAP_VERSION_MAJOR, 2);
  put_le(out, PCAP_VERSION_MINOR, 2);
  put_le(out, 0, 4);  // time zone: stamps are UTC
  put_le(out, 0, 4);  // accuracy
  put_le(out, CAPTURE_SNAPLEN, 4);
  put_le(out, LINKTYPE_RTAC_SERIAL, 4);
  return out;
}

std::vector<std::uint8_t> pcap_record(const BusFrame& f, Nanos wall) {
  // The snap length covers the serial header too, so the payload gets what those 12 bytes leave.
  // The first length below is what is stored, the second what the frame had: 20 and 20 for an
  // 8-byte frame kept whole.
  std::size_t kept = std::min<std::size_t>(f.bytes.size(), CAPTURE_SNAPLEN - RTAC_HEADER_BYTES);
  std::vector<std::uint8_t> out;
  put_le(out, wall / SECOND, 4);
  put_le(out, wall % SECOND, 4);
  put_le(out, RTAC_HEADER_BYTES + kept, 4);
  put_le(out, RTAC_HEADER_BYTES + f.bytes.size(), 4);
  put_rtac(out, f, wall, kept);
  return out;
}

// The fields take 4 + 4 + 1 + 1 + 2 = 12 bytes, which puts the event at offset 8, where
// rtac_record looks for it. `kept` must not exceed the frame's size.
void put_rtac(std::vector<std::uint8_t>& out, const BusFrame& f, Nanos wall, std::size_t kept) {
  put_be(out, wall / SECOND, 4);
  put_be(out, wall % SECOND / MICROSECOND, 4);
  out.push_back(static_cast<std::uint8_t>(event_of(f)));
  out.push_back(CONTROL_LINES_NONE);
  put_be(out, 0, 2);  // footer: reserved
  out.insert(out.end(), f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(kept));
}

Result<PcapRecord> rtac_record(Nanos wall, std::span<const std::uint8_t> body) {
  if (body.size() < RTAC_HEADER_BYTES) return fail("a record shorter than its RTAC serial header");
  PcapRecord r;
  r.wall = wall;
  r.event = static_cast<SerialEvent>(body[8]);
  // A view into the caller's buffer, which must outlive the record.
  r.bytes = body.subspan(RTAC_HEADER_BYTES);
  return r;
}

bool looks_like_pcap(std::span<const std::uint8_t> file) {
  if (file.size() < 4) return false;
  std::uint32_t magic = get32(file, 0, false);
  std::uint32_t swapped = get32(file, 0, true);
  for (std::uint32_t m : {magic, swapped}) {
    if (m == PCAP_MAGIC_NANOS || m == PCAP_MAGIC_MICROS) return true;
  }
  return false;
}

Result<Done> read_pcap(std::span<const std::uint8_t> file, const std::function<void(const PcapRecord&)>& sink) {
  if (file.size() < FILE_HEADER_BYTES || !looks_like_pcap(file)) return fail("not a pcap capture");
  bool swapped = get32(file, 0, false) != PCAP_MAGIC_NANOS && get32(file, 0, false) != PCAP_MAGIC_MICROS;
  std::uint32_t magic = get32(file, 0, swapped);
  Nanos unit = magic == PCAP_MAGIC_NANOS ? 1 : MICROSECOND;
  if (get32(file, 20, swapped) != LINKTYPE_RTAC_SERIAL) return fail("not an RTAC serial capture (link type 250)");
  std::size_t at = FILE_HEADER_BYTES;
  // A capture cut short while it was being written ends at its last whole record.
  while (at + RECORD_HEADER_BYTES <= file.size()) {
    std::uint32_t kept = get32(file, at + 8, swapped);
    if (at + RECORD_HEADER_BYTES + kept > file.size()) break;
    // Both fields are widened before multiplying: seconds times a billion would not fit in 32
    // bits.
    Nanos wall = Nanos{get32(file, at, swapped)} * SECOND + Nanos{get32(file, at + 4, swapped)} * unit;
    auto r = rtac_record(wall, file.subspan(at + RECORD_HEADER_BYTES, kept));
    if (!r) return fail(r.error());
    sink(*r);
    at += RECORD_HEADER_BYTES + kept;
  }
  return Done{};
}

}  // namespace rs485::bus
