// What a station printed, compared record by record: each prompt ("Command=") and
// each report ("Receive=...") is one record, whatever the line ends.
#ifndef RS485_TEST_TRANSCRIPT_H
#define RS485_TEST_TRANSCRIPT_H

#include <string>

namespace rs485::test {

// Records of `want` all appear in `got`, in order (others may come between).
bool in_order(const std::string& got, const std::string& want);

}  // namespace rs485::test

#endif
