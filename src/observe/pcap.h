// Captures of the bus for Wireshark: classic libpcap files with nanosecond
// timestamps and link type 250 (LINKTYPE_RTAC_SERIAL), one record per frame,
// stamped with its first start bit. Each record is the 12-byte RTAC serial
// header (the time again in seconds and microseconds, big-endian; an event type;
// the control lines; a reserved footer) and the frame's bytes, which Wireshark
// can decode as Modbus RTU, DNP3 and others.
#ifndef RS485_OBSERVE_PCAP_H
#define RS485_OBSERVE_PCAP_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "observe/framing.h"
#include "common/result.h"

namespace rs485::bus {

constexpr std::uint32_t PCAP_MAGIC_NANOS = 0xA1B23C4D;
constexpr std::uint32_t LINKTYPE_RTAC_SERIAL = 250;
constexpr std::size_t RTAC_HEADER_BYTES = 12;

// The RTAC serial event types a monitor can tell.
enum class SerialEvent : std::uint8_t {
  rx_start = 0x02,       // a frame as every receiver heard it
  framing_error = 0x07,  // it collided: receivers took garbage
  serial_break = 0x09,   // the line held low
};

SerialEvent event_of(const BusFrame& f);

std::vector<std::uint8_t> pcap_file_header();
// One record for `f`, its first start bit at `wall` (ns since the epoch).
std::vector<std::uint8_t> pcap_record(const BusFrame& f, Nanos wall);

// A record as read back; its bytes are the file's.
struct PcapRecord {
  Nanos wall = 0;
  SerialEvent event = SerialEvent::rx_start;
  std::span<const std::uint8_t> bytes;  // after the RTAC header
  std::string sender;  // who sent it, when the file says; empty: it does not
};

// Hands each record of a capture file written as above (also with microsecond
// stamps, or in the other byte order) to `sink`, in file order.
Result<Done> read_pcap(std::span<const std::uint8_t> file, const std::function<void(const PcapRecord&)>& sink);
bool looks_like_pcap(std::span<const std::uint8_t> file);

}  // namespace rs485::bus

#endif
