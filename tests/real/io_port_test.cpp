// Direct port I/O: what the user is told when it is not allowed, and that root is
// given up once the ports are granted. Children do the asking, so the test process
// keeps its own rights.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "backends/io_port.h"

namespace rs485 {
namespace {

constexpr unsigned NOBODY = 65534;

struct ChildResult {
  bool setup_ok = false;
  std::string text;  // io_setup's error, or the ids it left
};

// Runs `body` in a child; what it writes to the pipe comes back.
template <typename Body>
ChildResult in_child(Body body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ChildResult r = body();
    std::string out = (r.setup_ok ? "1" : "0") + r.text;
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  std::array<char, 512> buf{};
  ssize_t n = 0;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got.empty()) return {false, "<child died>"};
  return {got[0] == '1', got.substr(1)};
}

TEST(io_port, tells_a_user_without_rights_what_is_missing) {
  ChildResult r = in_child([] {
    if (geteuid() == 0 && (setresgid(NOBODY, NOBODY, NOBODY) != 0 || setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
      return ChildResult{false, "<cannot become nobody>"};
    }
    const int coms[] = {2};
    auto granted = io_setup(coms);
    return ChildResult{granted.ok(), granted.error()};
  });
  EXPECT_FALSE(r.setup_ok);
  const std::string port = "COM2 (io, ports 0x2F8-0x2FF): ";
  if (!io_supported()) {
    EXPECT_EQ(r.text, port + "direct port I/O needs <sys/io.h> (Linux on x86); this build has none");
    return;
  }
  // Some kernels (many VMs) are built without ioperm: then that is the cause to tell.
  errno = 0;
  bool kernel_has_ioperm = syscall(SYS_ioperm, 0x2F8UL, 8UL, 0) == 0 || errno != ENOSYS;
  if (!kernel_has_ioperm) {
    EXPECT_EQ(r.text, port + "this kernel has no ioperm (built without x86 I/O port access)");
    return;
  }
  EXPECT_EQ(r.text, port + "direct port access needs root or CAP_SYS_RAWIO: run it with sudo, or "
                           "sudo setcap cap_sys_rawio+ep on the program");
}

TEST(io_port, gives_up_root_once_the_ports_are_granted) {
  if (!io_supported() || geteuid() != 0) GTEST_SKIP() << "needs root and <sys/io.h>";
  ChildResult r = in_child([] {
    setenv("SUDO_UID", "65534", 1);
    setenv("SUDO_GID", "65534", 1);
    const int coms[] = {4};
    if (auto granted = io_setup(coms); !granted) return ChildResult{false, granted.error()};
    uid_t ruid, euid, suid;
    getresuid(&ruid, &euid, &suid);
    bool back = setuid(0) == 0;
    return ChildResult{true, std::to_string(ruid) + " " + std::to_string(euid) + " " +
                                 std::to_string(suid) + (back ? " root again" : "")};
  });
  if (!r.setup_ok) GTEST_SKIP() << "this machine refuses port access: " << r.text;
  EXPECT_EQ(r.text, "65534 65534 65534");
}

}  // namespace
}  // namespace rs485
