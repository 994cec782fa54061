/*
 * Cuts both transcripts into records and looks for the wanted ones as an ordered subsequence of
 * those received.
 */
#include "transcript.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace rs485::test {

namespace {

// The transcript cut where each record starts (the text before the first is one too).
std::vector<std::string> records(const std::string& text) {
  constexpr std::array<std::string_view, 2> STARTS{"Command=", "Receive="};
  std::vector<std::string> out;
  std::size_t from = 0;
  // Starting at 1 keeps a marker at the very beginning from cutting off an empty record; reaching
  // size() flushes the last one. "Command=Receive=Echo" gives "Command=" and "Receive=Echo".
  for (std::size_t at = 1; at <= text.size(); at++) {
    const bool starts = std::any_of(STARTS.begin(), STARTS.end(),
                                    [&](std::string_view s) { return text.compare(at, s.size(), s) == 0; });
    if (!starts && at < text.size()) continue;
    out.push_back(text.substr(from, at - from));
    from = at;
  }
  return out;
}

}  // namespace

bool in_order(const std::string& got, const std::string& want) {
  const std::vector<std::string> g = records(got);
  auto next = g.begin();
  for (const std::string& need : records(want)) {
    // Records must match whole, line ends included. Stepping past each match makes a repeated
    // record need its own counterpart.
    next = std::find(next, g.end(), need);
    if (next == g.end()) return false;
    ++next;
  }
  return true;
}

}  // namespace rs485::test
