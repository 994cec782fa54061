// The line decoder fed characters with any start, frame and rate, in any order, one
// by one or in runs, with collisions and takes in between (one at a time, or a run
// read ahead): it must end, never wrap time, read a lone character the short way
// exactly as sampling does, and take what a receiver decoding each character from
// scratch takes.
#include <algorithm>
#include <cstdlib>

#include "wire/line_decode.h"
#include "fuzz_input.h"
#include "stepwise_decoder.h"

using namespace rs485;
using namespace rs485::bus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Frame rx{in.take<std::uint32_t>(), in.take<std::uint8_t>()};
  std::vector<LineChar> line;
  LineDecoder d;
  test::StepwiseDecoder slow;
  d.set_frame(rx);
  slow.set_frame(rx);
  Nanos now = 0;
  while (!in.empty() && line.size() < 256) {
    std::uint8_t op = in.take<std::uint8_t>();
    auto next_char = [&](bool garbled) {
      LineChar c{in.take<std::uint64_t>(), Frame{in.take<std::uint32_t>(), in.take<std::uint8_t>()},
                 in.take<std::uint8_t>(), garbled, static_cast<std::uint32_t>(line.size())};
      line.push_back(c);
      slow.add(c);
      return c;
    };
    if (op < 200) {
      d.add(next_char((op & 1) != 0));
    } else if (op < 205) {
      // A run of characters in one go, as a message from the hub brings them.
      int n = 1 + in.take<std::uint8_t>() % 32;
      d.add_each([&](auto&& put) {
        for (int i = 0; i < n && !in.empty(); i++) put(next_char((op & 1) != 0));
      });
    } else if (op < 220) {
      auto id = in.take<std::uint8_t>();
      d.garble(id);
      slow.garble(id);
    } else if (op < 230) {
      Frame f{in.take<std::uint32_t>(), in.take<std::uint8_t>()};
      d.set_frame(f);
      slow.set_frame(f);
    } else if (op < 240) {
      // A UART reading the run decoded ahead: what is due, then says how many it took.
      now = saturating_add(now, in.take<std::uint64_t>());
      auto run = d.ahead();
      std::size_t taken = 0;
      for (; taken < run.size() && run[taken].due <= now; taken++) {
        if (slow.next_due() != run[taken].due || slow.take(now) != run[taken].rx) std::abort();
      }
      if (taken < run.size() && slow.next_due() != run[taken].due) std::abort();
      if (run.empty() && slow.next_due()) std::abort();  // the run left out what is there
      if (taken > 0) d.took(taken);
    } else {
      now = saturating_add(now, in.take<std::uint64_t>());
      for (int n = 0; n < 64; n++) {
        auto due = d.next_due();
        if (due != slow.next_due()) std::abort();
        auto got = d.take(now);
        if (got != slow.take(now)) std::abort();  // the short way took something else
        if (!got) break;
        if (!due || *due > now) std::abort();  // took what was not due
      }
    }
  }
  std::sort(line.begin(), line.end(), [](const LineChar& a, const LineChar& b) { return a.start < b.start; });
  Nanos last = 0;
  for (const DecodedChar& c : decode_line(line, rx)) {
    if (c.due < c.start || c.start < last) std::abort();  // out of order, or time wrapped
    last = c.start;
  }
  // A lone character is read without sampling: exactly as sampling reads it.
  Nanos from = 0;
  for (std::size_t n = 0; n <= line.size() * 16; n++) {
    auto quick = decode_next(line, rx, from);
    auto sampled = decode_sampled(line, rx, from);
    if (quick.has_value() != sampled.has_value()) std::abort();
    if (!quick) break;
    if (!(quick->ch == sampled->ch) || quick->resume != sampled->resume) std::abort();
    from = quick->resume;
  }
  return 0;
}
