// The faults a user asks for, as `rs485bus fault` options (NUL-separated here, as
// argv holds them), or as any request a control client could send the hub, through
// the hub's injector: values held to their ranges, a hold and a babble that put
// bounded work on the line, a summary for any state.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "hub/fault.h"
#include "fuzz_input.h"
#include "tools/fault_args.h"

using namespace rs485;
using namespace rs485::bus;

namespace {

constexpr int FRAMES = 3;
constexpr int STEPS = 64;
// The hold's pieces and one babble burst at most, per step.
constexpr std::size_t MAX_OUT = MAX_HOLD_LOW / HOLD_PIECE + 1 + BABBLE_MAX_BYTES;

std::vector<std::string_view> split_args(std::string_view text) {
  std::vector<std::string_view> args;
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    args.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

void check_settings(const FaultSettings& s) {
  if (!(s.flip >= 0 && s.flip <= 1) || !(s.drop >= 0 && s.drop <= 1)) std::abort();
  if (s.delay > MAX_DELAY) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  bool from_options = (in.take<std::uint8_t>() & 1) == 0;
  Nanos now = SECOND + in.take<std::uint32_t>() * MILLISECOND;
  Frame frames[FRAMES];
  for (Frame& f : frames) f = Frame{in.take<std::uint16_t>() + 1u, in.take<std::uint8_t>()};
  FaultRequest request;
  if (from_options) {
    auto parsed = tools::fault_request(split_args(in.rest()));
    if (!parsed) return 0;
    request = *parsed;
    check_settings(request.settings);
    if (request.hold_low > MAX_HOLD_LOW) std::abort();
  } else {
    request = in.take<FaultRequest>();
  }

  FaultInjector faults(in.take<std::uint64_t>());
  faults.configure(request, now);
  FaultStatus status = faults.status(now);
  check_settings(status.settings);
  if (status.hold_left > MAX_HOLD_LOW) std::abort();
  std::vector<CharRecord> out;
  for (int step = 0; step < STEPS; step++) {
    CharRecord rec = CharRecord::sent(static_cast<std::uint8_t>(step), frames[step % FRAMES], now);
    std::uint8_t byte = rec.byte;
    if (faults.pass(rec) && rec.byte != byte && std::popcount(static_cast<unsigned>(rec.byte ^ byte)) != 1) {
      std::abort();  // a flip inverts one bit
    }
    auto due = faults.next_due();
    if (!due) break;
    now = std::max(now, *due);
    out.clear();
    faults.take_due(now, frames, out);
    if (out.size() > MAX_OUT) std::abort();
    for (const CharRecord& r : out) {
      if (r.divisor == 0 || r.divisor > Frame::MAX_DIVISOR) std::abort();
    }
    if (auto next = faults.next_due(); next && *next <= now) std::abort();  // no busy loop
  }
  (void)fault_summary(faults.status(now));
  return 0;
}
