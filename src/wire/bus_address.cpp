/*
 * Parses a port's bus setting by peeling it from the left: the prefix, then a name, then an
 * optional echo suffix; text that fits none of these rejects the whole value.
 */
#include "wire/bus_address.h"

#include "wire/runtime_dir.h"

namespace rs485::bus {

namespace {

constexpr std::string_view PREFIX = "bus";
constexpr std::string_view ECHO = "echo";

}  // namespace

std::optional<BusAddress> parse_bus_setting(std::string_view value) {
  if (value.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  value.remove_prefix(PREFIX.size());
  BusAddress a;
  if (value.empty()) return a;
  if (value.front() != ':') return std::nullopt;
  value.remove_prefix(1);
  auto colon = value.find(':');
  std::string_view name = value.substr(0, colon);
  if (!valid_bus_name(name)) return std::nullopt;
  a.name = std::string(name);
  if (colon == std::string_view::npos) return a;
  // Everything after the second colon must equal ECHO, so "bus:a:echo:x" gives nothing.
  if (value.substr(colon + 1) != ECHO) return std::nullopt;
  a.echo = true;
  return a;
}

}  // namespace rs485::bus
