// How a station reads a line off the wire, and the address a command names. The
// driver and the station read by these, and the hub by the same to see which
// station a line names, so the two cannot read a line differently. Freestanding:
// the station includes it on every host.
#ifndef RS485_COMMON_STATION_LINE_H
#define RS485_COMMON_STATION_LINE_H

#include <stdint.h>

constexpr uint8_t LINE_CR = 0x0D;  // ends a line on the wire
constexpr int16_t LINE_KEPT = 36;  // a received line is cut after this many characters
constexpr uint8_t CMD_MARK = '&';  // a command's first character

// 'A' to 'F' are 10 to 15; digits, and any other byte, count from '0'.
inline int16_t convert_addr(uint8_t c) {
  if (c >= 'A' && c <= 'F') return (int16_t)(c - 'A' + 10);
  return (int16_t)(c - '0');  // digits, and the same rule for any other byte
}

// The address named by the three characters after the mark, in 16 bits as the
// station compares it.
inline int16_t command_addr(const uint8_t* cDigits) {
  int16_t i = convert_addr(cDigits[0]);
  int16_t j = convert_addr(cDigits[1]);
  int16_t k = convert_addr(cDigits[2]);
  return (int16_t)(i * 256 + j * 16 + k);
}

#endif
