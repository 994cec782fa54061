// A capture as rs485bus timeline reads it, classic pcap or pcapng, at any rate and
// framing, laid out and drawn: either refused or a well-formed SVG, in bounded
// time. The first byte's low bits may put a capture's header before the rest
// (pcap's, or a pcapng section and one interface), so the fuzzer reaches the
// records without finding the header first.
#include <cstdlib>
#include <vector>

#include "observe/pcap.h"
#include "observe/pcapng.h"
#include "observe/timeline.h"
#include "fuzz_input.h"
#include "xml_check.h"

using namespace rs485;
using namespace rs485::bus;

namespace {

enum Header : std::uint8_t { NONE, PCAP, PCAPNG, PCAPNG_SECTION_ONLY };

std::vector<std::uint8_t> header(std::uint8_t which) {
  switch (which & 3) {
    case PCAP:
      return pcap_file_header();
    case PCAPNG: {
      auto out = pcapng_section_header();
      auto idb = pcapng_interface("pid 1 COM1");
      out.insert(out.end(), idb.begin(), idb.end());
      return out;
    }
    case PCAPNG_SECTION_ONLY:
      return pcapng_section_header();
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::uint8_t> file = header(in.take<std::uint8_t>());
  Frame frame{in.take<std::uint32_t>(), in.take<std::uint8_t>()};
  std::string_view rest = in.rest();
  file.insert(file.end(), rest.begin(), rest.end());
  auto t = capture_timeline(file, frame);
  if (!t) return 0;
  // A classic capture names no senders; a pcapng one's fill the lanes, and one more.
  std::size_t most_lanes = looks_like_pcapng(file) ? TIMELINE_LANES + 1 : 1;
  if (t->lanes.empty() || t->lanes.size() > most_lanes || t->bars.size() > t->lanes.size() * TIMELINE_COLUMNS) {
    std::abort();
  }
  if (!fuzz::well_formed(timeline_svg(*t))) std::abort();
  return 0;
}
