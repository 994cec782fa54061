// Port-map values for gensio, as gensio gets them.
#include <gtest/gtest.h>

#include "backends/gensio_setting.h"

namespace rs485 {
namespace {

TEST(gensio_setting, rewrites_what_gensio_would_get_wrong) {
  struct Case {
    const char* value;
    const char* gensio;  // nullptr: refused
  };
  // The tcp layer gains nodelay wherever it stands in the stack, merged into options already
  // there, unless the value sets nodelay itself. A serialdev without line settings gets 9600n81.
  // An rs485= field is checked and then cut out: "/dev/ttyS1,19200n81,rs485=off" keeps 19200n81
  // and loses only its last field.
  const Case cases[] = {
      {"tcp,10.0.0.5,4001", "tcp(nodelay),10.0.0.5,4001"},
      {"telnet(rfc2217),tcp,10.0.0.5,2001", "telnet(rfc2217),tcp(nodelay),10.0.0.5,2001"},
      {"tcp(readbuf=64),h,1", "tcp(readbuf=64,nodelay),h,1"},
      {"tcp(),h,1", "tcp(nodelay),h,1"},
      {"tcp(nodelay=false),h,1", "tcp(nodelay=false),h,1"},
      {"serialdev,/dev/ttyUSB0", "serialdev,/dev/ttyUSB0,9600n81"},
      {"serialdev,/dev/ttyUSB0,19200e71", "serialdev,/dev/ttyUSB0,19200e71"},
      {"serialdev,/dev/ttyS1,rs485=0:0:rts_on_send", "serialdev,/dev/ttyS1,9600n81"},
      {"serialdev,/dev/ttyS1,19200n81,rs485=off", "serialdev,/dev/ttyS1,19200n81"},
      {"serialdev,/dev/ttyS1,rs485=1:2:rts_on_send:bogus", nullptr},
      {"serialdev,/dev/ttyS1,rs485=1", nullptr},
      {"serialdev,/dev/ttyS1,rs485=x:2", nullptr},
      {"serialdev,", nullptr},
      {"serialdev", nullptr},  // no comma: not a gensio string at all
  };
  for (const Case& c : cases) {
    auto s = parse_gensio_setting(c.value);
    // A refused value must also carry a message for the user. The continue keeps the checks below,
    // which read the parsed setting, away from a result that holds none.
    if (c.gensio == nullptr) {
      ASSERT_FALSE(s) << c.value;
      EXPECT_FALSE(s.error().empty()) << c.value;
      continue;
    }
    ASSERT_TRUE(s) << c.value << ": " << s.error();
    EXPECT_EQ(s->gensio, c.gensio);
    // The text stays exactly as the user wrote it, even where the string for gensio was rewritten.
    EXPECT_EQ(s->text, c.value);
  }
}

TEST(gensio_setting, rs485_option_is_read_and_kept_for_serial_devices) {
  struct Case {
    const char* value;
    // Empty means the value had no rs485 field, which differs from rs485=off: that gives a mode
    // present but not enabled. In rs485=3:4 the first number is the delay before sending and the
    // second the delay after, both in milliseconds.
    std::optional<Rs485Mode> mode;
  };
  const Case cases[] = {
      {"serialdev,/dev/ttyS1,rs485=3:4:rts_on_send:rx_during_tx",
       Rs485Mode{.enabled = true, .rts_on_send = true, .rx_during_tx = true, .delay_before_ms = 3, .delay_after_ms = 4}},
      {"serialdev,/dev/ttyS1,rs485=0:10:rts_after_send:terminate_bus",
       Rs485Mode{.enabled = true, .rts_after_send = true, .terminate_bus = true, .delay_after_ms = 10}},
      {"serialdev,/dev/ttyS1,rs485=off", Rs485Mode{}},
      {"serialdev,/dev/ttyS1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = parse_gensio_setting(c.value);
    ASSERT_TRUE(s) << c.value;
    EXPECT_TRUE(s->serial_device);
    EXPECT_EQ(s->rs485, c.mode) << c.value;
  }
  auto tcp = parse_gensio_setting("tcp,h,1");
  ASSERT_TRUE(tcp);
  EXPECT_FALSE(tcp->serial_device);
}

}  // namespace
}  // namespace rs485
