// Reading one word as a "%s" conversion does, from any byte source, with a bound.
// Shared by every host's console, the freestanding ones included.
#ifndef RS485_WORD_READER_H
#define RS485_WORD_READER_H

#include <stdint.h>

namespace rs485 {

inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// next() gives a byte, or -1 at end of input. Leading whitespace is skipped; a word
// longer than size - 1 keeps its first size - 1 characters and drops the rest. The
// whitespace that ends the word is left in `lookahead`. Returns the stored length,
// or -1 when input ended before a word began.
template <class Next>
int16_t read_word(Next&& next, int& lookahead, char* buf, int16_t size) {
  int c = next();
  while (c >= 0 && is_space(c)) c = next();
  if (c < 0) return -1;
  int16_t n = 0;
  while (c >= 0 && !is_space(c)) {
    if (n < size - 1) buf[n++] = static_cast<char>(c);
    c = next();
  }
  if (c >= 0) lookahead = c;
  buf[n] = 0;
  return n;
}

}  // namespace rs485

#endif
