// The hub against what a hostile or broken local process can throw at it. Every
// check is that the hub goes on serving within a generous bound.
#ifndef RS485_TEST_HUB_ABUSE_FIXTURE_H
#define RS485_TEST_HUB_ABUSE_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "wire/bus_wire.h"
#include "bus_fixture.h"

namespace rs485::bus::test {

inline const Frame B9600{12, UART_LCR_WLEN8};
inline const BusWire::Options NO_START{false};

inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// CPU seconds a process has used, from /proc.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 15 && stat >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using hub_abuse = BusTest;

// The bus still carries an exchange between two ordinary stations and a TCP peer.
inline void expect_bus_serves(BusWire& from, BusWire& to, TcpPeer& peer, std::string_view text) {
  std::uint64_t heard = to.chars_heard();
  std::string before = peer.read(0, 0ms);
  send_text(from, text, B9600, monotonic_now());
  EXPECT_TRUE(await_heard(to, heard + text.size()));
  EXPECT_EQ(peer.read(before.size() + text.size()), before + std::string(text));
}

}  // namespace rs485::bus::test

#endif
