// The least a pty link can cost per character it hands its program at the stop bit:
// a sleep to each stop bit and a one-byte write to a pty master whose slave a reader
// empties, with nothing else; and the sleep alone. CPU from /proc/thread-self/schedstat.
//
// Usage: pty_wake_floor [RATE [CHARACTERS]]   (8N1; default 115200 and 20000)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/clock.h"
#include "common/unique_fd.h"

using namespace rs485;

namespace {

constexpr Nanos BITS_PER_CHAR = 10;

Nanos thread_cpu() {
  std::ifstream stat("/proc/thread-self/schedstat");
  Nanos on_cpu = 0;
  stat >> on_cpu;
  return on_cpu;
}

// CPU per character of `count` stop bits `each` apart, writing a byte at each or not.
double cpu_per_char(int master, Nanos each, long count, bool write_each) {
  Nanos cpu = thread_cpu();
  Nanos due = monotonic_now();
  for (long i = 0; i < count; i++) {
    due += each;
    timespec at{static_cast<time_t>(due / SECOND), static_cast<long>(due % SECOND)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    if (write_each && ::write(master, "x", 1) != 1) return -1;
  }
  return static_cast<double>(thread_cpu() - cpu) / 1e3 / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  long rate = argc > 1 ? std::atol(argv[1]) : 115200;
  long count = argc > 2 ? std::atol(argv[2]) : 20000;
  if (rate <= 0 || count <= 0) return std::fprintf(stderr, "usage: pty_wake_floor [RATE [CHARACTERS]]\n"), 2;
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char path[128];
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), path, sizeof path) != 0) {
    return std::perror("pty"), 1;
  }
  termios t{};
  tcgetattr(master.get(), &t);
  cfmakeraw(&t);
  tcsetattr(master.get(), TCSANOW, &t);
  pid_t reader = fork();
  if (reader == 0) {
    int slave = ::open(path, O_RDONLY | O_NOCTTY);
    char buf[256];
    while (slave >= 0 && ::read(slave, buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  usleep(100'000);  // the reader has opened the slave
  Nanos each = SECOND * BITS_PER_CHAR / rate;
  double both = cpu_per_char(master.get(), each, count, true);
  double sleep_only = cpu_per_char(master.get(), each, count, false);
  std::printf("%ld bit/s, %ld characters %.1f us apart: %.1f us CPU per character (sleep and write), "
              "%.1f us for the sleep alone\n",
              rate, count, static_cast<double>(each) / 1e3, both, sleep_only);
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  return both < 0 ? 1 : 0;
}
