// RS485_TRACE: one line per port access, "out 0x2FB 0x80" or "in 0x2FD 0x60".
// Runs of the same read collapse into one line with a count, "in 0x2FD 0x00 x60001",
// so a polling loop stays readable.
#ifndef RS485_TRACE_H
#define RS485_TRACE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/port_space.h"

namespace rs485 {

class Trace final : public PortObserver {
 public:
  Trace() = default;             // keeps the text in memory (tests)
  explicit Trace(std::FILE* f);  // writes to f, which it then owns
  ~Trace() override;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void on_access(bool is_read, std::uint16_t port, std::uint8_t value) override;
  void flush();  // ends the pending run and writes everything out
  // The text so far, the pending run included (in-memory trace only).
  std::string text();
  void clear();

 private:
  void end_run();
  std::FILE* file_ = nullptr;
  std::string buffer_;
  bool run_is_read_ = false;
  std::uint16_t run_port_ = 0;
  std::uint8_t run_value_ = 0;
  std::uint32_t run_count_ = 0;  // 0: no run pending
};

}  // namespace rs485

#endif
