/*
 * Turns the words after the bus name into one FaultRequest, or an error that names the option and
 * the value. The number readers take a text whole or not at all, and limits are checked before
 * units are applied.
 */
#include "tools/fault_args.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "wire/concat.h"

namespace rs485::tools {

using namespace rs485::bus;

std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  // from_chars skips no spaces and takes no sign here, and it reports an empty text or an overflow
  // as an error. Comparing `end` refuses leftovers, as in "12x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

namespace {

std::optional<double> probability(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also reads "nan" and "inf". NaN is neither below 0 nor above 1, so the range check
  // alone would let it through.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0 || v > 1) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

Result<bus::FaultRequest> fault_request(const std::vector<std::string_view>& args) {
  FaultRequest r;
  FaultSettings& s = r.settings;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a == "--clear") {
      // Each option given sets its bit in `changes`. That is how "--flip 0", which sets a value of
      // 0, differs from no --flip.
      r.changes |= FAULT_CLEAR;
      continue;
    }
    if (a == "--babble") {
      r.changes |= FAULT_BABBLE;
      s.babble = 1;
      continue;
    }
    if (a != "--flip" && a != "--drop" && a != "--stuck-low" && a != "--delay" && a != "--seed") {
      return fail(concat({"unknown option ", a}));
    }
    if (i + 1 == args.size()) return fail(concat({a, " needs a value"}));
    std::string_view value = args[++i];
    auto bad = [&](std::string_view what) { return fail(concat({a, " takes ", what, ", not '", value, "'"})); };
    if (a == "--flip" || a == "--drop") {
      auto p = probability(value);
      if (!p) return bad("a probability from 0 to 1");
      r.changes |= a == "--flip" ? FAULT_FLIP : FAULT_DROP;
      (a == "--flip" ? s.flip : s.drop) = *p;
    } else if (a == "--stuck-low") {
      // The limit is divided down to milliseconds, so the multiplication below cannot go past
      // MAX_HOLD_LOW.
      auto ms = whole_number(value, MAX_HOLD_LOW / MILLISECOND);
      if (!ms) return bad(concat({"milliseconds from 0 to ", std::to_string(MAX_HOLD_LOW / MILLISECOND)}));
      r.changes |= FAULT_HOLD_LOW;
      r.hold_low = *ms * MILLISECOND;
    } else if (a == "--delay") {
      auto us = whole_number(value, MAX_DELAY / MICROSECOND);
      if (!us) return bad(concat({"microseconds from 0 to ", std::to_string(MAX_DELAY / MICROSECOND)}));
      r.changes |= FAULT_DELAY;
      s.delay = *us * MICROSECOND;
    } else {
      auto seed = whole_number(value, ~std::uint64_t{0});
      if (!seed) return bad("a whole number");
      r.changes |= FAULT_SEED;
      s.seed = *seed;
    }
  }
  return r;
}

}  // namespace rs485::tools
