// Child processes for tests: a program in a folder of its own, with its standard
// input and output on pipes or on a pseudo-terminal, every wait bounded.
#ifndef RS485_TEST_PROCESS_H
#define RS485_TEST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rs485::test {

using namespace std::chrono_literals;

// Polls `done` every 2 ms until it holds; false if it still does not after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// What a station prints from start-up to its role line, for ADDR.DAT "address com rate".
std::string start_up_report(int address, int com, int rate);

// The program's path, found on PATH; empty when it is not installed.
std::string which(const char* tool);

// CPU time (user and system) a process has used so far, in seconds.
double cpu_seconds(pid_t pid);

// A fresh temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
  std::vector<std::string> unset_env;
  bool pty = false;                          // stdin, stdout and stderr on one terminal
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();  // kills and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write(std::string_view bytes);
  void close_input();
  // Reads output until it contains `needle` (searched from `from`) or the time is up.
  bool wait_output(std::string_view needle, std::chrono::milliseconds limit = 20s,
                   std::size_t from = 0);
  // The same for standard error (a pty has none of its own).
  bool wait_error(std::string_view needle, std::chrono::milliseconds limit = 20s);
  // Reads whatever output arrives within `period`.
  void drain(std::chrono::milliseconds period);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The exit status, or 128 + signal number; nullopt if still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s);
  bool running();
  void signal(int sig);
  pid_t pid() const { return pid_; }
  int terminal() const { return pty_master_; }  // the pty master, or -1

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1, pty_master_ = -1;
  bool pty_ended_ = false;
  std::string out_, err_;
  std::optional<int> status_;
};

}  // namespace rs485::test

#endif
