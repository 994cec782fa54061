#include "observe/monitor_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "wire/client.h"
#include "wire/concat.h"
#include "observe/monitor.h"
#include "observe/output_file.h"
#include "observe/output_queue.h"
#include "observe/modbus.h"
#include "observe/pcap.h"
#include "observe/pcapng.h"
#include "wire/stop_signals.h"
#include "common/version.h"
#include "common/program_name.h"

namespace rs485::bus {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int WELCOME_WAIT_MS = 2000;
// Once the monitor is to end, how long an output that takes nothing may keep it.
constexpr Nanos LAST_WRITE_GRACE = 200 * MILLISECOND;
// After Ctrl-C, how long the hub may take to hand out what it holds for us.
constexpr Nanos STOP_WAIT = SECOND;

// One of the monitor's outputs, what its messages call it and what it holds.
struct Output {
  std::string name;
  std::string_view pieces;  // "lines", "records"
  UniqueFd file;            // empty for standard output, which is not ours to close
  OutputQueue queue;
  bool reader_may_leave;  // a reader gone has seen what it wanted: the monitor ends
  bool broken = false;    // a write failed: nothing more goes there

  Output(std::string n, std::string_view p, UniqueFd f, bool may_leave = false)
      : name(std::move(n)), pieces(p), file(std::move(f)), queue(file.get()), reader_may_leave(may_leave) {}
  Output(std::string_view p, int fd) : name("standard output"), pieces(p), queue(fd), reader_may_leave(true) {}
};

// Opens a file output; nothing and a message on standard error when it cannot be.
std::optional<Output> open_output(const std::string& path, std::string_view pieces, bool reader_may_leave) {
  if (path == STANDARD_OUTPUT) {
    if (isatty(STDOUT_FILENO) == 1) {
      std::fprintf(stderr, "%s: will not write a capture to a terminal: pipe it (| wireshark -k -i -)\n", program_name());
      return std::nullopt;
    }
    return Output(pieces, STDOUT_FILENO);
  }
  auto fd = create_output_file(path);
  if (!fd) {
    std::fprintf(stderr, "%s: %s\n", program_name(), fd.error().c_str());
    return std::nullopt;
  }
  // Our own open file: a FIFO behind it must not hold up the loop either.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  return Output(path, pieces, std::move(*fd), reader_may_leave);
}

// SIGUSR1 as a descriptor to poll, blocked so that it never kills the monitor.
UniqueFd stats_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  return UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

int poll_timeout(const MonitorView& view, std::optional<Nanos> stats_at) {
  auto t = view.next_tick();
  if (stats_at) t = std::min(t.value_or(NEVER), *stats_at);
  if (!t) return -1;
  Nanos now = monotonic_now();
  return *t <= now ? 0 : static_cast<int>((*t - now) / MILLISECOND + 1);
}

// NO_COLOR (https://no-color.org): set to anything, it turns colour off.
bool use_colour(ColourWhen when, int fd) {
  if (when != ColourWhen::automatic) return when == ColourWhen::always;
  return std::getenv("NO_COLOR") == nullptr && isatty(fd) == 1;
}

std::string log_header(const MonitorOptions& options) {
  // A log says what wrote it and when, for whoever reads it later.
  std::time_t started = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", std::localtime(&started));
  // How the lines are framed and their bytes written, so they can be read back.
  return concat({"# rs485bus ", RS485_VERSION, " monitor of bus '", options.name, "', started ", date, ", framing ",
                 framing_text(options.framing), ", ",
                 options.hex || options.framing.mode == FrameMode::modbus ? "hex" : "text", "\n"});
}

// Messages go through a queue too: a standard error nobody reads must not hold
// the monitor either.
class Messages {
 public:
  void say(std::string_view text) { queue_.put(concat({program_name(), ": ", text, "\n"})); }
  void line(std::string_view text) { queue_.put(concat({text, "\n"})); }
  OutputQueue& queue() { return queue_; }

 private:
  OutputQueue queue_{STDERR_FILENO};
};

// Writes what `out` takes now (or by `deadline`). A reader gone from an output
// it may leave has seen what it wanted: `reader_gone`; any other failure is an error.
void write_output(Output& out, std::optional<Nanos> deadline, Messages& messages, bool& failed, bool& reader_gone) {
  if (out.broken) return;
  auto written = deadline ? out.queue.drain(*deadline) : out.queue.write_ready();
  if (written) return;
  out.broken = true;
  if (written.error() == EPIPE && out.reader_may_leave) {
    reader_gone = true;
    return;
  }
  messages.say(concat({"cannot write ", out.name, ": ", std::strerror(written.error())}));
  failed = true;
}

// What the line marks about `f`, for the capture's comment: "[COLLISION]  [BAD CRC]".
std::string frame_comment(const MonitorView& view, const BusFrame& f) {
  std::string marks = view.marks(f);
  return marks.substr(std::min(marks.find_first_not_of(' '), marks.size()));
}

// `f` as a pcapng record on its sender's interface, described first when new. The
// two go as one piece: a queue too full for it drops both, and no record ever
// names an interface that was not written.
void capture_frame(OutputQueue& queue, std::unordered_map<std::string, std::uint32_t>& interfaces,
                   const std::string& sender, std::string_view comment, const BusFrame& f, Nanos wall) {
  auto known = interfaces.find(sender);
  bool fresh = known == interfaces.end();
  // Interfaces are numbered in the order they are written.
  auto id = fresh ? static_cast<std::uint32_t>(interfaces.size()) : known->second;
  std::vector<std::uint8_t> piece = fresh ? pcapng_interface(sender) : std::vector<std::uint8_t>{};
  auto record = pcapng_record(f, wall, id, comment);
  piece.insert(piece.end(), record.begin(), record.end());
  std::uint64_t dropped = queue.dropped();
  queue.put(piece);
  if (fresh && queue.dropped() == dropped) interfaces.emplace(sender, id);
}

}  // namespace

int run_monitor(const MonitorOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a reader gone is a write error to handle, not a death
  std::vector<Output> outputs;
  // The lines go to standard output, unless the capture does, or nowhere.
  bool lines_to_stdout = !options.quiet && options.pcap_path != STANDARD_OUTPUT;
  bool lines_to_stderr = !options.quiet && !lines_to_stdout;
  if (lines_to_stdout) outputs.emplace_back("lines", STDOUT_FILENO);
  std::optional<std::size_t> log, pcap;
  for (auto [path, index, pieces, may_leave] :
       {std::tuple{&options.log_path, &log, "lines", false},
        std::tuple{&options.pcap_path, &pcap, "records", options.pcap_reader_may_leave}}) {
    if (path->empty()) continue;
    auto out = open_output(*path, pieces, may_leave);
    if (!out) return EXIT_FAILED;
    *index = outputs.size();
    outputs.push_back(std::move(*out));
  }
  const char* name = options.name.c_str();
  UniqueFd signals = stop_signals();
  Hello hello;
  hello.pid = static_cast<std::uint32_t>(getpid());
  hello.kind = ClientKind::monitor;
  Connection c = connect_bus(options.name, hello, true);
  std::string error = c.error;
  if (c.status == ConnectStatus::connected) {
    if (auto welcome = await_welcome(c.fd.get(), WELCOME_WAIT_MS); !welcome) {
      error = welcome.error();
      c.status = ConnectStatus::failed;
    }
  }
  if (c.status != ConnectStatus::connected) {
    std::fprintf(stderr, "%s: cannot monitor bus '%s': %s\n", program_name(), name, error.c_str());
    return EXIT_FAILED;
  }
  Messages messages;
  if (!options.quiet) {
    messages.say(concat({"monitoring bus '", options.name, "'", c.started_hub ? " (brought it up)" : "", "; Ctrl-C ends"}));
  }
  Nanos began = monotonic_now();
  auto wall_offset = static_cast<std::int64_t>(realtime_now()) - static_cast<std::int64_t>(began);
  bool colour = use_colour(options.colour, lines_to_stdout ? STDOUT_FILENO : STDERR_FILENO);
  MonitorStyle style{options.hex, options.framing, colour, options.date};
  style.json = options.json;
  style.reply_timeout = options.reply_timeout;
  MonitorView view(style, wall_offset);
  UniqueFd usr1 = stats_signal();
  std::optional<Nanos> stats_at;
  if (options.stats_every > 0) stats_at = began + options.stats_every;
  std::unordered_map<std::string, std::uint32_t> interfaces;  // the capture's senders, to their interface numbers
  if (pcap) {
    OutputQueue& queue = outputs[*pcap].queue;
    queue.put(options.pcap_legacy ? pcap_file_header() : pcapng_section_header());
    view.on_frame([&, &queue = queue](const BusFrame& f) {
      // Modular, as the lines' clock: a stamp no hub would relay still writes.
      Nanos wall = f.start + static_cast<Nanos>(wall_offset);
      if (options.pcap_legacy) {
        queue.put(pcap_record(f, wall));
      } else {
        capture_frame(queue, interfaces, view.sender_text(f), frame_comment(view, f), f, wall);
      }
    });
  }
  if (log) outputs[*log].queue.put(log_header(options));
  std::vector<std::string> batch;
  auto put_lines = [&] {
    for (const std::string& s : batch) {
      if (lines_to_stdout) outputs[0].queue.put(s + "\n");
      if (lines_to_stderr) messages.line(s);
      if (log) outputs[*log].queue.put(without_colour(s) + "\n");
    }
    batch.clear();
  };
  Received in;
  bool hub_gone = false, failed = false, reader_gone = false;
  bool drained = false;  // the hub has handed out all it held for us
  // Takes in what the hub has sent so far; true while the hub is there.
  auto take_in = [&] {
    bool closed = false;
    while (in.read(c.fd.get(), closed)) {
      if (in.type() == MsgType::drained) {
        drained = true;
      } else if (in.type() == MsgType::chars) {
        for (const CharRecord& r : in.records<CharRecord>()) view.add(r, batch);
      } else if (in.type() == MsgType::garble) {
        for (std::uint32_t id : in.records<std::uint32_t>()) view.garble(id);
      } else if (auto who = in.first<NameRecord>(); in.type() == MsgType::name && who) {
        view.name(who->pid, who->com, in.text(sizeof(NameRecord)));
      } else if (auto sender = in.first<SenderRecord>(); in.type() == MsgType::sender && sender) {
        view.identify(*sender);
      }
    }
    return !closed;
  };
  bool stopped = false;
  std::vector<pollfd> fds;
  while (!hub_gone && !failed && !reader_gone) {
    fds.assign({{c.fd.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}, {usr1.get(), POLLIN, 0}});
    // Only outputs with something to write are asked: a closed one would wake
    // the loop for ever with its POLLERR.
    for (const Output& out : outputs) fds.push_back(pollfd{out.queue.waiting() ? out.queue.fd() : -1, POLLOUT, 0});
    fds.push_back(pollfd{messages.queue().waiting() ? STDERR_FILENO : -1, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), poll_timeout(view, stats_at)) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      stopped = true;
      break;
    }
    bool stats_now = false;
    if (fds[2].revents != 0) {
      signalfd_siginfo info;
      while (::read(usr1.get(), &info, sizeof info) == sizeof info) stats_now = true;
    }
    if (fds[0].revents != 0 && !take_in()) {
      messages.say(concat({"the hub of bus '", options.name, "' went away"}));
      hub_gone = true;
    }
    Nanos now = monotonic_now();
    view.tick(now, batch);
    if (stats_at && now >= *stats_at) {
      stats_now = true;
      // The next on the schedule, not a period after a late wake.
      while (*stats_at <= now) *stats_at += options.stats_every;
    }
    if (stats_now) {
      for (std::string& line : view.slave_statistics()) batch.push_back(std::move(line));
    }
    put_lines();
    for (Output& out : outputs) write_output(out, std::nullopt, messages, failed, reader_gone);
    if (!messages.queue().write_ready()) messages.queue().clear();  // nowhere to say that it failed
  }
  // What the line carried before Ctrl-C may still be held for us in the hub.
  if (stopped && send_message(c.fd.get(), Message(MsgType::drain)) == SendResult::sent) {
    Nanos until = monotonic_now() + STOP_WAIT;
    for (Nanos now = monotonic_now(); !drained && now < until; now = monotonic_now()) {
      pollfd p{c.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>((until - now) / MILLISECOND + 1)) < 0 && errno != EINTR) break;
      if (!take_in()) break;  // a hub that goes now has handed out all it had
    }
  }
  view.finish(batch);
  batch.push_back(view.statistics(monotonic_now() - began));
  if (options.stats) {
    for (std::string& line : view.slave_statistics()) batch.push_back(std::move(line));
  }
  put_lines();
  Nanos deadline = monotonic_now() + LAST_WRITE_GRACE;
  for (Output& out : outputs) {
    write_output(out, deadline, messages, failed, reader_gone);
    std::uint64_t lost = out.queue.dropped() + out.queue.pieces_waiting();
    if (lost > 0 && !out.broken) {
      messages.say(concat({out.name, " did not take ", std::to_string(lost), " ", out.pieces}));
    }
  }
  (void)messages.queue().drain(deadline);  // nowhere left to say that it failed
  return hub_gone || failed ? EXIT_FAILED : 0;
}

}  // namespace rs485::bus
