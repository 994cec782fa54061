// A monitor's log as rs485bus timeline reads it, laid out and drawn: any text
// either is refused or gives a well-formed SVG, in bounded time.
#include <cstdlib>

#include "observe/timeline.h"
#include "fuzz_input.h"
#include "xml_check.h"

using namespace rs485;
using namespace rs485::bus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto t = read_monitor_log(in.rest());
  if (!t) return 0;
  if (t->lanes.size() > TIMELINE_LANES + 1 || t->bars.size() > t->lanes.size() * TIMELINE_COLUMNS)
    std::abort();
  if (!fuzz::well_formed(timeline_svg(*t))) std::abort();
  return 0;
}
