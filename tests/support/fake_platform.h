// The console, station file and exit of the platform, faked for in-process tests.
#ifndef RS485_TEST_FAKE_PLATFORM_H
#define RS485_TEST_FAKE_PLATFORM_H

#include <cstdint>
#include <optional>
#include <string>

#include "support/virtual_clock.h"

namespace rs485::test {

// proc_exit throws this, so a test can run a loop that ends the process.
struct ProcExit {
  std::int16_t status;
};

struct FakePlatform {
  std::string output;                       // everything written to the console
  std::string input;                        // standard input, as a pipe delivers it
  std::size_t input_pos = 0;
  Nanos input_at = 0;                       // no input is readable before this time
  VirtualClock* clock = nullptr;            // the time input_at is measured on
  std::optional<std::string> station_file;  // contents of ADDR.DAT; nullopt: missing
  std::size_t file_pos = 0;
  bool file_open = false;
  int lookahead = -1;

  // Back to a fresh process: the station's globals and the driver state zeroed too.
  void reset();
};

FakePlatform& fake();

}  // namespace rs485::test

#endif
