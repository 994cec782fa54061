// The times of --from and --to, and a monitor's log drawn between them: the first
// two lines are the times, the rest the log. Any time is refused or lies before
// the year 2500; any window is refused or gives a well-formed SVG of bars in it.
#include <cstdlib>

#include "observe/timeline.h"
#include "fuzz_input.h"
#include "xml_check.h"

using namespace rs485;
using namespace rs485::bus;

namespace {

constexpr Nanos DAY = 86'400 * SECOND;

std::string_view line(std::string_view& s) {
  auto nl = s.find('\n');
  std::string_view first = s.substr(0, nl);
  s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  return first;
}

std::optional<TimelineTime> time_of(std::string_view text) {
  auto t = parse_timeline_time(text);
  if (t && (t->clock ? t->at >= DAY + SECOND : t->at > TIMELINE_LATEST)) std::abort();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view rest = in.rest();
  TimelineWindow window;
  window.from = time_of(line(rest));
  window.to = time_of(line(rest));
  auto t = read_monitor_log(rest, window);
  if (!t) return 0;
  if (t->first >= t->last && t->windowed) std::abort();
  for (const TimelineBar& b : t->bars) {
    if (b.start < t->first || b.end > t->last || b.start > b.end) std::abort();
  }
  if (!fuzz::well_formed(timeline_svg(*t))) std::abort();
  return 0;
}
