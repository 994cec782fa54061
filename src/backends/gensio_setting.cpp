/*
 * Turns a user's gensio string into the one passed to gensio, plus the RS-485 mode applied outside
 * it. The string is cut at top-level commas, and the parts are walked from the left past stacking
 * filters to the terminal gensio. A tcp or serialdev found there has its parts checked and edited
 * in place. The parts are then joined again, so what was not edited goes through as written.
 */
#include "backends/gensio_setting.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace rs485 {

namespace {

// Commas inside parentheses belong to a component's options: `telnet(a,b),tcp,h,1` gives four
// parts. Empty parts are kept, so a trailing comma shows up as an empty last part and join()
// restores the text exactly.
std::vector<std::string> split_top_level(std::string_view s) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); i++) s += (i ? "," : "") + parts[i];
  return s;
}

std::string_view type_name(std::string_view component) {
  return component.substr(0, component.find('('));
}

// gensio filters that stack on another gensio; the first other name is the terminal one.
bool is_filter(std::string_view name) {
  static constexpr std::array<std::string_view, 11> filters = {
      "telnet", "ssl", "certauth", "mux", "trace", "ratelimit",
      "msgdelim", "relpkt", "xlt", "keepopen", "perf"};
  return std::find(filters.begin(), filters.end(), name) != filters.end();
}

// The whole text must be digits: from_chars takes no sign or leading space, and `5ms` fails
// because parsing stops before the end. Values past 32 bits are refused too.
std::optional<std::uint32_t> parse_ms(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// nullopt means malformed, while `off` returns a mode, so it stays distinct from a setting without
// rs485=. `1:2:rts_on_send` gives 1 ms before, 2 ms after and one flag; an unknown flag refuses
// the whole value.
std::optional<Rs485Mode> parse_rs485(std::string_view value) {
  Rs485Mode m;
  if (value == "off") return m;
  std::vector<std::string_view> fields;
  while (true) {
    auto colon = value.find(':');
    fields.push_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  if (fields.size() < 2) return std::nullopt;
  auto before = parse_ms(fields[0]);
  auto after = parse_ms(fields[1]);
  if (!before || !after) return std::nullopt;
  m.enabled = true;
  m.delay_before_ms = *before;
  m.delay_after_ms = *after;
  for (std::size_t i = 2; i < fields.size(); i++) {
    if (fields[i] == "rts_on_send") {
      m.rts_on_send = true;
    } else if (fields[i] == "rts_after_send") {
      m.rts_after_send = true;
    } else if (fields[i] == "rx_during_tx") {
      m.rx_during_tx = true;
    } else if (fields[i] == "terminate_bus") {
      m.terminate_bus = true;
    } else {
      return std::nullopt;
    }
  }
  return m;
}

// `tcp(x)` becomes `tcp(x,nodelay)`. A part that already mentions nodelay, with whatever value,
// stays as the user wrote it.
void add_nodelay(std::string& tcp) {
  if (tcp == "tcp") {
    tcp = "tcp(nodelay)";
  } else if (tcp.find("nodelay") == std::string::npos && tcp.back() == ')') {
    tcp.insert(tcp.size() - 1, tcp == "tcp()" ? "nodelay" : ",nodelay");
  }
}

}  // namespace

bool is_gensio_setting(std::string_view value) { return value.find(',') != std::string_view::npos; }

Result<GensioSetting> parse_gensio_setting(std::string_view value) {
  if (!is_gensio_setting(value)) {
    return fail("a gensio string has at least one comma, as in serialdev,/dev/ttyUSB0");
  }
  GensioSetting s;
  s.text = std::string(value);
  std::vector<std::string> parts = split_top_level(value);
  for (std::size_t i = 0; i < parts.size(); i++) {
    std::string_view name = type_name(parts[i]);
    if (name == "tcp") {
      add_nodelay(parts[i]);
      break;
    }
    if (name == "serialdev") {
      s.serial_device = true;
      if (i + 1 >= parts.size() || parts[i + 1].empty()) {
        return fail("serialdev needs a device, as in serialdev,/dev/ttyUSB0");
      }
      constexpr std::string_view rs485_key = "rs485=";
      for (std::size_t k = i + 2; k < parts.size(); k++) {
        if (parts[k].rfind(rs485_key, 0) != 0) continue;
        s.rs485 = parse_rs485(std::string_view(parts[k]).substr(rs485_key.size()));
        if (!s.rs485) {
          return fail("'" + parts[k] +
                      "': expected rs485=off or rs485=BEFORE_MS:AFTER_MS[:rts_on_send]"
                      "[:rts_after_send][:rx_during_tx][:terminate_bus]");
        }
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      // Counted after rs485= was erased, so `serialdev,PATH,rs485=1:2` gets the default settings
      // as well.
      if (parts.size() == i + 2) parts.push_back("9600n81");
      break;
    }
    // Parts after the first non-filter are its arguments and must not be taken for components.
    if (!is_filter(name)) break;
  }
  s.gensio = join(parts);
  return s;
}

}  // namespace rs485
