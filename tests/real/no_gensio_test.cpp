// A build without gensio: a real port in the port map is refused before the
// station starts, saying why, as any refused value is.
#include <gtest/gtest.h>

#include "support/process.h"

namespace rs485::test {
namespace {

TEST(no_gensio_build, refuses_real_ports_before_the_station_starts) {
  TempDir dir;
  dir.write("ADDR.DAT", "0 1 9600");
  for (const char* setting : {"serialdev,/dev/ttyUSB0", "tcp,127.0.0.1,4001"}) {
    Process p({{RS485TEST_PATH}, dir.path(), {{"RS485_COM2", setting}}, {"RS485_TRACE"}, false});
    EXPECT_EQ(p.wait(), 64) << setting;
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "rs485test: RS485_COM2='" + std::string(setting) +
                           "': this build has no real-port support (it was built without "
                           "libgensio)\n");
  }
}

}  // namespace
}  // namespace rs485::test
