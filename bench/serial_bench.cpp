// Round trip of a command line and its echo, in microseconds: bare termios on a pty
// pair against the same pty through the gensio back end (serialdev), and a bare TCP
// client against the back end through ser2net (raw, chardelay off).
//
// Through the back end the line driver runs on the software 16550 at 115200 bit/s:
//   plumbing  - on a clock that lets every character finish at once: rings, event
//               loop and gensio only, the cost the back end adds;
//   as run    - on the Pacer, as rs485test runs it, with the UART's own character
//               times (4 after the first one out, 4 after the first one in).
// Also: how long the driver's 60001-read time-out lasts on the Pacer.
//
// Usage: serial_bench [ROUND_TRIPS]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "real/real_peers.h"
#include "uart/uart.h"

using namespace rs485;
using namespace rs485::test;

namespace {

constexpr int WARM_UP = 50;
constexpr std::int32_t RATE = 115200;
constexpr std::int32_t DRIVER_TIMEOUT = 60001;  // the station's poll limit
constexpr int UART_CHAR_TIMES = 8;
const std::string LINE = "&001";

// Every look at it is a millisecond later: each character is done before the next
// register access, so only the back end's own latency is left.
class FastClock final : public Clock {
 public:
  static constexpr Nanos STEP = 1'000'000;
  Nanos now() override { return t_ += STEP; }

 private:
  Nanos t_ = monotonic_now();
};

struct Stats {
  double median = 0, p90 = 0, best = 0;
};

Stats measure(int n, const std::function<bool()>& round_trip) {
  std::vector<double> us;
  for (int i = 0; i < WARM_UP + n; i++) {
    Nanos t0 = monotonic_now();
    if (!round_trip()) {
      std::fprintf(stderr, "serial_bench: a round trip failed\n");
      std::exit(1);
    }
    if (i >= WARM_UP) us.push_back(static_cast<double>(monotonic_now() - t0) / 1000.0);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10], us.front()};
}

void row(const char* what, const Stats& s) {
  std::printf("  %-32s median %7.1f  p90 %7.1f  best %7.1f\n", what, s.median, s.p90, s.best);
}

// Writes the line and reads up to its CR on a descriptor (a tty or a socket).
bool bare_round_trip(int fd) {
  std::string out = LINE + "\r";
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
  std::string in;
  while (in.find('\r') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool driver_round_trip(GensioStation& st) {
  st.send(LINE);
  std::int16_t status = 0;
  return st.receive(status) == LINE && status == COM_OK;
}

// `bare`: the bare exchange's median on the same path, which the figures added are beyond.
void through_back_end(const std::string& setting, int n, double bare) {
  {
    FastClock fast;
    GensioStation st(setting, &fast);
    if (!st.wait_open()) std::exit(1);
    st.open_com(RATE);
    Stats s = measure(n, [&] { return driver_round_trip(st); });
    row("back end, plumbing only", s);
    std::printf("    added per round trip %.1f (station to station: bench/bus_bench.py serial)\n",
                s.median - bare);
  }
  GensioStation st(setting);
  if (!st.wait_open()) std::exit(1);
  st.open_com(RATE);
  Stats s = measure(n, [&] { return driver_round_trip(st); });
  double uart_us = UART_CHAR_TIMES * static_cast<double>(Frame{1, 0x03}.char_time()) / 1000.0;
  row("back end as run (Pacer)", s);
  std::printf("    of which %.1f are the UART's own character times; the Pacer runs up to\n"
              "    %.1f ahead of real time (%.1f while sending), so single trips can be shorter\n",
              uart_us, static_cast<double>(Pacer::MAX_LEAD) / 1000.0, static_cast<double>(Pacer::TX_LEAD) / 1000.0);
}

int tcp_client(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto echo = [](const std::string& line) { return line; };

  std::printf("round trip of \"%s\" and its echo, %d times, microseconds\n", LINE.c_str(), n);
  std::printf("pty pair:\n");
  {
    Pty pty;
    Responder far(pty.master(), echo);
    int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    Stats bare = measure(n, [&] { return bare_round_trip(fd); });
    row("bare termios", bare);
    close(fd);
    through_back_end("serialdev," + pty.path(), n, bare.median);
  }

  auto ser2net = find_program("ser2net");
  if (ser2net) {
    std::printf("ser2net raw, chardelay off, to a pty pair:\n");
    Pty pty;
    Responder far(pty.master(), echo);
    Ser2net server(*ser2net, pty.path(), Ser2net::Mode::raw, free_tcp_port());
    if (!server.accepting()) return 1;
    int s = tcp_client(server.port());
    Stats bare = measure(n, [&] { return bare_round_trip(s); });
    row("bare TCP client (TCP_NODELAY)", bare);
    close(s);
    through_back_end("tcp,127.0.0.1," + std::to_string(server.port()), n, bare.median);
  } else {
    std::printf("ser2net is not installed: no figures through it\n");
  }

  {
    Pty silent;
    GensioStation st("serialdev," + silent.path());
    if (!st.wait_open()) return 1;
    st.open_com(RATE);
    Stats s = measure(20, [&] {
      std::int16_t status = 0;
      st.receive(status, DRIVER_TIMEOUT);
      return status == COM_TIMEOUT;
    });
    std::printf("driver time-out of %d reads on the Pacer, milliseconds: median %.1f  p90 %.1f\n",
                DRIVER_TIMEOUT, s.median / 1000.0, s.p90 / 1000.0);
  }
  return 0;
}
