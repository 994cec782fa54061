// A big bus, with station processes: the station a line names must hear it in time
// to answer, as on a small bus, however the line spells its address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "hub/delivery.h"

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

// The station that sent last hears the next line at once only when it may have to
// answer it: a station that is not ours, or a line that names it or names no one
// (an answer, which the master waits for). A remote that has just answered is not
// woken for a command to another: it gets that line once it has crossed the wire.
TEST_F(big_bus, the_last_sender_hears_a_line_at_once_only_when_it_may_answer_it) {
  const Frame slow{96, UART_LCR_WLEN8};  // 1200 bit/s: a line of five lasts 42 ms
  struct Case {
    std::string_view line;
    std::size_t sent;                         // of it, the rest held back
    std::optional<std::int32_t> last_sender;  // its address, none when not ours
    bool at_once;
  };
  const Case cases[] = {
      {"&007\r", 5, 5, false},
      {"&005\r", 5, 5, true},
      {"Echo\r", 1, 5, true},
      {"&007\r", 1, std::nullopt, true},
  };
  std::vector<std::unique_ptr<BusWire>> idle;  // a bus past the small one
  for (int i = 0; i < 5; i++) idle.push_back(std::make_unique<BusWire>(address(), 1));
  // Every case's pair of stations is on the bus before the first line: one that joins
  // later misses it.
  std::vector<std::pair<std::unique_ptr<BusWire>, std::unique_ptr<BusWire>>> pairs;
  for (const Case& c : cases) {
    BusWire::Options last_options, next_options;
    last_options.address = c.last_sender.value_or(NO_ADDRESS);
    next_options.address = 0;
    pairs.emplace_back(std::make_unique<BusWire>(address(), 1, last_options),
                       std::make_unique<BusWire>(address(), 2, next_options));
  }
  await_clients(idle.size() + 2 * pairs.size());
  // A loaded machine may hold the hub up past the window once, not five times running.
  constexpr int AT_ONCE_TRIES = 5;
  for (std::size_t k = 0; k < pairs.size(); k++) {
    const Case& c = cases[k];
    BusWire& last = *pairs[k].first;
    BusWire& next = *pairs[k].second;
    bool heard = false;
    for (int attempt = 0; attempt < (c.at_once ? AT_ONCE_TRIES : 1) && !heard; attempt++) {
      const std::uint64_t last_before = last.chars_heard(), next_before = next.chars_heard();
      send_text(last, "ok\r", slow, monotonic_now());
      ASSERT_TRUE(await_heard(next, next_before + 3)) << k;
      Nanos start = monotonic_now();
      send_text(next, c.line.substr(0, c.sent), slow, start);
      // Relayed at once, it is here within a few microseconds; in a batch, not before
      // its last stop bit nor before the hub has held it MAX_HOLD.
      const Nanos batch_at_the_earliest = start + std::min(MAX_HOLD, 5 * slow.char_time());
      while (!heard && monotonic_now() < batch_at_the_earliest - 2 * MILLISECOND) {
        last.pump();
        heard = last.chars_heard() > last_before;
      }
      // What was held back reaches it before the next try.
      ASSERT_TRUE(await_heard(last, last_before + c.sent)) << k;
    }
    EXPECT_EQ(heard, c.at_once) << c.line << " to the last sender of case " << k;
  }
}

}  // namespace
}  // namespace rs485::bus::test
