// Captures in pcapng, the format Wireshark writes itself: one interface per
// sender, named as the monitor names it, so Wireshark's interface column tells
// who sent each frame. Each record carries the RTAC serial header and bytes that
// the classic pcap records do, nanosecond stamps, and the monitor's marks as a
// comment.
#ifndef RS485_OBSERVE_PCAPNG_H
#define RS485_OBSERVE_PCAPNG_H

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "observe/pcap.h"

namespace rs485::bus {

constexpr std::uint32_t PCAPNG_SECTION_HEADER = 0x0A0D0D0A;

std::vector<std::uint8_t> pcapng_section_header();
// An interface for the sender `name`, link type 250, nanosecond stamps.
std::vector<std::uint8_t> pcapng_interface(std::string_view name);
// One record of `f` on interface `interface` (its number in order of
// description), its first start bit at `wall`; `comment` left out when empty.
std::vector<std::uint8_t> pcapng_record(const BusFrame& f, Nanos wall, std::uint32_t interface,
                                        std::string_view comment);

bool looks_like_pcapng(std::span<const std::uint8_t> file);
// Hands each packet record of a pcapng capture of link type 250 to `sink`, in file
// order, its sender the name of its interface; a file cut short ends at its last
// whole block.
Result<Done> read_pcapng(std::span<const std::uint8_t> file, const std::function<void(const PcapRecord&)>& sink);

}  // namespace rs485::bus

#endif
