#include "wire/hub_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/concat.h"

namespace rs485::bus {

namespace {

constexpr const char* PROGRAM = "rs485bus";
constexpr const char* BUILD_TREE_FOLDER = "tools";  // rs485test in build/src, rs485bus in build/src/tools

bool runnable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> on_path() {
  std::vector<std::filesystem::path> found;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // The hub runs from /: a relative entry would name another folder there.
    if (entry.starts_with('/')) found.push_back(std::filesystem::path(entry) / PROGRAM);
  }
  return found;
}

// Tells the client why the hub did not come up, and goes.
[[noreturn]] void give_up(int status, int err) {
  // Nobody else to tell: the client reads why from the pipe.
  [[maybe_unused]] ssize_t told = ::write(status, &err, sizeof err);
  _exit(127);
}

// In the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_hub(int listener, int status, const char* program, const char* name) {
  constexpr int STATUS_FD = HUB_LISTENER_FD + 1;
  constexpr int OUT_OF_THE_WAY = 10;
  // What the hub inherits from the client: only its socket, and no handlers.
  int keep = fcntl(listener, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
  int report = fcntl(status, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
  int null = ::open("/dev/null", O_RDWR);
  bool placed = keep >= 0 && report >= 0 && null >= 0;
  for (int std_fd = 0; placed && std_fd <= 2; std_fd++) placed = dup2(null, std_fd) == std_fd;
  placed = placed && dup2(keep, HUB_LISTENER_FD) == HUB_LISTENER_FD &&
           dup3(report, STATUS_FD, O_CLOEXEC) == STATUS_FD;
  if (!placed) give_up(report >= 0 ? report : status, errno);
  close_range(STATUS_FD + 1, ~0U, 0);  // fails only on kernels before 5.9: the hub then keeps a few spare descriptors
  for (int sig = 1; sig < NSIG; sig++) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);  // fails only for a bad `how`
  if (chdir("/") == 0) {
    std::array<const char*, 4> argv{HUB_ARGV0, HUB_COMMAND, name, nullptr};
    execv(program, const_cast<char* const*>(argv.data()));
  }
  give_up(STATUS_FD, errno);
}

}  // namespace

Result<std::filesystem::path> find_hub_program() {
  if (const char* named = std::getenv(HUB_PROGRAM_ENV); named != nullptr && *named != '\0') {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(named, ec);
    if (ec || !runnable(p)) return fail(concat({HUB_PROGRAM_ENV, "=", named, " is no program to run"}));
    return p;
  }
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(self.parent_path() / PROGRAM);
    candidates.push_back(self.parent_path() / BUILD_TREE_FOLDER / PROGRAM);
  }
  for (auto& p : on_path()) candidates.push_back(std::move(p));
  for (const auto& p : candidates) {
    if (runnable(p)) return p;
  }
  std::string beside = ec ? std::string("beside this program")
                          : concat({"in ", self.parent_path().native(), " or its ", BUILD_TREE_FOLDER, "/"});
  return fail(concat({"cannot find ", PROGRAM, ", which runs the bus's hub, ", beside, " or on PATH (",
                      HUB_PROGRAM_ENV, " may name it)"}));
}

Result<Done> start_hub(UniqueFd listener, std::string_view name) {
  auto program = find_hub_program();
  if (!program) return fail(program.error());
  std::string bus(name);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(concat({"cannot start the hub: ", std::strerror(errno)}));
  UniqueFd from_hub(pipe_fds[0]), to_client(pipe_fds[1]);
  pid_t child = fork();
  if (child < 0) return fail(concat({"cannot fork the hub: ", std::strerror(errno)}));
  if (child == 0) {
    setsid();  // fails only for a group leader, which a child just forked is not
    pid_t grandchild = fork();
    if (grandchild < 0) give_up(to_client.get(), errno);
    if (grandchild > 0) _exit(0);  // the grandchild is nobody's child: init reaps it
    become_hub(listener.get(), to_client.get(), program->c_str(), bus.c_str());
  }
  to_client.reset();
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on exec; the hub said why if it got no further.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(from_hub.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    return fail(concat({"cannot run ", program->native(), ": ", std::strerror(err)}));
  }
  return Done{};
}

}  // namespace rs485::bus
