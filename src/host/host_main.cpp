// rs485test on a POSIX host: sets up the port space the port map asks for, then
// runs the station program on it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/bus_port.h"
#include "backends/gensio_port.h"
#include "backends/io_port.h"
#include "host/console.h"
#include "host/pacer.h"
#include "host/port_map.h"
#include "host/port_space.h"
#include "host/trace.h"
#include "platform/platform.h"
#include "station/station.h"
#include "common/program_name.h"

using rs485::program_name;

namespace {

// Exit statuses of the host, apart from the station program's own 0, 1 and 2.
constexpr int EXIT_CONFIG = 64;  // a bad RS485_* setting; the station did not start

// A port's back end comes up on the first access to it: a station joins only the
// bus its own port is on, and a refused port number joins nothing.
class LazyPort final : public rs485::PortBackend {
 public:
  using Factory = std::function<std::unique_ptr<rs485::PortBackend>()>;
  explicit LazyPort(Factory make) : make_(std::move(make)) {}
  std::uint8_t in8(std::uint8_t offset) override { return get().in8(offset); }
  void out8(std::uint8_t offset, std::uint8_t value) override { get().out8(offset, value); }
  void finish() override {
    if (real_) real_->finish();
  }

 private:
  rs485::PortBackend& get() {
    if (!real_) real_ = make_();
    return *real_;
  }
  Factory make_;
  std::unique_ptr<rs485::PortBackend> real_;
};

struct Host {
  rs485::Pacer pacer;
  rs485::PortSpace ports;
  std::vector<std::unique_ptr<rs485::PortBackend>> backends;
  std::unique_ptr<rs485::Trace> trace;
};

Host* host = nullptr;

bool map_ports(Host& h) {
  std::vector<int> io_coms;
  for (int com = 1; com <= 4; com++) {
    std::string var = "RS485_COM" + std::to_string(com);
    const char* value = std::getenv(var.c_str());
    std::string_view setting = value != nullptr ? value : rs485::PORT_MAP_DEFAULT;
    auto parsed = rs485::parse_port_setting(setting);
    if (!parsed) {
      std::fprintf(stderr, "%s: %s\n", program_name(),
                   rs485::port_setting_refusal(parsed.error(), var, setting).c_str());
      return false;
    }
    switch (parsed->kind) {
      case rs485::BackendKind::none:  // no UART: the bus floats
        break;
      case rs485::BackendKind::bus:
        h.backends.push_back(std::make_unique<LazyPort>([&h, address = parsed->bus, com] {
          // The port comes up at OPEN_COM, after the station file was read.
          auto port = std::make_unique<rs485::BusPort>(h.pacer, address, com, ADDRESS);
          h.pacer.add_source(port.get());
          h.ports.attach(com, port.get());  // later accesses go straight to it
          return port;
        }));
        h.ports.attach(com, h.backends.back().get());
        break;
      case rs485::BackendKind::gensio: {
        // Opens nothing yet: the device comes up at the station's first access.
        auto port = rs485::make_gensio_port(h.pacer, parsed->gensio, com);
        if (!port) {
          rs485::PortSettingError refused{rs485::PortSettingFault::bad_gensio, port.error()};
          std::fprintf(stderr, "%s: %s\n", program_name(),
                       rs485::port_setting_refusal(refused, var, setting).c_str());
          return false;
        }
        h.pacer.add_source(port->source);
        h.ports.attach(com, port->port.get());
        h.backends.push_back(std::move(port->port));
        break;
      }
      case rs485::BackendKind::io:
        io_coms.push_back(com);
        break;
    }
  }
  if (io_coms.empty()) return true;
  // Granted for exactly these UARTs, then root is given up before the station
  // reads anything. Real port reads take the time they take: no pacing there.
  if (auto granted = rs485::io_setup(io_coms); !granted) {
    std::fprintf(stderr, "%s: %s\n", program_name(), granted.error().c_str());
    return false;
  }
  for (int com : io_coms) {
    h.backends.push_back(rs485::make_io_port(com));
    h.ports.attach(com, h.backends.back().get());
    h.pacer.leave_unpaced(com);
  }
  return true;
}

bool open_trace(Host& h) {
  const char* path = std::getenv("RS485_TRACE");
  if (path == nullptr || *path == 0) return true;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: RS485_TRACE='%s': cannot write it: %s\n", program_name(), path,
                 std::strerror(errno));
    return false;
  }
  h.trace = std::make_unique<rs485::Trace>(f);
  h.ports.observe(h.trace.get());
  return true;
}

[[noreturn]] void finish(int status) {
  if (host != nullptr) {
    host->ports.finish();
    if (host->trace) host->trace->flush();
  }
  rs485::console::flush_output();
  rs485::console::restore();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

[[noreturn]] void proc_exit(int16_t status) { finish(status); }

int main() {
  static Host h;  // command-line arguments are ignored
  host = &h;
  rs485::console::claim_standard_fds();
  if (!map_ports(h) || !open_trace(h)) return EXIT_CONFIG;
  h.ports.observe(&h.pacer);
  rs485::install_port_space(&h.ports);
  rs485::console::start();
  rs485::console::set_pacer(&h.pacer);
  h.pacer.before_sleep(rs485::console::flush_output);
  int status = station_main();
  // A master stopped by a signal reports it the usual way.
  if (int sig = rs485::console::signal_received(); sig != 0) status = 128 + sig;
  finish(status);
}
