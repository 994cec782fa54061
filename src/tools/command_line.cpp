/*
 * Gives the commands one way to report: mistakes in usage return EXIT_USAGE and point to --help,
 * failures at work return EXIT_FAILED, and both go to standard error.
 */
#include "tools/command_line.h"

#include "common/program_name.h"
#include "wire/concat.h"
#include "wire/runtime_dir.h"

namespace rs485::tools {

using rs485::bus::bad_bus_name;
using rs485::bus::valid_bus_name;

void print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

int usage_error(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed along.
  std::fprintf(stderr, "%s: %.*s\ntry '%s --help'\n", program_name(), static_cast<int>(message.size()),
               message.data(), program_name());
  return EXIT_USAGE;
}

int failed(std::string_view message) {
  std::fprintf(stderr, "%s: %.*s\n", program_name(), static_cast<int>(message.size()), message.data());
  return EXIT_FAILED;
}

bool is_help(std::string_view a) { return a == "-h" || a == "--help" || a == "help"; }

Result<std::string> name_argument(std::string_view arg) {
  if (!valid_bus_name(arg)) return fail(bad_bus_name(arg));
  return std::string(arg);
}

Result<std::string> leading_name(const Args& args, std::string_view missing) {
  // An option in first place counts as a missing name.
  if (args.empty() || args[0].starts_with("-")) return fail(std::string(missing));
  return name_argument(args[0]);
}

}  // namespace rs485::tools
