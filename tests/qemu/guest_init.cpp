// /init of the QEMU guest (linked static): runs one station in /station with COM2 on
// the guest's own UART by port I/O, then shows its output, its standard error and its
// register trace on the console (COM1) between markers, and powers the guest off.
//
// A station with /station/IN.TXT reads its input from there; otherwise its input is
// the console, so a key sent to COM1 ends a remote.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// A station that never ends is stopped, so that the guest always reports.
constexpr unsigned LIMIT_SECONDS = 90;

void say(const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(1, text, size);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) {
      text += n;
      size -= static_cast<std::size_t>(n);
    }
  }
}

void say(const char* text) { say(text, std::strlen(text)); }

// The file between "\n==== BEGIN name ====\n" and "\n==== END name ====\n".
void show(const char* name, const char* path) {
  char line[96];
  std::snprintf(line, sizeof line, "\n==== BEGIN %s ====\n", name);
  say(line);
  int fd = open(path, O_RDONLY);
  char buf[4096];
  ssize_t n = 0;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) say(buf, static_cast<std::size_t>(n));
  if (fd >= 0) close(fd);
  std::snprintf(line, sizeof line, "\n==== END %s ====\n", name);
  say(line);
}

volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

[[noreturn]] void exec_station() {
  if (chdir("/station") != 0) _exit(127);
  if (int in = open("IN.TXT", O_RDONLY); in >= 0) dup2(in, 0);
  int out = open("/out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open("/err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) _exit(127);
  dup2(out, 1);
  dup2(err, 2);
  char program[] = "/bin/rs485test";
  char* argv[] = {program, nullptr};
  char path[] = "PATH=/bin";
  char com2[] = "RS485_COM2=io";
  char trace[] = "RS485_TRACE=/trace.txt";
  char* envp[] = {path, com2, trace, nullptr};
  execve(program, argv, envp);
  _exit(127);
}

// The station's wait status, stopping it with SIGTERM at the limit (SIGKILL 5 s later).
int run_station() {
  pid_t pid = fork();
  if (pid == 0) exec_station();
  if (pid < 0) return -1;
  say("rs485-guest: station started\n");
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: waitpid returns at the alarm
  sigaction(SIGALRM, &sa, nullptr);
  alarm(LIMIT_SECONDS);
  int status = 0;
  int signalled = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
    if (alarms > signalled) {
      signalled = alarms;
      say(signalled == 1 ? "rs485-guest: time limit, SIGTERM\n" : "rs485-guest: SIGKILL\n");
      kill(pid, signalled == 1 ? SIGTERM : SIGKILL);
      alarm(5);
    }
  }
  alarm(0);
  return status;
}

}  // namespace

int main() {
  mount("proc", "/proc", "proc", 0, nullptr);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  // Bytes as written: no CR added before LF on the way out.
  termios t{};
  if (tcgetattr(1, &t) == 0) {
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(1, TCSANOW, &t);
  }
  int status = run_station();
  show("output", "/out.txt");
  show("stderr", "/err.txt");
  show("trace", "/trace.txt");
  char line[64];
  if (status < 0) {
    std::snprintf(line, sizeof line, "==== STATUS none ====\n");
  } else if (WIFEXITED(status)) {
    std::snprintf(line, sizeof line, "==== STATUS %d ====\n", WEXITSTATUS(status));
  } else {
    std::snprintf(line, sizeof line, "==== STATUS signal %d ====\n", WTERMSIG(status));
  }
  say(line);
  tcdrain(1);
  sync();
  reboot(RB_POWER_OFF);
  reboot(RB_AUTOBOOT);  // QEMU's -no-reboot turns this into an exit too
  return 0;
}
