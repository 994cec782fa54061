// Console and station file on a POSIX host.
//
// Words are read with the terminal as the user left it (echoed and editable);
// the key test and key read switch it to non-canonical mode without echo, so a key
// counts without Enter. What a line or a script brings is read in one read and
// handed out a byte at a time; a terminal in key mode is read a byte at a time, so
// a word typed after a key keeps the terminal's own editing, and the key test sees
// what is in hand as well as what waits in the pipe. A terminating signal acts as a key and as the end of input, so each
// loop leaves by its own way out and the terminal is restored on the way.
// Output is held until the station waits (for the line, for input or a key), or
// for OUTPUT_HOLD at most: a remote on a busy bus prints a batch of lines in one
// write instead of three writes a line.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/console.h"
#include "common/clock.h"
#include "host/pacer.h"
#include "platform/word_reader.h"
#include "platform/platform.h"

namespace rs485::console {
namespace {

enum class Mode { line, key };

struct Terminal {
  bool is_tty = false;
  termios saved{};
  Mode mode = Mode::line;
};

Terminal term;
volatile sig_atomic_t got_signal = 0;
int lookahead = -1;    // a byte read by a key test, not yet taken
// What one read brought beyond the byte asked for: a line, or a script's input.
std::array<unsigned char, 256> typed;
std::size_t typed_at = 0;
std::size_t typed_len = 0;
bool input_ended = false;
Pacer* pacer = nullptr;

constexpr Nanos OUTPUT_HOLD = 10 * MILLISECOND;
// A station busy on the line tests for a key at every pass: looking at most once a
// millisecond spares it a system call a line, and no typist can tell.
constexpr Nanos KEY_CHECK = MILLISECOND;
Nanos next_key_check = 0;
std::array<char, 4096> held;
std::size_t held_len = 0;
Nanos held_since = 0;

// What the station sent reaches the line, and what it printed the screen, before a
// console call blocks; virtual time must not lag behind the time the call took.
struct ResyncAfter {
  ResyncAfter() {
    flush_output();
    if (pacer != nullptr) pacer->flush();
  }
  ~ResyncAfter() {
    if (pacer != nullptr) pacer->resync();
  }
};

constexpr int TERMINATING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int FATAL[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A crash still gives the terminal back before the default action (a core) runs.
void on_fatal(int sig) {
  if (held_len > 0 && write(STDOUT_FILENO, held.data(), held_len) < 0) {
  }
  if (term.is_tty) tcsetattr(STDIN_FILENO, TCSANOW, &term.saved);
  raise(sig);  // SA_RESETHAND restored the default
}

void on_signal(int sig) {
  if (got_signal != 0) {
    // A second signal: the program is not leaving on its own, so leave now.
    if (term.is_tty) tcsetattr(STDIN_FILENO, TCSANOW, &term.saved);
    _exit(128 + sig);
  }
  got_signal = sig;
}

termios mode_settings(Mode mode) {
  termios t = term.saved;
  if (mode == Mode::key) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  return t;
}

// Ctrl-Z: the shell gets its terminal back while we are stopped, and ours comes
// back with SIGCONT.
void on_stop(int) {
  int saved_errno = errno;
  if (term.is_tty) tcsetattr(STDIN_FILENO, TCSANOW, &term.saved);
  signal(SIGTSTP, SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // blocked while its own handler runs
  raise(SIGTSTP);
  // Continued.
  signal(SIGTSTP, on_stop);
  if (term.is_tty && term.mode == Mode::key) {
    termios t = mode_settings(Mode::key);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  errno = saved_errno;
}

void set_mode(Mode mode) {
  if (!term.is_tty || term.mode == mode) return;
  termios t = mode_settings(mode);
  // TCSANOW: switching must not discard what the user typed ahead.
  tcsetattr(STDIN_FILENO, TCSANOW, &t);
  term.mode = mode;
}

bool input_in_hand() { return lookahead >= 0 || typed_at < typed_len; }

// One byte of input, waiting for it. -1 at end of input or on a signal.
// A terminal in key mode is read a byte at a time: what the user types after a key
// may be a word, read in line mode with the terminal's own editing.
int read_byte() {
  if (lookahead >= 0) {
    int c = lookahead;
    lookahead = -1;
    return c;
  }
  if (typed_at < typed_len) return typed[typed_at++];
  const std::size_t want = term.is_tty && term.mode == Mode::key ? 1 : typed.size();
  while (!input_ended && got_signal == 0) {
    ssize_t n = read(STDIN_FILENO, typed.data(), want);
    if (n > 0) {
      typed_at = 1;
      typed_len = static_cast<std::size_t>(n);
      return typed[0];
    }
    if (n < 0 && errno == EINTR) continue;
    input_ended = true;  // end of file, or an input that cannot be read
  }
  return -1;
}

// After a signal: whether standard output takes more within a short grace period.
bool output_ready_soon() {
  constexpr int GRACE_MS = 200;
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return poll(&p, 1, GRACE_MS) > 0 && (p.revents & POLLOUT) != 0;
}

[[noreturn]] void output_failed() {
  restore();
  std::_Exit(74);
}

}  // namespace

void claim_standard_fds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Read-only: a closed output stays one that cannot be written.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void start() {
  term.is_tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &term.saved) == 0;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read must return to see the signal
  for (int sig : TERMINATING) sigaction(sig, &sa, nullptr);
  struct sigaction fatal{};
  fatal.sa_handler = on_fatal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (int sig : FATAL) sigaction(sig, &fatal, nullptr);
  if (term.is_tty) {
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &stop, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);  // a closed output is an error result, not a silent death
}

void restore() {
  if (term.is_tty && term.mode != Mode::line) {
    tcsetattr(STDIN_FILENO, TCSANOW, &term.saved);
    term.mode = Mode::line;
  }
}

void set_pacer(Pacer* p) { pacer = p; }

int signal_received() { return got_signal; }

int input_fd() { return input_ended || input_in_hand() ? -1 : STDIN_FILENO; }

}  // namespace rs485::console

using namespace rs485::console;

namespace {

void write_out(const char* text, std::size_t length) {
  while (length > 0) {
    // Once a terminating signal came, an output nobody reads must not keep the
    // program from ending: what it cannot take soon is dropped.
    if (got_signal != 0 && !output_ready_soon()) return;
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Someone left our output non-blocking: wait until it takes more.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) output_failed();
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void rs485::console::flush_output() {
  std::size_t n = held_len;
  held_len = 0;  // a failing write ends the program; it must not write this again
  write_out(held.data(), n);
}

void con_write(const char* text, uint16_t length) {
  if (held_len + length > held.size()) flush_output();
  if (length > held.size()) return write_out(text, length);
  if (held_len == 0) held_since = rs485::monotonic_now();
  std::copy_n(text, length, held.data() + held_len);
  held_len += length;
}

int16_t con_read_word(char* buf, int16_t size) {
  ResyncAfter resync;
  set_mode(Mode::line);
  return rs485::read_word(read_byte, lookahead, buf, size);
}

int16_t con_key_waiting() {
  if (got_signal != 0 || input_in_hand()) return 1;
  set_mode(Mode::key);
  if (pacer != nullptr && pacer->idle(input_fd())) next_key_check = 0;  // it may have woken for a key
  // A station that never waits (a real UART, polled) still shows what it printed.
  const rs485::Nanos now = rs485::monotonic_now();
  if (held_len > 0 && now - held_since >= OUTPUT_HOLD) flush_output();
  if (got_signal != 0 || input_in_hand()) return 1;
  if (input_ended || now < next_key_check) return 0;
  next_key_check = now + KEY_CHECK;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  int c = read_byte();  // readable: a byte, or the end of input
  if (c < 0) return got_signal != 0 ? 1 : 0;
  lookahead = c;
  return 1;
}

int16_t con_read_key() {
  ResyncAfter resync;
  set_mode(Mode::key);
  int c = read_byte();
  return static_cast<int16_t>(c);
}

namespace {
std::FILE* station_file = nullptr;
char station_error[128];
}  // namespace

int16_t stf_open(const char* name) {
  // Non-blocking, so that a FIFO of that name cannot hang the start; only a regular
  // file is a station file (reading a directory fails only later, and quietly).
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const char* why = nullptr;
  struct stat st{};
  if (fd < 0) {
    why = std::strerror(errno);
  } else if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = std::strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else {
    station_file = fdopen(fd, "r");
    if (station_file != nullptr) return 0;
    why = std::strerror(errno);
  }
  if (fd >= 0) close(fd);
  std::snprintf(station_error, sizeof station_error, "%s", why);
  return 1;
}

int16_t stf_getc() {
  int c = station_file != nullptr ? std::fgetc(station_file) : EOF;
  return static_cast<int16_t>(c == EOF ? -1 : c);
}

void stf_ungetc(int16_t c) {
  if (station_file != nullptr && c >= 0) std::ungetc(c, station_file);
}

void stf_close() {
  if (station_file != nullptr) std::fclose(station_file);
  station_file = nullptr;
}

const char* stf_why() { return station_error; }
