// What the timeline's tests share: a log's first line, and asking python3 what an
// SVG picture holds.
#ifndef RS485_TESTS_BUS_TIMELINE_FIXTURE_H
#define RS485_TESTS_BUS_TIMELINE_FIXTURE_H

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "support/process.h"

namespace rs485::bus::test {

// The first line of a monitor's log in line framing.
inline const std::string HEADER =
    "# rs485bus 1.0 monitor of bus 'lab', started 2026-12-23 15:04:05 +0000, framing line, text\n";

// What a python3 script prints of an SVG file it parses with xml.etree (as E, the
// SVG namespace as N), or what it said when it failed.
inline std::pair<bool, std::string> parsed(const std::filesystem::path& svg, std::string_view script) {
  rs485::test::ProcessOptions o;
  o.argv = {"/usr/bin/env", "python3", "-c",
            "import sys, xml.etree.ElementTree as E\n"
            "N = '{http://www.w3.org/2000/svg}'\n"
            "r = E.parse(sys.argv[1]).getroot()\n" +
                std::string(script),
            svg.string()};
  rs485::test::Process p(o);
  auto status = p.wait(std::chrono::seconds(60));
  p.drain(std::chrono::milliseconds(10));
  return status == 0 ? std::pair{true, p.out()} : std::pair{false, p.err()};
}

}  // namespace rs485::bus::test

#endif
