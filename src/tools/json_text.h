// Text from outside (a link's name, a gensio string, an error) as a JSON string.
#ifndef RS485_TOOLS_JSON_TEXT_H
#define RS485_TOOLS_JSON_TEXT_H

#include <string>
#include <string_view>

namespace rs485::tools {

// `s` quoted: " and \ escaped, control characters as \u00XX, and malformed UTF-8
// as U+FFFD, so any JSON reader takes it.
std::string json_string(std::string_view s);

}  // namespace rs485::tools

#endif
