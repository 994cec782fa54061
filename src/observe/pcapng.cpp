/*
 * Writes captures as pcapng blocks and reads them back as the same PcapRecords the classic reader
 * hands out. The writers fill a body and let block() wrap it in its type and two copies of its
 * length. Records name their interface by number, so a section header goes first and an interface
 * is described before a record uses it. read_pcapng walks the blocks with the current section's
 * byte order and interface list as its state; a packet takes its stamp's unit and its sender from
 * that list.
 */
#include "observe/pcapng.h"

#include <algorithm>
#include <cmath>

#include "common/version.h"
#include "observe/capture_bytes.h"
#include "wire/concat.h"

namespace rs485::bus {

namespace {

constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr std::uint32_t INTERFACE_DESCRIPTION = 1;
constexpr std::uint32_t ENHANCED_PACKET = 6;
constexpr std::uint16_t VERSION_MAJOR = 1;
constexpr std::uint16_t VERSION_MINOR = 0;
constexpr std::uint64_t SECTION_LENGTH_UNKNOWN = ~std::uint64_t{0};
constexpr std::uint16_t OPT_END = 0;
constexpr std::uint16_t OPT_COMMENT = 1;
constexpr std::uint16_t SHB_USERAPPL = 4;
constexpr std::uint16_t IF_NAME = 2;
constexpr std::uint16_t IF_TSRESOL = 9;
constexpr std::uint8_t TSRESOL_NANOS = 9;        // 10^-9 s
constexpr std::uint8_t TSRESOL_POWER_OF_TWO = 0x80;
constexpr std::uint8_t TSRESOL_DEFAULT = 6;      // microseconds, when an interface says none
constexpr std::size_t BLOCK_HEAD = 8;            // type and length
constexpr std::size_t BLOCK_TAIL = 4;            // the length again
constexpr std::size_t SECTION_BODY = 16;         // magic, version, section length
constexpr std::size_t INTERFACE_BODY = 8;        // link type, reserved, snap length
constexpr std::size_t PACKET_BODY = 20;          // interface, stamp, lengths
constexpr std::size_t OPTION_HEAD = 4;
constexpr std::size_t ALIGN = 4;
// Longer names and comments are cut: a block stays well inside what readers take.
constexpr std::size_t MAX_OPTION_TEXT = 1024;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + ALIGN - 1) / ALIGN * ALIGN; }

// The cut comes first, so the size fits its 16-bit field. That field holds the length without
// padding. Padding is reckoned from the whole of `out`, so `out` must start as a body does: a
// 5-byte name after an 8-byte interface body ends at 17 and is filled to 20.
void put_option(std::vector<std::uint8_t>& out, std::uint16_t code, std::string_view value) {
  value = value.substr(0, MAX_OPTION_TEXT);
  put_le(out, code, 2);
  put_le(out, value.size(), 2);
  out.insert(out.end(), value.begin(), value.end());
  out.resize(padded(out.size()), 0);
}

// A block of `type` around `body` (padded already).
std::vector<std::uint8_t> block(std::uint32_t type, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  // The length counts the type and both copies of itself: a 20-byte body gives 32. An unpadded
  // body would give a length that read_pcapng refuses.
  std::size_t total = BLOCK_HEAD + body.size() + BLOCK_TAIL;
  put_le(out, type, 4);
  put_le(out, total, 4);
  out.insert(out.end(), body.begin(), body.end());
  put_le(out, total, 4);
  return out;
}

// Stamps in an interface's units, as nanoseconds; past the end of time, NEVER.
Nanos to_nanos(std::uint64_t stamp, std::uint8_t tsresol) {
  // The top bit picks the base and the low seven bits are the negative exponent: 0x09 is 10^-9 s,
  // 0x8A is 2^-10 s.
  unsigned exponent = tsresol & ~TSRESOL_POWER_OF_TWO & 0xFFu;
  if ((tsresol & TSRESOL_POWER_OF_TWO) != 0) {
    // Rare enough to take a float's rounding; a cast of one out of range is undefined.
    long double ns = std::ldexp(static_cast<long double>(stamp) * SECOND, -static_cast<int>(exponent));
    return ns >= static_cast<long double>(NEVER) ? NEVER : static_cast<Nanos>(ns);
  }
  Nanos ns = stamp;
  // Units coarser than a nanosecond are scaled up, with the overflow test before each step. At the
  // default exponent of 6 this runs three times, so a stamp of 5 becomes 5000.
  for (unsigned e = exponent; e < 9; e++) {
    if (ns > NEVER / 10) return NEVER;
    ns *= 10;
  }
  // Finer units lose their extra digits: 5000 at exponent 12 becomes 5. Stopping at zero spares
  // the remaining rounds of a large exponent.
  for (unsigned e = 9; e < exponent && ns != 0; e++) ns /= 10;
  return ns;
}

struct Interface {
  std::uint32_t link_type = 0;
  std::uint8_t tsresol = TSRESOL_DEFAULT;
  std::string_view name;
};

// The options of a block from `at` to `end`, each handed to `take`.
template <typename Take>
void read_options(std::span<const std::uint8_t> b, std::size_t at, std::size_t end, bool swapped, Take take) {
  // `end` must lie within `b` and leave out the block's trailing length, which would otherwise be
  // read as an option. A value running past `end` stops the walk quietly, after the options before
  // it were handed over. `take` gets the bare value, while the step includes its padding: 12 bytes
  // for a 5-byte value.
  while (at + OPTION_HEAD <= end) {
    auto code = static_cast<std::uint16_t>(get_int(b, at, 2, swapped));
    std::size_t length = get_int(b, at + 2, 2, swapped);
    if (code == OPT_END || at + OPTION_HEAD + length > end) return;
    take(code, b.subspan(at + OPTION_HEAD, length));
    at += OPTION_HEAD + padded(length);
  }
}

}  // namespace

std::vector<std::uint8_t> pcapng_section_header() {
  std::vector<std::uint8_t> body;
  put_le(body, BYTE_ORDER_MAGIC, 4);
  put_le(body, VERSION_MAJOR, 2);
  put_le(body, VERSION_MINOR, 2);
  // With the length given as unknown, the header need not be rewritten as blocks are added after
  // it.
  put_le(body, SECTION_LENGTH_UNKNOWN, 8);
  put_option(body, SHB_USERAPPL, concat({"rs485bus ", RS485_VERSION}));
  // Four zero bytes make both the end code and its zero length.
  put_le(body, OPT_END, 4);
  return block(PCAPNG_SECTION_HEADER, body);
}

std::vector<std::uint8_t> pcapng_interface(std::string_view name) {
  std::vector<std::uint8_t> body;
  put_le(body, LINKTYPE_RTAC_SERIAL, 2);
  put_le(body, 0, 2);  // reserved
  put_le(body, CAPTURE_SNAPLEN, 4);
  put_option(body, IF_NAME, name);
  // Without this option a reader assumes microseconds and would place the stamps a thousand times
  // too late.
  put_option(body, IF_TSRESOL, std::string_view(reinterpret_cast<const char*>(&TSRESOL_NANOS), 1));
  put_le(body, OPT_END, 4);
  return block(INTERFACE_DESCRIPTION, body);
}

std::vector<std::uint8_t> pcapng_record(const BusFrame& f, Nanos wall, std::uint32_t interface,
                                        std::string_view comment) {
  std::size_t kept = std::min<std::size_t>(f.bytes.size(), CAPTURE_SNAPLEN - RTAC_HEADER_BYTES);
  std::vector<std::uint8_t> body;
  put_le(body, interface, 4);
  // The high half of the stamp goes first, even though each half is little-endian.
  put_le(body, wall >> 32, 4);
  put_le(body, wall & 0xFFFFFFFFu, 4);
  put_le(body, RTAC_HEADER_BYTES + kept, 4);
  put_le(body, RTAC_HEADER_BYTES + f.bytes.size(), 4);
  put_rtac(body, f, wall, kept);
  // Options must start on a 4-byte boundary, but the lengths above leave the padding out. A 9-byte
  // frame brings the body to 20 + 12 + 9 = 41, filled to 44, while its lengths say 21.
  body.resize(padded(body.size()), 0);
  if (!comment.empty()) {
    put_option(body, OPT_COMMENT, comment);
    put_le(body, OPT_END, 4);
  }
  return block(ENHANCED_PACKET, body);
}

bool looks_like_pcapng(std::span<const std::uint8_t> file) {
  // This block type reads the same in either byte order, so it can be tested before the order is
  // known. Asking for 12 bytes makes sure the byte-order magic can be read too.
  return file.size() >= BLOCK_HEAD + 4 && get32(file, 0, false) == PCAPNG_SECTION_HEADER;
}

Result<Done> read_pcapng(std::span<const std::uint8_t> file, const std::function<void(const PcapRecord&)>& sink) {
  if (!looks_like_pcapng(file)) return fail("not a pcapng capture");
  bool swapped = false;
  std::vector<Interface> interfaces;
  std::size_t at = 0;
  while (at + BLOCK_HEAD <= file.size()) {
    std::uint32_t type = get32(file, at, swapped);
    if (type == PCAPNG_SECTION_HEADER) {
      // Each section says its own byte order, and numbers its interfaces anew.
      if (at + BLOCK_HEAD + 4 > file.size()) break;
      std::uint32_t magic = get32(file, at + BLOCK_HEAD, false);
      if (magic != BYTE_ORDER_MAGIC && get32(file, at + BLOCK_HEAD, true) != BYTE_ORDER_MAGIC) {
        return fail("a pcapng section of no byte order");
      }
      // This has to be settled before the length below is read, since a new section may change the
      // order.
      swapped = magic != BYTE_ORDER_MAGIC;
      interfaces.clear();
    }
    std::size_t length = get32(file, at + 4, swapped);
    // The minimum also guarantees that `at` moves forward, so a zero length cannot keep the loop
    // in place.
    if (length < BLOCK_HEAD + BLOCK_TAIL || length % ALIGN != 0) return fail("a pcapng block of a length no block has");
    if (length > file.size() - at) break;  // cut short while it was being written
    std::size_t end = at + length - BLOCK_TAIL;
    std::size_t body = at + BLOCK_HEAD;
    if (type == PCAPNG_SECTION_HEADER && length < BLOCK_HEAD + SECTION_BODY + BLOCK_TAIL) {
      return fail("a pcapng section header too short");
    }
    if (type == INTERFACE_DESCRIPTION) {
      if (body + INTERFACE_BODY > end) return fail("a pcapng interface description too short");
      Interface i;
      i.link_type = get_int(file, body, 2, swapped);
      read_options(file, body + INTERFACE_BODY, end, swapped, [&](std::uint16_t code, std::span<const std::uint8_t> v) {
        if (code == IF_NAME) {
          std::string_view name(reinterpret_cast<const char*>(v.data()), v.size());
          // The name ends at its first NUL, if it has one, and stays a view into `file`.
          i.name = name.substr(0, name.find('\0'));
        } else if (code == IF_TSRESOL && v.size() == 1) {
          i.tsresol = v[0];
        }
      });
      if (i.link_type != LINKTYPE_RTAC_SERIAL) return fail("not an RTAC serial capture (link type 250)");
      interfaces.push_back(i);
    } else if (type == ENHANCED_PACKET) {
      if (body + PACKET_BODY > end) return fail("a pcapng packet block too short");
      std::uint32_t id = get32(file, body, swapped);
      // Numbers count from the current section's first interface, so one left over from an earlier
      // section does not carry over.
      if (id >= interfaces.size()) return fail("a pcapng packet on an interface not described");
      std::uint32_t kept = get32(file, body + 16, swapped);
      if (kept > end - body - PACKET_BODY) return fail("a pcapng packet longer than its block");
      std::uint64_t stamp = std::uint64_t{get32(file, body + 4, swapped)} << 32 | get32(file, body + 8, swapped);
      auto r = rtac_record(to_nanos(stamp, interfaces[id].tsresol), file.subspan(body + PACKET_BODY, kept));
      if (!r) return fail(r.error());
      r->sender = interfaces[id].name;
      sink(*r);
    }
    at += length;  // any other block says nothing a timeline draws
  }
  return Done{};
}

}  // namespace rs485::bus
