// What every rs485bus command shares: how it says a mistake or a failure, prints,
// and reads a bus name.
#ifndef RS485_TOOLS_COMMAND_LINE_H
#define RS485_TOOLS_COMMAND_LINE_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace rs485::tools {

using Args = std::vector<std::string_view>;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// How long a command waits for each answer from a hub.
constexpr int ANSWER_WAIT_MS = 2000;

void print(std::FILE* f, std::string_view text);
// One line naming the mistake; the usage is there for the asking.
int usage_error(std::string_view message);
int failed(std::string_view message);
bool is_help(std::string_view a);
Result<std::string> name_argument(std::string_view arg);
// COMMAND NAME [OPTIONS]: the bus name, or `missing` when there is none.
Result<std::string> leading_name(const Args& args, std::string_view missing);

}  // namespace rs485::tools

#endif
