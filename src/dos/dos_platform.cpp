// The platform on a real-mode PC under DOS: console and station file through
// INT 21h (so redirection works), keys through the BIOS (INT 16h), ports by in/out.
// Built with g++ -m16 and no library: the few helpers the compiler calls are here.
#include <stdint.h>

#include "platform/word_reader.h"
#include "platform/platform.h"
#include "common/uart_regs.h"

extern "C" {
void* memset(void* dest, int value, __SIZE_TYPE__ count);
void* memcpy(void* dest, const void* src, __SIZE_TYPE__ count);
[[noreturn]] void dos_main_returned(int status);
}

void* memset(void* dest, int value, __SIZE_TYPE__ count) {
  auto* d = static_cast<uint8_t*>(dest);
  while (count-- > 0) *d++ = static_cast<uint8_t>(value);
  return dest;
}

void* memcpy(void* dest, const void* src, __SIZE_TYPE__ count) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  while (count-- > 0) *d++ = *s++;
  return dest;
}

namespace {

// Exit status when standard output cannot be written, as on the other hosts.
constexpr int16_t EXIT_OUTPUT = 74;
constexpr uint16_t STDIN = 0;
constexpr uint16_t STDOUT = 1;
constexpr uint8_t CTRL_Z = 0x1A;  // ends a DOS text file

struct Dos {
  uint16_t ax, bx, cx, dx;
};

// One INT 21h call; false when DOS reports an error (carry set, code in ax).
bool dos(Dos& r) {
  bool failed;
  asm volatile("int $0x21"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(failed)
               :
               : "memory");
  return !failed;
}

uint16_t near_ptr(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

// Reads one byte from a handle: the byte, or -1 at end of file or on an error.
int16_t read_byte(uint16_t handle) {
  uint8_t c = 0;
  Dos r{0x3F00, handle, 1, near_ptr(&c)};
  if (!dos(r) || r.ax != 1) return -1;
  return c;
}

// INT 16h AH=01h: a key in the BIOS buffer (left there); AH=00h: takes one, waiting.
bool bios_key_waiting() {
  bool none;
  uint16_t ax = 0x0100;
  asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "memory");
  return !none;
}

int16_t bios_read_key() {
  uint16_t ax = 0x0000;
  asm volatile("int $0x16" : "+a"(ax) : : "memory");
  // An extended key (no ASCII code) reads as its scan code above 255.
  return static_cast<int16_t>((ax & 0xFF) != 0 ? (ax & 0xFF) : 0x100 | (ax >> 8));
}

// The low word of the BIOS tick count at 0040:006C (18.2 ticks a second).
uint16_t bios_ticks() {
  uint16_t t;
  asm volatile("pushw %%es\n\t"
               "pushw $0\n\t"
               "popw %%es\n\t"
               "movw %%es:0x46C, %0\n\t"
               "popw %%es"
               : "=r"(t)
               :
               : "memory");
  return t;
}

void wait_ticks(uint16_t n) {
  uint16_t start = bios_ticks();
  while (static_cast<uint16_t>(bios_ticks() - start) < n) {
  }
}

// Before DOS takes the machine back, every transmitter must have sent its last
// byte; an emulator may also hold bytes briefly after the UART reports them sent.
void drain_transmitters() {
  constexpr uint16_t DRAIN_TICKS = 10;   // bound: 1200 bit/s empties a 16-byte FIFO in 3
  constexpr uint16_t SETTLE_TICKS = 2;   // at least one whole tick, 55 ms
  bool any_uart = false;
  for (uint16_t base : COM_BASES) {
    uint8_t lsr = port_in(base + UART_LSR);
    if (lsr == ISA_FLOATING) continue;  // nothing there
    any_uart = true;
    uint16_t start = bios_ticks();
    while ((port_in(base + UART_LSR) & UART_LSR_TEMT) == 0 &&
           static_cast<uint16_t>(bios_ticks() - start) < DRAIN_TICKS) {
    }
  }
  if (any_uart) wait_ticks(SETTLE_TICKS);
}

// Standard input: words are read through DOS; a key comes from the keyboard when
// standard input is the console, else it is the next byte of the redirected input.
struct Input {
  bool probed = false;
  bool console = false;
  bool ended = false;
  int lookahead = -1;  // a byte read by a key test or left after a word, not yet taken
};
Input in;

bool input_is_console() {
  if (!in.probed) {
    Dos r{0x4400, STDIN, 0, 0};  // IOCTL: device information
    // Bit 7: a character device; bit 0: the console's input side.
    in.console = dos(r) && (r.dx & 0x81) == 0x81;
    in.probed = true;
  }
  return in.console;
}

int next_byte() {
  if (in.lookahead >= 0) {
    int c = in.lookahead;
    in.lookahead = -1;
    return c;
  }
  if (in.ended) return -1;
  int16_t c = read_byte(STDIN);
  if (c < 0 || c == CTRL_Z) {
    in.ended = true;
    return -1;
  }
  return c;
}

// The station file, read in text mode: ^Z or the physical end ends it.
struct StationFile {
  uint16_t handle;
  bool open;
  bool ended;
  int16_t pushed;
  uint16_t error;  // DOS error code of the failed open
  char why[24];
};
StationFile stf{0, false, false, -1, 0, {}};

// DOS error codes in the words the other hosts use for the same condition.
const char* dos_error_text(uint16_t code) {
  switch (code) {
    case 2: case 3: return "No such file or directory";  // file, path not found
    case 4: return "Too many open files";
    case 5: return "Permission denied";
    case 12: return "Invalid argument";  // access code refused
    case 15: return "No such device";    // no such drive
    default: return nullptr;
  }
}

}  // namespace

uint8_t port_in(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_out(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

// Text mode for the console and for files alike: "\n" goes out as "\r\n".
void con_write(const char* text, uint16_t length) {
  char chunk[64];
  uint16_t used = 0;
  auto flush = [&] {
    Dos r{0x4000, STDOUT, used, near_ptr(chunk)};
    if (!dos(r) || r.ax != used) proc_exit(EXIT_OUTPUT);  // disk full or write refused
    used = 0;
  };
  for (uint16_t n = 0; n < length; n++) {
    if (used + 2 > static_cast<uint16_t>(sizeof chunk)) flush();
    if (text[n] == '\n') chunk[used++] = '\r';
    chunk[used++] = text[n];
  }
  if (used > 0) flush();
}

int16_t con_read_word(char* buf, int16_t size) {
  return rs485::read_word(next_byte, in.lookahead, buf, size);
}

int16_t con_key_waiting() {
  if (in.lookahead >= 0) return 1;
  if (!input_is_console() && !in.ended) {
    int c = next_byte();
    if (c >= 0) {
      in.lookahead = c;
      return 1;
    }
  }
  // Also with redirected input: the keyboard stays the operator's.
  return bios_key_waiting() ? 1 : 0;
}

int16_t con_read_key() {
  if (input_is_console()) return bios_read_key();
  int c = next_byte();
  if (c >= 0) return static_cast<int16_t>(c);
  // Input has ended: take a key already typed, but do not wait for one.
  return bios_key_waiting() ? bios_read_key() : -1;
}

int16_t stf_open(const char* name) {
  Dos r{0x3D00, 0, 0, near_ptr(name)};  // open, read-only
  if (!dos(r)) {
    stf.error = r.ax;
    return 1;
  }
  stf = StationFile{r.ax, true, false, -1, 0, {}};
  return 0;
}

int16_t stf_getc() {
  if (stf.pushed >= 0) {
    int16_t c = stf.pushed;
    stf.pushed = -1;
    return c;
  }
  if (!stf.open || stf.ended) return -1;
  int16_t c = read_byte(stf.handle);
  if (c < 0 || c == CTRL_Z) {
    stf.ended = true;
    return -1;
  }
  return c;
}

void stf_ungetc(int16_t c) {
  if (stf.open && c >= 0) stf.pushed = c;
}

void stf_close() {
  if (!stf.open) return;
  Dos r{0x3E00, stf.handle, 0, 0};
  dos(r);
  stf.open = false;
}

const char* stf_why() {
  const char* text = dos_error_text(stf.error);
  if (text != nullptr) return text;
  str_printf(stf.why, sizeof stf.why, "DOS error %d", static_cast<int>(stf.error));
  return stf.why;
}

[[noreturn]] void proc_exit(int16_t status) {
  drain_transmitters();
  Dos r{static_cast<uint16_t>(0x4C00 | (static_cast<uint16_t>(status) & 0xFF)), 0, 0, 0};
  dos(r);
  __builtin_unreachable();
}

// The start-up code calls the station's main and hands its result here.
void dos_main_returned(int status) { proc_exit(static_cast<int16_t>(status)); }
