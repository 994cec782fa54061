// printf- and scanf-style subsets for the station program and driver, built on the
// platform's console and station-file primitives, so every host formats alike.
#include <stdarg.h>
#include <stdint.h>

#include "platform/platform.h"
#include "platform/word_reader.h"

namespace {

// Where formatted characters go: a console chunk, or a caller's buffer.
struct Sink {
  char* buf;
  uint16_t size;  // capacity of buf, terminator included
  uint16_t used;
  bool console;   // flush to the console when full, instead of cutting
};

void sink_put(Sink& s, char c) {
  if (s.used + 1 >= s.size) {
    if (!s.console) return;
    con_write(s.buf, s.used);
    s.used = 0;
  }
  s.buf[s.used++] = c;
}

// Text up to its end or `stop`, whichever comes first; where it stopped. A run of
// text goes in with one check for room, not one a character: the station prints
// every line it hears.
const char* sink_text(Sink& s, const char* p, char stop) {
  for (;;) {
    uint16_t room = (uint16_t)(s.size - 1 - s.used);
    char* out = s.buf + s.used;
    uint16_t n = 0;
    for (; n < room; n++) {
      char c = p[n];
      // Above `stop` (unsigned) a character is neither it nor the end: one compare.
      if ((unsigned char)c <= (unsigned char)stop && (c == 0 || c == stop)) break;
      out[n] = c;
    }
    s.used = (uint16_t)(s.used + n);
    p += n;
    if (*p == 0 || *p == stop) return p;
    if (!s.console) {  // full: the rest is cut
      while (*p != 0 && *p != stop) p++;
      return p;
    }
    con_write(s.buf, s.used);
    s.used = 0;
  }
}

void sink_number(Sink& s, int32_t value) {
  char digits[11];
  int n = 0;
  // Work on the magnitude in unsigned arithmetic: INT32_MIN has no positive twin.
  uint32_t mag = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  do {
    digits[n++] = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (value < 0) sink_put(s, '-');
  while (n > 0) sink_put(s, digits[--n]);
}

void format(Sink& s, const char* f, va_list ap) {
  for (; *f != 0; f++) {
    f = sink_text(s, f, '%');
    if (*f == 0) return;
    f++;
    bool is_long = false;
    if (*f == 'l') {
      is_long = true;
      f++;
    }
    switch (*f) {
      case 'd':
        sink_number(s, is_long ? va_arg(ap, int32_t) : (int32_t)va_arg(ap, int));
        break;
      case 's':
        sink_text(s, va_arg(ap, const char*), 0);
        break;
      case '%':
        sink_put(s, '%');
        break;
      case 0:
        return;
      default:
        break;  // not part of the subset
    }
  }
}

// One %d or %ld conversion. The value wraps as the target integer would.
bool scan_number(uint32_t& out) {
  int16_t c = stf_getc();
  while (c >= 0 && rs485::is_space(c)) c = stf_getc();
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = (c == '-');
    c = stf_getc();  // the sign stays consumed even when no digit follows
  }
  if (c < '0' || c > '9') {
    stf_ungetc(c);
    return false;
  }
  uint32_t value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10u + (uint32_t)(c - '0');
    c = stf_getc();
  }
  stf_ungetc(c);
  out = negative ? 0u - value : value;
  return true;
}

}  // namespace

void con_printf(const char* f, ...) {
  char chunk[128];
  Sink s{chunk, sizeof chunk, 0, true};
  va_list ap;
  va_start(ap, f);
  format(s, f, ap);
  va_end(ap);
  if (s.used > 0) con_write(chunk, s.used);
}

void str_printf(char* buf, uint16_t size, const char* f, ...) {
  if (size == 0) return;
  Sink s{buf, size, 0, false};
  va_list ap;
  va_start(ap, f);
  format(s, f, ap);
  va_end(ap);
  buf[s.used] = 0;
}

int16_t stf_scanf(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  int16_t stored = 0;
  for (; *f != 0; f++) {
    if (*f != '%') continue;
    f++;
    bool is_long = (*f == 'l');
    if (is_long) f++;
    if (*f != 'd') break;
    uint32_t value = 0;
    if (!scan_number(value)) break;
    if (is_long) {
      *va_arg(ap, int32_t*) = (int32_t)value;
    } else {
      *va_arg(ap, int16_t*) = (int16_t)(uint16_t)value;
    }
    stored++;
  }
  va_end(ap);
  return stored;
}
