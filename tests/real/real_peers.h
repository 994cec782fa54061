// Real peers for the real back ends: pseudo-terminal pairs with a responder on the
// far end, ser2net on loopback, and a station harness running the line driver on a
// gensio port with the Pacer, as rs485test does.
#ifndef RS485_TEST_REAL_PEERS_H
#define RS485_TEST_REAL_PEERS_H

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/gensio_port.h"
#include "host/pacer.h"
#include "host/port_space.h"
#include "support/process.h"

namespace rs485::test {

using namespace std::chrono_literals;

// Real time as a UART's clock, for ports the test drives without a Pacer.
class RealClock final : public Clock {
 public:
  Nanos now() override { return monotonic_now(); }
};

// A pseudo-terminal pair. The slave is the "device" a back end opens by path; the
// test keeps a slave descriptor too, to see the line settings the device ends up with.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  speed_t speed() const;  // output speed of the device, as tcgetattr shows it
  void close_master();  // as when the adapter is unplugged

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Answers every CR-terminated line written to the device with answer(line) + CR,
// all at once, or one byte every `gap` as a device at line rate hands them over.
class Responder {
 public:
  using Answer = std::function<std::string(const std::string&)>;
  Responder(int master_fd, Answer answer, std::chrono::microseconds gap = {});
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  int lines() const { return lines_.load(); }

 private:
  void run();
  int fd_;
  Answer answer_;
  std::chrono::microseconds gap_;
  int stop_fd_;
  std::atomic<int> lines_{0};
  std::thread thread_;
};

std::string echo_from_remote_1(const std::string& line);

// What a port reported, collected across threads.
class Messages {
 public:
  GensioPort::Reporter reporter();
  // True once a message containing `needle` arrived (within `limit`).
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 20s);
  std::vector<std::string> all() const;
  std::size_t count(const std::string& needle) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A station's view of one gensio port on COM2: port space, Pacer, and the driver.
class GensioStation {
 public:
  static constexpr int COM = 2;
  // Generous poll limits: bounded, and never the reason a test fails on a slow machine.
  static constexpr std::int32_t PATIENT = 10'000'000;

  // The port runs on the Pacer, as in rs485test, unless `clock` is given.
  explicit GensioStation(const std::string& setting, Clock* clock = nullptr);
  ~GensioStation();
  GensioPort& port() { return *port_; }
  Messages& messages() { return messages_; }

  void open_com(std::int32_t rate);
  void send(const std::string& line);
  // One received line (COM_OK or the driver's failure code in `status`).
  std::string receive(std::int16_t& status, std::int32_t limit = PATIENT);
  // Sends `line` and returns the answer.
  std::string exchange(const std::string& line);
  bool wait_open(std::chrono::milliseconds limit = 20s);

 private:
  Messages messages_;
  Pacer pacer_;
  PortSpace ports_;
  std::unique_ptr<GensioPort> port_;
};

// Waits for `done` (polled), at most `limit`.

std::optional<std::string> find_program(const std::string& name);
int free_tcp_port();

// ser2net on 127.0.0.1, bridging one device, from a private configuration.
class Ser2net {
 public:
  enum class Mode { raw, rfc2217 };
  // The device runs at `rate` (a raw TCP port never changes it).
  Ser2net(const std::string& program, const std::string& device, Mode mode, int port, int rate = 9600);
  ~Ser2net();
  void start();
  void kill();
  bool accepting(std::chrono::milliseconds limit = 20s) const;
  int port() const { return port_; }
  std::string client_setting() const;  // how a GensioPort reaches it

 private:
  std::string program_;
  Mode mode_;
  int port_;
  TempDir dir_;
  std::filesystem::path config_;
  std::unique_ptr<Process> process_;
};

}  // namespace rs485::test

#endif
