// Text from outside (a log's senders and bytes, a capture's) made fit for an XML
// document: whole UTF-8 characters of those XML allows, markup escaped.
#ifndef RS485_OBSERVE_XML_TEXT_H
#define RS485_OBSERVE_XML_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace rs485::bus {

// The first `n` characters of `s`, whole.
std::string_view first_chars(std::string_view s, std::size_t n);
std::size_t char_count(std::string_view s);
// `s` for XML text or a quoted attribute: & < > " escaped; malformed UTF-8 and
// control characters (which XML refuses or a label cannot show) as U+FFFD.
std::string xml_text(std::string_view s);

}  // namespace rs485::bus

#endif
