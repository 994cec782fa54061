// The station's start-up read of ADDR.DAT, with the scanf subset, over any file:
// whatever the file holds, the three values are read without a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "platform/platform.h"

void load_addr();  // the station's own reader

namespace {
std::string_view file;
std::size_t at = 0;
bool open_now = false;
}  // namespace

// The platform, as far as load_addr reaches it: the file from the fuzzer, the console
// thrown away, no UART.
uint8_t port_in(uint16_t) { return 0xFF; }
void port_out(uint16_t, uint8_t) {}
void con_write(const char* text, uint16_t length) {
  for (uint16_t i = 0; i < length; i++) {
    volatile char c = text[i];  // every byte written must be readable
    (void)c;
  }
}
int16_t con_read_word(char*, int16_t) { return -1; }
int16_t con_key_waiting() { return 0; }
int16_t con_read_key() { return -1; }
int16_t stf_open(const char*) {
  at = 0;
  open_now = true;
  return 0;
}
int16_t stf_getc() {
  if (!open_now) std::abort();
  return at < file.size() ? static_cast<int16_t>(static_cast<unsigned char>(file[at++])) : -1;
}
void stf_ungetc(int16_t c) {
  if (c >= 0 && at > 0) at--;
}
void stf_close() { open_now = false; }
const char* stf_why() { return "fuzzed"; }
[[noreturn]] void proc_exit(int16_t) { std::abort(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  file = std::string_view(reinterpret_cast<const char*>(data), size);
  load_addr();
  if (open_now) std::abort();  // the reader closes what it opened
  return 0;
}
