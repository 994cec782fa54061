// Instructions an idle remote spends per round trip it overhears, counted by
// callgrind, so the figure repeats from run to run. The remote (rs485test, address
// 4095) joins a bus served by this program, which hands it batches of other
// stations' exchanges, stamped a second in the past, as a big bus's hub hands them
// to a station that is not in the conversation. Run twice, with no exchanges and
// with ROUND_TRIPS, the difference is what the exchanges cost.
//
// Usage: remote_cost RS485TEST [ROUND_TRIPS [PER_BATCH]]   (valgrind must be on PATH)
// With REMOTE_COST_PLAIN set, the station runs without callgrind and the figure is
// its time on a CPU (/proc/PID/schedstat) instead: warm caches, one station.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hub/hub_lifecycle.h"
#include "wire/bus_socket.h"
#include "wire/protocol.h"
#include "wire/runtime_dir.h"
#include "common/uart_regs.h"
#include "common/unique_fd.h"

using namespace rs485;
using namespace rs485::bus;

namespace {

constexpr int STATION = 4095;
constexpr Nanos PAST = SECOND;
constexpr Nanos TURNAROUND = 100'000;  // between a command and its echo
constexpr Nanos POLL_GAP = 300'000;    // between an echo and the next command
const Frame LINE{1, UART_LCR_WLEN8};   // 115200 8N1
constexpr int WAIT_MS = 20000;

// Reads the station's output until `needle` has shown `count` times in all.
bool await_output(int fd, std::string& out, const std::string& needle, std::size_t count) {
  for (;;) {
    std::size_t seen = 0;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) seen++;
    if (seen >= count) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The lines of `count` exchanges with remotes other than the station, back to back.
// `t`: where the first starts; then where the next batch may start.
std::vector<CharRecord> exchanges(int first, int count, Nanos& t, std::uint32_t& id) {
  std::vector<CharRecord> line;
  for (int n = first; n < first + count; n++) {
    int to = 1 + n % (STATION - 1);
    char command[8];
    std::snprintf(command, sizeof command, "&%03X\r", to);
    std::string echo = "Echo from remote_PC_" + std::to_string(to) + "\r";
    for (const std::string& text : {std::string(command), echo}) {
      for (char ch : text) {
        CharRecord r = CharRecord::sent(static_cast<std::uint8_t>(ch), LINE, t);
        r.id = id++;
        r.sender_pid = 1;
        line.push_back(r);
        t += LINE.char_time();
      }
      t += text == echo ? POLL_GAP : TURNAROUND;
    }
  }
  return line;
}

bool plain() { return std::getenv("REMOTE_COST_PLAIN") != nullptr; }

// One run of the station under callgrind; its instruction count (its CPU time in ns
// when plain), or -1.
pid_t running = 0;  // the station, ended on a failure

long long fail(const char* why) {
  std::fprintf(stderr, "remote_cost: %s\n", why);
  if (running > 0) {
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    running = 0;
  }
  return -1;
}

// `chars` counts what it was sent.
long long run(const std::string& station, const std::string& work, int round_trips, int per_batch,
              std::size_t& chars) {
  mkdir(work.c_str(), 0700);
  std::string runtime = work + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto dir = open_runtime_dir();
  if (!dir) return -1;
  auto listener = listen_bus(*dir, "cost");
  if (!listener) {
    std::fprintf(stderr, "remote_cost: %s\n", listener.error().c_str());
    return -1;
  }
  std::string folder = work + "/station";
  mkdir(folder.c_str(), 0700);
  std::ofstream(folder + "/ADDR.DAT") << STATION << " 1 115200\n";
  std::string profile = work + "/callgrind.out";
  int out[2], keys[2];
  if (pipe(out) != 0 || pipe(keys) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    dup2(keys[0], STDIN_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDERR_FILENO);
    setenv("RS485_COM1", "bus:cost", 1);
    std::string file = "--callgrind-out-file=" + profile;
    if (plain()) execl(station.c_str(), station.c_str(), nullptr);
    execlp("valgrind", "valgrind", "--tool=callgrind", file.c_str(), station.c_str(), nullptr);
    _exit(127);
  }
  running = pid;
  close(out[1]);
  close(keys[0]);
  std::string printed;
  pollfd p{listener->get(), POLLIN, 0};
  if (poll(&p, 1, WAIT_MS) <= 0) return fail("the station did not connect");
  UniqueFd sock(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  Received r;
  pollfd q{sock.get(), POLLIN, 0};
  bool closed = false;
  if (poll(&q, 1, WAIT_MS) <= 0 || !r.read(sock.get(), closed) || r.type() != MsgType::hello) {
    return fail("the station did not greet");
  }
  Message welcome(MsgType::welcome);
  welcome.add(Welcome{static_cast<std::uint32_t>(getpid())});
  welcome.set_count(1);
  send_message(sock.get(), welcome);
  if (!await_output(out[0], printed, "This is a Remote PC", 1)) return fail("the station did not start");
  std::uint32_t id = 1;
  Nanos t = 0;
  for (int done = 0; done < round_trips; done += per_batch) {
    t = std::max(t, monotonic_now() - PAST);  // never over what went before
    auto line = exchanges(done, std::min(per_batch, round_trips - done), t, id);
    chars += line.size();
    for (std::size_t at = 0; at < line.size(); at += MAX_RECORDS) {
      Message m(MsgType::chars);
      m.add_all(std::span<const CharRecord>(line).subspan(at, std::min(MAX_RECORDS, line.size() - at)));
      for (int tries = 0; send_message(sock.get(), m) == SendResult::full; tries++) {
        if (tries > WAIT_MS) return fail("the station stopped reading");
        usleep(1000);
      }
    }
    // Every command and echo printed: the station is idle again.
    std::size_t lines = 2 * static_cast<std::size_t>(std::min(done + per_batch, round_trips));
    if (!await_output(out[0], printed, "Receive=", lines)) return fail("the station did not print every line");
  }
  // Its time on a CPU so far, to the nanosecond (rusage is split by the tick).
  long long on_cpu = -1;
  std::ifstream(std::string("/proc/") + std::to_string(pid) + "/schedstat") >> on_cpu;
  // A key ends a remote (a signal may find it where valgrind holds it back).
  if (write(keys[1], "q", 1) != 1) return fail("the station took no key");
  close(keys[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  running = 0;
  close(out[0]);
  if (plain()) return on_cpu;
  std::ifstream in(profile);
  for (std::string word; in >> word;) {
    if (word == "totals:") {
      long long total = -1;
      in >> total;
      return total;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: remote_cost RS485TEST [ROUND_TRIPS [PER_BATCH]]\n");
    return 2;
  }
  int round_trips = argc > 2 ? std::atoi(argv[2]) : 512;
  int per_batch = argc > 3 ? std::atoi(argv[3]) : 64;
  if (round_trips <= 0 || per_batch <= 0) {
    std::fprintf(stderr, "remote_cost: ROUND_TRIPS and PER_BATCH are counts above 0\n");
    return 2;
  }
  char base[] = "/tmp/remote_cost-XXXXXX";
  if (mkdtemp(base) == nullptr) return 1;
  std::string work = base;
  // The station runs in a folder of its own.
  char* station = realpath(argv[1], nullptr);
  if (station == nullptr) {
    std::fprintf(stderr, "remote_cost: %s: no such program\n", argv[1]);
    return 2;
  }
  std::size_t chars = 0;
  long long idle = run(station, work + "/idle", 0, per_batch, chars);
  long long busy = run(station, work + "/busy", round_trips, per_batch, chars);
  if (std::getenv("REMOTE_COST_KEEP") == nullptr) std::system(("rm -rf " + work).c_str());
  else std::fprintf(stderr, "remote_cost: profiles kept in %s\n", work.c_str());
  std::free(station);
  if (idle < 0 || busy < 0) {
    std::fprintf(stderr, "remote_cost: a run failed (is valgrind installed?)\n");
    return 1;
  }
  double per = static_cast<double>(busy - idle) / round_trips;
  std::printf("remote_cost: %d round trips overheard in batches of %d: %.0f %s per round trip, "
              "%.1f per character\n",
              round_trips, per_batch, per, plain() ? "ns of CPU" : "instructions",
              static_cast<double>(busy - idle) / static_cast<double>(chars));
  return 0;
}
