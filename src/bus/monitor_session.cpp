/*
 * Runs a monitor from the command's options to its exit code. It opens the log and capture first,
 * then joins the bus, and loops on two descriptors: the hub's messages and the stop signals.
 * Messages feed a MonitorView, which fills a batch of finished lines that Output prints and logs.
 * The poll timeout comes from the view, so a line that just falls silent is still flushed. A stop
 * signal or the loss of the hub ends the loop, and the last line and the totals are printed either
 * way.
 */
#include "bus/monitor_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "bus/client.h"
#include "bus/monitor.h"
#include "bus/pcap.h"
#include "bus/stop_signals.h"
#include "common/version.h"

namespace rs485::bus {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int WELCOME_WAIT_MS = 2000;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Standard output, and the log if there is one, each line flushed as it comes.
class Output {
 public:
  // The log is borrowed and may be null; run_monitor() owns it and keeps it open for as long as
  // this object lives.
  explicit Output(std::FILE* log) : log_(log) {}
  void line(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
    if (log_ != nullptr) {
      // The log gets the same text stripped of colour, even when the terminal shows it.
      std::fprintf(log_, "%s\n", without_colour(s).c_str());
      std::fflush(log_);
    }
  }
  void lines(std::vector<std::string>& batch) {
    for (const auto& s : batch) line(s);
    // Emptied here so that the caller can fill the same vector again without printing a line
    // twice.
    batch.clear();
  }

 private:
  std::FILE* log_;
};

int poll_timeout(const MonitorView& view) {
  auto t = view.next_tick();
  if (!t) return -1;
  Nanos now = monotonic_now();
  // The division cuts, so 1 is added to keep poll from waking just before the line is due and
  // spinning: 62.5 ms left waits 63. A time already past gives 0, and no line in progress waits
  // without limit.
  return *t <= now ? 0 : static_cast<int>((*t - now) / MILLISECOND + 1);
}

// NO_COLOR (https://no-color.org): set to anything, it turns colour off.
bool use_colour(ColourWhen when) {
  // An explicit choice wins over both the environment and the terminal test.
  if (when != ColourWhen::automatic) return when == ColourWhen::always;
  return std::getenv("NO_COLOR") == nullptr && isatty(STDOUT_FILENO) == 1;
}

}  // namespace

int run_monitor(const MonitorOptions& options) {
  File log;
  if (!options.log_path.empty()) {
    log.reset(std::fopen(options.log_path.c_str(), "w"));
    if (!log) {
      std::fprintf(stderr, "rs485bus: cannot write %s: %s\n", options.log_path.c_str(), std::strerror(errno));
      return EXIT_FAILED;
    }
  }
  std::optional<PcapWriter> pcap;
  if (!options.pcap_path.empty()) {
    auto w = PcapWriter::open(options.pcap_path);
    if (!w) {
      std::fprintf(stderr, "rs485bus: %s\n", w.error().c_str());
      return EXIT_FAILED;
    }
    pcap.emplace(std::move(*w));
  }
  const char* name = options.name.c_str();
  // From here SIGINT and SIGTERM wait in this descriptor instead of ending the process, so one
  // that arrives while connecting is seen at the first poll and the totals are still printed.
  UniqueFd signals = stop_signals();
  Hello hello;
  hello.pid = static_cast<std::uint32_t>(getpid());
  hello.kind = ClientKind::monitor;
  Connection c = connect_bus(options.name, hello, true);
  std::string error = c.error;
  if (c.status == ConnectStatus::connected) {
    if (auto welcome = await_welcome(c.fd.get(), WELCOME_WAIT_MS); !welcome) {
      error = welcome.error();
      // A connection without a welcome counts as failed, so the check below reports both cases.
      c.status = ConnectStatus::failed;
    }
  }
  if (c.status != ConnectStatus::connected) {
    std::fprintf(stderr, "rs485bus: cannot monitor bus '%s': %s\n", name, error.c_str());
    return EXIT_FAILED;
  }
  std::fprintf(stderr, "rs485bus: monitoring bus '%s'%s; Ctrl-C ends\n", name,
               c.started_hub ? " (brought it up)" : "");
  Nanos began = monotonic_now();
  // Taken once, so wall times keep even steps with the bus's stamps even if the system clock is
  // set later. The difference is signed.
  auto wall_offset = static_cast<std::int64_t>(realtime_now()) - static_cast<std::int64_t>(began);
  MonitorView view(MonitorStyle{options.hex, options.framing, use_colour(options.colour), options.date}, wall_offset);
  bool pcap_failed = false;
  if (pcap) {
    view.on_frame([&](const BusFrame& f) {
      // The first write error is reported once and ends the capture, while the monitor goes on
      // printing lines. The callback holds references to locals here, so they must outlive its use
      // by the view.
      if (pcap_failed) return;
      // Modular, as the lines' clock: a stamp no hub would relay still writes.
      if (auto done = pcap->write(f, f.start + static_cast<Nanos>(wall_offset)); !done) {
        std::fprintf(stderr, "rs485bus: %s\n", done.error().c_str());
        pcap_failed = true;
      }
    });
  }
  Output out(log.get());
  if (log) {
    // A log says what wrote it and when, for whoever reads it later.
    std::time_t started = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", std::localtime(&started));
    // How the lines are framed and their bytes written, so they can be read back.
    std::fprintf(log.get(), "# rs485bus %s monitor of bus '%s', started %s, framing %s, %s\n", RS485_VERSION,
                 name, date, framing_text(options.framing).c_str(),
                 options.hex || options.framing.mode == FrameMode::modbus ? "hex" : "text");
    std::fflush(log.get());
  }
  std::vector<std::string> batch;
  Received in;
  bool hub_gone = false;
  while (!hub_gone) {
    // Built afresh each turn with revents at 0: when a signal handler interrupts poll, neither
    // test below fires and the turn goes on to the tick.
    pollfd fds[2] = {{c.fd.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, 2, poll_timeout(view)) < 0 && errno != EINTR) break;
    // Checked before the bus, so a busy bus cannot delay the stop; messages not yet read are left
    // unread.
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      bool closed = false;
      while (in.read(c.fd.get(), closed)) {
        if (in.type() == MsgType::chars) {
          for (const CharRecord& r : in.records<CharRecord>()) view.add(r, batch);
        } else if (in.type() == MsgType::garble) {
          for (std::uint32_t id : in.records<std::uint32_t>()) view.garble(id);
        } else if (auto who = in.first<NameRecord>(); in.type() == MsgType::name && who) {
          view.name(who->pid, who->com, in.text(sizeof(NameRecord)));
        }
      }
      if (closed) {
        std::fprintf(stderr, "rs485bus: the hub of bus '%s' went away\n", name);
        hub_gone = true;
      }
    }
    // Comes after reading, so characters that were waiting extend their line before its silence is
    // judged.
    view.tick(monotonic_now(), batch);
    out.lines(batch);
  }
  // The line in progress has to be flushed before the totals, or they would miss it.
  view.finish(batch);
  out.lines(batch);
  out.line(view.statistics(monotonic_now() - began));
  // Being stopped by a signal is a normal end; losing the hub is a failure.
  return hub_gone ? EXIT_FAILED : 0;
}

}  // namespace rs485::bus
