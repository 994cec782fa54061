// Pseudo-terminal stations as processes, shared by the pty tests: a port opened as
// a program opens one, and a private bus with `rs485bus pty` links on it.
#ifndef RS485_TEST_E2E_PTY_FIXTURE_H
#define RS485_TEST_E2E_PTY_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "bus_link.h"

namespace rs485::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Debian's interpreter, the one its python3-serial and python3-pymodbus are for.
constexpr const char* PYTHON = "/usr/bin/python3";
inline const fs::path SCRIPTS = fs::path(__FILE__).parent_path().parent_path() / "pty";

// Where `name` is on PATH; empty if nowhere.
inline std::string find_program(const std::string& name) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

inline bool python_has(const std::string& module) {
  if (::access(PYTHON, X_OK) != 0) return false;
  Process p({{PYTHON, "-c", "import " + module}, fs::temp_directory_path(), {}, {}, false});
  return p.wait() == 0;
}

// A serial port opened as a program opens one: raw, at `speed`.
class Port {
 public:
  Port(const fs::path& path, speed_t speed) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  bool ok() const { return fd_ >= 0; }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Reads until `count` bytes came or `quiet` passed without any.
  std::string read(std::size_t count, std::chrono::milliseconds quiet = 2s) {
    std::string got;
    while (got.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

class pty_station : public bus_link {
 protected:
  // `rs485bus pty` with links in the test's folder, once it has made them all.
  std::unique_ptr<Process> links(const std::vector<std::string>& names, bool echo = false) {
    std::vector<std::string> args{"pty"};
    if (echo) args.push_back("--echo");
    args.push_back("e2e");
    for (const auto& n : names) args.push_back((dirs.path() / n).string());
    auto p = busctl(args);
    for (const auto& n : names) {
      std::string bare = n.substr(0, n.find(':'));
      EXPECT_TRUE(p->wait_output((dirs.path() / bare).string() + " -> /dev/pts/")) << p->err();
    }
    return p;
  }
  fs::path link(const std::string& name) const { return dirs.path() / name; }
  std::unique_ptr<Process> run(std::vector<std::string> argv) {
    return std::make_unique<Process>(ProcessOptions{std::move(argv), dirs.path(), env(), {}, false});
  }
  static void need(const std::string& program) {
    if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
  }
  static void need_python(const std::string& module, const std::string& package) {
    if (!python_has(module)) GTEST_SKIP() << package << " is not installed (scripts/setup installs it)";
  }
};

constexpr Clock::duration wire_time(std::size_t chars, int rate) {
  return std::chrono::microseconds(chars * 10 * 1'000'000 / static_cast<std::size_t>(rate));
}

// `n` printable characters in a repeating run, so that a loss shows where it is.
inline std::string counting(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; i++) text += static_cast<char>('0' + i % 75);
  return text;
}

}  // namespace rs485::test

#endif
