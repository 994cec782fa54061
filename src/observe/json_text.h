// Text as a JSON string, for the monitor's --json lines: whatever bytes a sender's
// name holds, the line stays one valid JSON value.
#ifndef RS485_OBSERVE_JSON_TEXT_H
#define RS485_OBSERVE_JSON_TEXT_H

#include <string>
#include <string_view>

namespace rs485::bus {

// `s` quoted: quote, backslash and control characters escaped, valid UTF-8 kept,
// any other byte as the code point of its Latin-1 reading (\u00NN).
std::string json_string(std::string_view s);

}  // namespace rs485::bus

#endif
