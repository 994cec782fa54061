// What the station program and the line driver need of the machine, and nothing more.
// Every host provides these: Linux (software UARTs and real back ends), and a
// real-mode PC runtime. Sources that include this header use nothing else of the
// host beyond <stdint.h>.
#ifndef RS485_PLATFORM_H
#define RS485_PLATFORM_H

#include <stdint.h>

// I/O port space: one byte in or out at a 16-bit port address.
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

// Console. Output is shown at once, also text that ends without a line feed.
void con_write(const char* text, uint16_t length);
// One whitespace-delimited word into buf (size bytes, NUL-terminated). Leading
// whitespace is skipped; a word longer than size - 1 keeps its first size - 1
// characters and the rest of it is dropped. Returns the word's stored length,
// or -1 when input has ended.
int16_t con_read_word(char* buf, int16_t size);
// Non-blocking: 1 when a key is waiting, else 0.
int16_t con_key_waiting();
// Waits for one key and returns it without echo; -1 when input has ended.
int16_t con_read_key();

// The station file, read one character at a time during start-up.
// stf_open returns 0 when the file is open; otherwise stf_why() says why not.
int16_t stf_open(const char* name);
int16_t stf_getc();          // next character, or -1 at end of file
void stf_ungetc(int16_t c);  // pushes one character back, as stdio does
void stf_close();
const char* stf_why();

// Ends the program with an exit status.
[[noreturn]] void proc_exit(int16_t status);

// Formatted text over the primitives above (textio.cpp, the same on every host).
// Conversions: %d (int, as 16-bit values are passed), %ld (int32_t), %s, %%.
void con_printf(const char* format, ...);
void str_printf(char* buf, uint16_t size, const char* format, ...);
// Reads the station file as fscanf does for %d (into int16_t*, low 16 bits kept)
// and %ld (into int32_t*). Stops at the first conversion that finds no digit.
// Returns the number of values stored.
int16_t stf_scanf(const char* format, ...);

#endif
