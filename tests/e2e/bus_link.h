// A private virtual bus for stations run as processes: its own runtime folder, so
// nothing else on the machine shares it.
#ifndef RS485_TEST_E2E_BUS_LINK_H
#define RS485_TEST_E2E_BUS_LINK_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace rs485::test {

class bus_link : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"RS485_COM1", "bus:e2e"}};
  }
  std::unique_ptr<Process> station(const std::string& folder, const std::string& addr_dat) {
    dirs.write(folder + "/ADDR.DAT", addr_dat);
    return std::make_unique<Process>(ProcessOptions{
        {RS485TEST_PATH}, dirs.path() / folder, env(), {"RS485_TRACE"}, false});
  }
  // A remote that is on the bus and listening.
  std::unique_ptr<Process> remote(int address, int rate = 115200) {
    auto p = station("remote" + std::to_string(address) + "-" + std::to_string(count++),
                     std::to_string(address) + " 1 " + std::to_string(rate));
    EXPECT_TRUE(p->wait_output("This is a Remote PC"));
    return p;
  }
  std::unique_ptr<Process> master(int rate = 115200) {
    auto p = station("master", "0 1 " + std::to_string(rate));
    EXPECT_TRUE(p->wait_output("Command="));
    return p;
  }
  std::unique_ptr<Process> busctl(std::vector<std::string> args) {
    args.insert(args.begin(), RS485BUS_PATH);
    return std::make_unique<Process>(ProcessOptions{args, dirs.path(), env(), {}, false});
  }
  // Sends one command and waits for its report.
  static void command(Process& m, const std::string& word) {
    std::size_t from = m.out().size();
    m.write(word + "\n");
    ASSERT_TRUE(m.wait_output("\nCommand=", 20s, from)) << m.out();
  }
  // The pid of the bus's hub, from `rs485bus list`; 0 when none serves it.
  pid_t hub_pid() {
    auto list = busctl({"list"});
    if (list->wait() != 0) return 0;
    std::size_t at = list->out().find("hub pid ");
    return at == std::string::npos ? 0 : std::stoi(list->out().substr(at + 8));
  }
  static std::string last_report(const Process& m) {
    const std::string& o = m.out();
    std::size_t end = o.rfind("\nCommand=");
    std::size_t begin = o.rfind("\nCommand=", end - 1);
    return o.substr(begin + 9, end - begin - 9);
  }

  TempDir runtime, dirs;
  int count = 0;
};

}  // namespace rs485::test

#endif
