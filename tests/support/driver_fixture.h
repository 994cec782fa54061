// A recording, scriptable port space with the fake console, for driver and station tests.
#ifndef RS485_TEST_DRIVER_FIXTURE_H
#define RS485_TEST_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "host/port_space.h"
#include "host/trace.h"
#include "support/fake_platform.h"
#include "support/scripted_peer.h"

namespace rs485::test {

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    for (int com = 1; com <= 4; com++) ports.attach(com, &uart);
    ports.observe(&trace);
    install_port_space(&ports);
  }
  void TearDown() override { install_port_space(nullptr); }

  std::string accesses() { return trace.text(); }

  ScriptedUart uart;
  Trace trace;
  PortSpace ports;
};

}  // namespace rs485::test

#endif
