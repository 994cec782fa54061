/*
 * Runs a child program on three pipes or on one pseudo-terminal and gathers what it prints, so
 * that a test can wait for text or for the exit within a time limit. The constructor forks and
 * keeps the parent's ends; pump moves arriving bytes into out_ and err_, and the waiting methods
 * call it in a loop until their condition or deadline is met. running reaps the child and stores
 * status_, after which its pid is no longer signalled. The free functions and TempDir stand apart
 * from this.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rs485::test {

std::string which(const char* tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path p = std::filesystem::path(dir) / tool;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The last ')' ends the name even if the name contains one; two characters further on, the state
  // field begins.
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name may hold blanks
  std::string skip;
  for (int i = 0; i < 11; i++) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both counts are in clock ticks: at 100 ticks a second, 250 ticks give 2.5 seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string start_up_report(int address, int com, int rate) {
  std::string head = "\nLOAD ADDR.DAT OK\naddress=" + std::to_string(address) + "          comport=" +
                     std::to_string(com) + "          baudrate=" + std::to_string(rate) + "       ";
  if (address == 0) return head + "\nThis is a Master_PC \n";
  return head + "\nThis is a Remote PC address=" + std::to_string(address) + "  \n";
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rs485-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so tmpl needs a writable buffer and holds the real name
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports file-system errors without throwing; an exception leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view text) const {
  std::filesystem::path p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Runs in the forked child and leaves by _exit, so exit handlers and buffered output copied from
// the test are not run or flushed a second time. The folder is changed first, so a relative
// argv[0] is resolved against cwd; execv does not search PATH. A name in both unset_env and env
// ends up set.
[[noreturn]] void exec_child(const ProcessOptions& o) {
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
  for (const auto& name : o.unset_env) unsetenv(name.c_str());
  for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

Process::Process(ProcessOptions o) {
  if (o.pty) {
    // The terminal carries all three standard streams, so in_ and err_fd_ stay -1 and everything
    // printed lands in out_.
    pid_ = forkpty(&pty_master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) exec_child(o);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    set_nonblocking(pty_master_);
    return;
  }
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1] in particular: while it held that end, it would never
    // see the end of its own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    exec_child(o);
  }
  // The parent gives up the child's ends; with out[1] or err[1] still open here, a read would
  // never report the end of the stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
  ::signal(SIGPIPE, SIG_IGN);  // a child that quit must not take the test with it
}

Process::~Process() {
  // A child already reaped is skipped, since the system may have given its pid to another process.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_, pty_master_}) {
    if (fd >= 0) close(fd);
  }
}

void Process::write(std::string_view bytes) {
  int fd = pty_master_ >= 0 ? pty_master_ : in_;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      // Only the pty master is non-blocking. When it is full, reading the child's output lets a
      // child stuck on printing get back to its input. Other errors drop the rest of the bytes.
      if (n < 0 && errno == EAGAIN) {
        pump(10);
        continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Process::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Process::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  int out_fd = pty_master_ >= 0 ? (pty_ended_ ? -1 : pty_master_) : out_fd_;
  if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  // With both streams ended this returns at once, without waiting out timeout_ms.
  if (n == 0 || poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  char buf[65536];
  for (int k = 0; k < n; k++) {
    if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = read(fds[k].fd, buf, sizeof buf);
    std::string& into = fds[k].fd == err_fd_ ? err_ : out_;
    // On Linux a pty master fails with EIO once the child's side is closed, so an error other than
    // EAGAIN counts as the end, like a read of 0.
    if (got > 0) {
      into.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EAGAIN) {
      // End of that stream: stop polling it.
      if (fds[k].fd == err_fd_) {
        close(err_fd_);
        err_fd_ = -1;
      } else if (fds[k].fd == out_fd_) {
        close(out_fd_);
        out_fd_ = -1;
      } else {
        pty_ended_ = true;  // the master stays open: its settings can still be read
      }
    }
  }
}

bool Process::wait_output(std::string_view needle, std::chrono::milliseconds limit, std::size_t from) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (out_.find(needle, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Tested after the search, so the last bytes before the end of the stream are still looked at.
    if (pty_master_ >= 0 ? pty_ended_ : out_fd_ < 0) return false;
    pump(20);
  }
  return true;
}

bool Process::wait_error(std::string_view needle, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (err_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || err_fd_ < 0) return false;
    pump(20);
  }
  return true;
}

void Process::drain(std::chrono::milliseconds period) {
  auto end = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < end) pump(10);
}

bool Process::running() {
  if (status_) return false;
  int st = 0;
  // waitpid hands out an exit status only once, so it is kept in status_ for later calls. Exit
  // code 3 stays 3; death by signal 9 gives 137.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Reading while waiting keeps a child from blocking on a full pipe and so never exiting.
    pump(10);
  }
  drain(0ms);
  // Output may still be queued after the exit. The 50 rounds of up to 10 ms bound the wait when a
  // grandchild holds the stream open.
  for (int k = 0; k < 50 && ((pty_master_ >= 0 ? !pty_ended_ : out_fd_ >= 0) || err_fd_ >= 0); k++) {
    pump(10);
  }
  return status_;
}

void Process::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

}  // namespace rs485::test
