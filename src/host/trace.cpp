/*
 * Gathers port accesses as text, holding the latest back as a pending run until a different
 * access, a flush or text() ends it.
 */
#include "host/trace.h"

namespace rs485 {

Trace::Trace(std::FILE* f) : file_(f) {}

Trace::~Trace() {
  flush();
  if (file_ != nullptr) std::fclose(file_);
}

void Trace::on_access(bool is_read, std::uint16_t port, std::uint8_t value) {
  // Only reads join a run; a repeated write gets a line each time.
  if (is_read && run_count_ > 0 && run_is_read_ && run_port_ == port && run_value_ == value) {
    run_count_++;
    return;
  }
  end_run();
  run_is_read_ = is_read;
  run_port_ = port;
  run_value_ = value;
  run_count_ = 1;
  // Without a file the buffer just grows, since text() returns it whole.
  if (file_ != nullptr && buffer_.size() >= 1 << 16) flush();
}

void Trace::end_run() {
  if (run_count_ == 0) return;
  // The longest line, "out 0xFFFF 0xFF" plus " x4294967295", is 27 characters.
  char line[40];
  int n = std::snprintf(line, sizeof line, "%s 0x%X 0x%02X", run_is_read_ ? "in" : "out",
                        unsigned{run_port_}, unsigned{run_value_});
  if (run_count_ > 1) n += std::snprintf(line + n, sizeof line - n, " x%u", unsigned{run_count_});
  buffer_.append(line, n);
  buffer_ += '\n';
  run_count_ = 0;
}

void Trace::flush() {
  end_run();
  if (file_ == nullptr) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
  std::fflush(file_);
  buffer_.clear();
}

std::string Trace::text() {
  end_run();
  return buffer_;
}

void Trace::clear() {
  buffer_.clear();
  run_count_ = 0;
}

}  // namespace rs485
