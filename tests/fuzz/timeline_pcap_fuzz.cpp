// A capture as rs485bus timeline reads it, at any rate and framing, laid out and
// drawn: either refused or a well-formed SVG, in bounded time. A first byte with
// its low bit set puts a capture's file header before the rest, so the fuzzer
// reaches the records without finding the header first.
#include <cstdlib>
#include <vector>

#include "observe/pcap.h"
#include "observe/timeline.h"
#include "fuzz_input.h"
#include "xml_check.h"

using namespace rs485;
using namespace rs485::bus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  bool headed = (in.take<std::uint8_t>() & 1) != 0;
  Frame frame{in.take<std::uint32_t>(), in.take<std::uint8_t>()};
  std::string_view rest = in.rest();
  std::vector<std::uint8_t> file = headed ? pcap_file_header() : std::vector<std::uint8_t>{};
  file.insert(file.end(), rest.begin(), rest.end());
  auto t = capture_timeline(file, frame);
  if (!t) return 0;
  if (t->lanes.size() != 1 || t->bars.size() > TIMELINE_COLUMNS) std::abort();
  if (!fuzz::well_formed(timeline_svg(*t))) std::abort();
  return 0;
}
