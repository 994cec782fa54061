// The whole station program on a software 16550 whose wire is a scripted peer,
// all on virtual time.
#ifndef RS485_TEST_STATION_FIXTURE_H
#define RS485_TEST_STATION_FIXTURE_H

#include <gtest/gtest.h>

#include "host/port_space.h"
#include "model/uart16550.h"
#include "station/station.h"
#include "support/fake_platform.h"
#include "support/scripted_peer.h"
#include "support/virtual_clock.h"


namespace rs485::test {

constexpr Nanos MS = 1'000'000;

class StationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    fake().clock = &clock;
    ports.observe(&clock);
    install_port_space(&ports);
  }
  void TearDown() override { install_port_space(nullptr); }

  // Runs the station with this ADDR.DAT (nullopt: none) and standard input; the
  // UART sits behind COM `com`. Returns the exit status.
  int run(std::optional<std::string> station_file, std::string input, int com = 1) {
    fake().station_file = std::move(station_file);
    fake().input = std::move(input);
    ports.attach(com, &uart);
    int status = 0;
    try {
      status = station_main();
    } catch (const ProcExit& e) {
      status = e.status;
    }
    ports.finish();  // as the host does when the program ends
    return status;
  }

  const std::string& console() { return fake().output; }

  VirtualClock clock;
  ScriptedPeer peer;
  Uart16550 uart{clock, peer};
  PortSpace ports;
};

}  // namespace rs485::test

#endif
