// A big bus, with station processes: the station a line names must hear it in time
// to answer, as on a small bus, however the line spells its address.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

class big_bus : public BusTest {
 protected:
  std::unique_ptr<Process> station(int address) {
    std::string folder = "station" + std::to_string(count_++);
    dir_.write(folder + "/ADDR.DAT", std::to_string(address) + " 1 115200");
    auto env = BusTest::env();
    env["RS485_COM1"] = "bus:" + bus_;
    auto p = std::make_unique<Process>(
        rs485::test::ProcessOptions{{RS485TEST_PATH}, dir_.path() / folder, env, {"RS485_TRACE"}, false});
    EXPECT_TRUE(p->wait_output(address == 0 ? "Command=" : "This is a Remote PC")) << p->out();
    return p;
  }
  int count_ = 0;
};

// Three ways to name one address; a station reads any byte as a digit from '0'.
std::vector<std::string> spellings(int a) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "&%03X", a);
  return {hex, std::string("&00") + static_cast<char>('0' + a),
          std::string("&0/") + static_cast<char>('0' + a + 16)};
}

TEST_F(big_bus, a_line_reaches_the_station_it_names_however_spelled) {
  // Stations that never read make the bus big (each is on it once greeted), so idle
  // stations get their lines in a round of about 250 ms, longer than the master
  // waits for an answer.
  std::vector<std::unique_ptr<BusWire>> idle;
  for (int i = 0; i < 250; i++) idle.push_back(std::make_unique<BusWire>(address(), 1));
  const std::vector<int> remotes = {49, 50, 51};  // 'a' to 'c' as the last digit
  std::vector<std::unique_ptr<Process>> stations;
  for (int a : remotes) stations.push_back(station(a));
  auto master = station(0);  // each is on the bus once it has opened its port
  // Each line names a station other than the one that answered last, so none is in
  // the exchange already.
  for (int round = 0; round < 2; round++) {
    for (std::size_t form = 0; form < 3; form++) {
      for (int a : remotes) {
        std::string word = spellings(a)[form];
        std::size_t from = master->out().size();
        master->write(word + "\n");
        ASSERT_TRUE(master->wait_output("\nCommand=", 20s, from)) << master->out();
        std::string reply = master->out().substr(from);
        EXPECT_NE(reply.find("Receive=Echo from remote_PC_" + std::to_string(a)), std::string::npos)
            << word << ": " << reply;
      }
    }
  }
}

}  // namespace
}  // namespace rs485::bus::test
