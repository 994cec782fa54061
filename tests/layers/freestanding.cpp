// Compiled as the station's portable code: the compiler's own freestanding headers are.
#include <stdarg.h>
#include <stdint.h>
uint16_t first(int n, ...) {
  va_list args;
  va_start(args, n);
  const uint16_t v = static_cast<uint16_t>(va_arg(args, int));
  va_end(args);
  return v;
}
