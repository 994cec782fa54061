/*
 * Stands in for the platform layer, so the station program runs inside a test with its console,
 * keyboard, settings file and exit in memory. The platform functions work on the one object fake()
 * returns: a test resets it, fills in input, station_file and perhaps a clock, runs the code and
 * reads output. Keyboard input is held back until input_at on the virtual clock.
 */
#include "support/fake_platform.h"

#include <cstring>

#include "platform/word_reader.h"
#include "platform/platform.h"
#include "station/station.h"
#include "uart/uart.h"

namespace rs485::test {

FakePlatform& fake() {
  static FakePlatform f;
  return f;
}

void FakePlatform::reset() {
  *this = FakePlatform{};
  // The driver's and station's globals lie outside this object, so assigning a new one would leave
  // them as the last test had them.
  ADDRESS = comport = iComPort = iChksum = 0;
  baudrate = lBaudRate = 0;
  std::memset(cmd, 0, sizeof cmd);
  std::memset(result, 0, sizeof result);
  iBase = 0;
  cHI = cLO = 0;
}

namespace {

bool input_readable() {
  FakePlatform& f = fake();
  // Without a clock there is no time to wait for, so input is ready at once.
  return f.clock == nullptr || f.clock->now() >= f.input_at;
}

// A blocking read: waiting for input lets virtual time pass.
int next_byte() {
  FakePlatform& f = fake();
  // A byte that word reading took too far is handed out before new input.
  if (f.lookahead >= 0) {
    int c = f.lookahead;
    f.lookahead = -1;
    return c;
  }
  if (f.input_pos >= f.input.size()) return -1;
  if (f.clock != nullptr) f.clock->advance_to(f.input_at);
  return static_cast<unsigned char>(f.input[f.input_pos++]);
}

}  // namespace
}  // namespace rs485::test

using rs485::test::fake;

void con_write(const char* text, uint16_t length) { fake().output.append(text, length); }

int16_t con_read_word(char* buf, int16_t size) {
  return rs485::read_word(rs485::test::next_byte, fake().lookahead, buf, size);
}

// Only looks: unlike a read, it leaves the clock alone, so a polling loop needs time to advance
// elsewhere.
int16_t con_key_waiting() {
  auto& f = fake();
  if (f.lookahead >= 0) return 1;
  return f.input_pos < f.input.size() && rs485::test::input_readable() ? 1 : 0;
}

int16_t con_read_key() { return static_cast<int16_t>(rs485::test::next_byte()); }

int16_t stf_open(const char*) {
  auto& f = fake();
  if (!f.station_file) return 1;
  f.file_open = true;
  f.file_pos = 0;
  return 0;
}

int16_t stf_getc() {
  auto& f = fake();
  if (!f.file_open || f.file_pos >= f.station_file->size()) return -1;
  return static_cast<unsigned char>((*f.station_file)[f.file_pos++]);
}

void stf_ungetc(int16_t c) {
  auto& f = fake();
  // Stepping back is enough, as the text is still there; the end mark -1 consumed nothing and is
  // ignored.
  if (c >= 0 && f.file_pos > 0) f.file_pos--;
}

void stf_close() { fake().file_open = false; }

const char* stf_why() { return "No such file or directory"; }

// Thrown rather than exiting, so the test process survives and the catcher gets the status.
void proc_exit(int16_t status) { throw rs485::test::ProcExit{status}; }
