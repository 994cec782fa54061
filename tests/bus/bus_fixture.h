// A private bus per test: a fresh runtime folder (XDG_RUNTIME_DIR) and bus name,
// hubs stopped afterwards, and helpers to drive wires with a real monotonic clock.
#ifndef RS485_TEST_BUS_FIXTURE_H
#define RS485_TEST_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/process.h"
#include "wire/bus_wire.h"
#include "wire/tcp_listener.h"

namespace rs485::bus::test {

using namespace std::chrono_literals;
using rs485::test::eventually;
using rs485::test::Process;

// The process has exited (it may linger as a zombie under a parent that does not reap).
bool process_gone(pid_t pid);
// Polls `done` until it holds or `limit` passes.

// Sends `text` back to back, the first start bit at `start`.
void send_text(BusWire& wire, std::string_view text, const Frame& frame, Nanos start);
// Waits until `wire` has been relayed `count` characters in all.
bool await_heard(BusWire& wire, std::uint64_t count);
// Everything `wire` shows by `now` (a time on the wire's clock, not the real one).
std::vector<RxChar> take_due(BusWire& wire, const Frame& frame, Nanos now);
std::string bytes_of(const std::vector<RxChar>& chars);

// The test's end of a TCP station, as an emulator's serial port would be.
class TcpPeer {
 public:
  explicit TcpPeer(std::uint16_t port, std::uint32_t addr = LOOPBACK);
  int error() const { return error_; }
  int fd() const { return fd_.get(); }
  std::uint16_t local_port() const;
  void write(std::string_view bytes) const;
  // Whatever has come so far, waiting at most `limit` for `count` bytes in all.
  std::string read(std::size_t count, std::chrono::milliseconds limit = 10s);
  // The hub has hung up (waiting at most `limit` for it).
  bool hung_up(std::chrono::milliseconds limit = 10s);
  // Closes with a reset rather than an orderly goodbye.
  void reset();
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  int error_ = 0;
  std::string got_;
  bool ended_ = false;
};

// `s` in single quotes, for a shell.
std::string shell_word(const std::string& s);
// `command` run by bash, for its redirections and pipes, with `env`.
std::unique_ptr<Process> shell(const std::map<std::string, std::string>& env, const std::string& command);

// Runs a program to its end (a minute at most), with `env` added, expecting
// status 0; its output.
std::string run_tool(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
// A file's bytes, all of them; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::map<std::string, std::string> env() const;
  std::unique_ptr<Process> rs485bus(std::vector<std::string> args,
                                    std::map<std::string, std::string> extra_env = {});
  // `rs485bus serve` on this test's bus, up and listening.
  std::unique_ptr<Process> serve(std::map<std::string, std::string> extra_env = {},
                                 std::vector<std::string> options = {});
  std::filesystem::path folder() const { return dir_.path() / "rs485"; }
  std::filesystem::path socket_path() const;
  // Waits until the hub has greeted `count` clients: those joined later miss what
  // was sent before, as on a real line.
  void await_clients(std::size_t count);
  BusAddress address(bool echo = false) const { return BusAddress{bus_, echo}; }
  // `serve` with these --tcp options; the ports its listeners got, in order.
  std::vector<std::uint16_t> serve_tcp(std::vector<std::string> options);
  // How many are on the bus, as `list` would say (0 if the hub does not answer).
  std::size_t clients_now();

  std::unique_ptr<Process> hub_;

  rs485::test::TempDir dir_;
  std::string bus_;

 private:
  std::string saved_runtime_dir_;
  bool had_runtime_dir_ = false;
};

}  // namespace rs485::bus::test

#endif
