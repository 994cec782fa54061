// The word reader over any bytes and any buffer size: it stays inside the buffer,
// terminates the word, and never stores whitespace.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "platform/word_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rs485::fuzz::Input in(data, size);
  int16_t buf_size = static_cast<int16_t>(1 + in.take<std::uint8_t>() % 96);
  std::string_view text = in.rest();
  std::size_t at = 0;
  auto next = [&]() -> int { return at < text.size() ? static_cast<unsigned char>(text[at++]) : -1; };
  std::vector<char> buf(static_cast<std::size_t>(buf_size) + 1, '\x7F');  // one guard byte
  int lookahead = -1;
  for (;;) {
    int16_t n = rs485::read_word(next, lookahead, buf.data(), buf_size);
    if (buf.back() != '\x7F') std::abort();  // wrote past the buffer
    if (n < 0) break;
    if (n > buf_size - 1 || buf[static_cast<std::size_t>(n)] != 0) std::abort();
    for (int16_t i = 0; i < n; i++) {
      if (rs485::is_space(static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]))) std::abort();
    }
    lookahead = -1;
  }
  return 0;
}
