// `timeline`: a monitor log or capture drawn as an SVG.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "observe/output_file.h"
#include "observe/pcap.h"
#include "observe/pcapng.h"
#include "observe/timeline.h"
#include "tools/commands.h"
#include "tools/usage.h"
#include "wire/concat.h"
#include "wire/tcp_listener.h"

namespace rs485::tools {

using namespace rs485::bus;

namespace {

// A file's bytes, or standard input's for "-".
Result<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  // Lets one unique_ptr hold either kind of stream: a file opened here is closed on every return,
  // standard input is left open.
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f != stdin) std::fclose(f);
    }
  };
  bool piped = path == "-";
  std::unique_ptr<std::FILE, Closer> in(piped ? stdin : std::fopen(path.c_str(), "rb"));
  // Serves both failures, opening and reading; it takes errno at the moment of the call, so it
  // must follow the failure closely.
  auto cannot = [&] {
    return fail(concat({"cannot read ", piped ? "standard input" : path, ": ", std::strerror(errno)}));
  };
  if (!in) return cannot();
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t CHUNK = 1 << 16;
  std::error_code no_size;  // a pipe's: it grows as it comes
  // Reserves room for the last, over-long resize as well: a file of exactly 65,536 bytes needs a
  // second round, which grows to 131,072 before fread returns 0, just what was reserved. Where no
  // size is to be had, the vector grows as it goes.
  if (auto size = std::filesystem::file_size(path, no_size); !piped && !no_size) bytes.reserve(size + CHUNK);
  // Each round grows by a full chunk, reads, and cuts back to what came, so `bytes` never keeps
  // the zeros that resize put in.
  for (std::size_t got = CHUNK; got == CHUNK;) {
    std::size_t at = bytes.size();
    bytes.resize(at + CHUNK);
    got = std::fread(bytes.data() + at, 1, CHUNK, in.get());
    bytes.resize(at + got);
  }
  if (std::ferror(in.get())) return cannot();
  return bytes;
}

}  // namespace

// Parses all the words, reads the input whole, draws in memory, and only then opens the output. An
// error on the way therefore cannot leave a half-written drawing behind.
int timeline(const Args& args) {
  std::optional<std::string> input, output;
  rs485::Frame frame{DEFAULT_TCP_DIVISOR, UART_LCR_WLEN8};
  bool stats = false;
  TimelineWindow window;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (is_help(a)) return print(stdout, TIMELINE_USAGE), 0;
    // Takes no value, so it is dealt with ahead of the options that consume the next word.
    if (a == "--stats") {
      stats = true;
      continue;
    }
    if (a == "-o" || a == "--rate" || a == "--format" || a == "--from" || a == "--to") {
      if (i + 1 == args.size()) return usage_error(concat({a, " needs a value"}));
      std::string_view value = args[++i];
      if (a == "-o") {
        output = std::string(value);
      } else if (a == "--from" || a == "--to") {
        auto t = parse_timeline_time(value);
        if (!t) {
          return usage_error(concat({a, " takes seconds from the start (12.5) or a clock time (10:31:07.250), not '",
                                     value, "'"}));
        }
        (a == "--from" ? window.from : window.to) = *t;
      } else if (a == "--rate") {
        auto divisor = divisor_for_rate(value);
        if (!divisor) return usage_error(concat({"'", value, "' is not a rate a 16550 makes (115200 divided by 1 to 65535)"}));
        frame.divisor = *divisor;
      } else {
        auto lcr = parse_format(value);
        if (!lcr) return usage_error(concat({"'", value, "' is not a framing such as 8N1, 7E1 or 8O2"}));
        frame.lcr = *lcr;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // Needs more than a dash to call a word an option; "-" alone names standard input.
      return usage_error(concat({"unknown option ", a}));
    } else if (input) {
      return usage_error("timeline draws one file");
    } else {
      input = std::string(a);
    }
  }
  if (!input) return usage_error("timeline takes a --log or --pcap file");
  if (!output) return usage_error("timeline needs -o FILE for the SVG");
  auto bytes = read_whole(*input);
  if (!bytes) return failed(bytes.error());
  // Either capture format is known by its bytes, and what matches neither is read as a monitor
  // log. The view lies over `bytes` without a copy, so the vector must stay alive and unchanged
  // while the log is read.
  Result<Timeline> t = looks_like_pcap(*bytes) || looks_like_pcapng(*bytes)
                           ? capture_timeline(*bytes, frame, window)
                           : read_monitor_log(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), window);
  if (!t) return failed(concat({*input == "-" ? "standard input" : *input, ": ", t.error()}));
  std::string svg = timeline_svg(*t, stats);
  if (*output == "-") {
    print(stdout, svg);
    // Flushes now, while a write error can still be turned into a message and status 1.
    if (std::fflush(stdout) != 0) return failed(concat({"cannot write standard output: ", std::strerror(errno)}));
    return 0;
  }
  auto out = create_output_file(*output);
  if (!out) return failed(out.error());
  if (auto written = write_whole(out->get(), svg, *output); !written) return failed(written.error());
  return 0;
}

}  // namespace rs485::tools
