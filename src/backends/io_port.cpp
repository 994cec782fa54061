/*
 * Gives the calling thread direct access to COM port registers, then does each register access as
 * a single in or out instruction. Order matters in setup: the ports are requested while the
 * process still has its rights, then the rights are dropped and the thread keeps the ports. An
 * IoPort holds just a base address and relies on that setup having succeeded. Without <sys/io.h>,
 * setup fails and a port reads as an empty bus.
 */
#include "backends/io_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/uart_regs.h"

#if RS485_HAVE_SYS_IO_H
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/io.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace rs485 {

namespace {

// `com` must be 1 to 4: the index is not checked here, and 0 would wrap to a huge one.
std::uint16_t com_base(int com) { return COM_BASES[static_cast<std::size_t>(com - 1)]; }

std::string port_name(int com) {
  char text[48];
  std::snprintf(text, sizeof text, "COM%d (io, ports 0x%X-0x%X)", com, com_base(com),
                com_base(com) + UART_REG_COUNT - 1);
  return text;
}

}  // namespace

#if RS485_HAVE_SYS_IO_H

namespace {

constexpr int CAP_SYS_RAWIO_BIT = 17;
constexpr const char* LOCKDOWN_FILE = "/sys/kernel/security/lockdown";

// CapEff is a hexadecimal mask of the effective capabilities: 0000000000020000 has bit 17 set and
// gives true. If the file cannot be read, the answer is false.
bool has_rawio_capability() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> CAP_SYS_RAWIO_BIT & 1) != 0;
  }
  return false;
}

// The active mode shows in brackets, as in "none [integrity] confidentiality".
std::string lockdown_mode() {
  std::ifstream f(LOCKDOWN_FILE);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto open = all.find('[');
  auto close = all.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::string mode = all.substr(open + 1, close - open - 1);
  // "none" becomes empty, the same as an unreadable file, so the caller has one test for "no
  // lockdown known".
  return mode == "none" ? std::string() : mode;
}

// Lockdown is tested before the user's rights because it stops root as well; advising sudo there
// would not help. The rights are read live, so this must run before they are dropped.
std::string refusal(int err) {
  if (err == ENOSYS) return "this kernel has no ioperm (built without x86 I/O port access)";
  if (err != EPERM) return std::string("the kernel refuses it: ") + std::strerror(err);
  if (std::string mode = lockdown_mode(); !mode.empty()) {
    return "the kernel forbids direct port access in lockdown mode (" + mode + ")";
  }
  if (geteuid() != 0 && !has_rawio_capability()) {
    return "direct port access needs root or CAP_SYS_RAWIO: run it with sudo, or "
           "sudo setcap cap_sys_rawio+ep on the program";
  }
  return "the kernel refuses it although the process may have CAP_SYS_RAWIO "
         "(a container without it, or a kernel that forbids ioperm)";
}

bool parse_id(const char* text, unsigned& id) {
  if (text == nullptr || *text == 0) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (*end != 0) return false;
  id = static_cast<unsigned>(v);
  return true;
}

// Version 3 of the call takes two 32-bit halves per set, hence two elements. All zero empties the
// effective, permitted and inheritable sets; pid 0 means the calling thread.
bool clear_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return syscall(SYS_capset, &header, data) == 0;
}

// To the invoking user: sudo's SUDO_UID/SUDO_GID, else the real ids.
Result<Done> drop_privileges() {
  unsigned uid = getuid();
  unsigned gid = getgid();
  unsigned sudo_uid = 0;
  unsigned sudo_gid = 0;
  // Under sudo the real uid is 0 as well, so the user comes from the environment. Both ids must
  // parse, or neither is used. A set-uid program has a non-zero real uid and skips this.
  if (uid == 0 && parse_id(std::getenv("SUDO_UID"), sudo_uid) &&
      parse_id(std::getenv("SUDO_GID"), sudo_gid)) {
    uid = sudo_uid;
    gid = sudo_gid;
  }
  if (uid == 0) return Done{};  // a root login: nobody to go back to
  // Changing groups needs root, so a program that runs on a file capability alone skips this. A
  // uid without a passwd entry keeps just its gid as a group.
  if (geteuid() == 0) {
    const passwd* pw = getpwuid(uid);
    int groups = pw != nullptr ? initgroups(pw->pw_name, gid) : setgroups(1, &gid);
    if (groups != 0) {
      return fail("cannot set the groups of user " + std::to_string(uid) + ": " + std::strerror(errno));
    }
  }
  // The group goes first: once the uid is given up, the right to change the gid is gone. Setting
  // real, effective and saved ids together leaves no saved root id to return to.
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    return fail(std::string("cannot give up root: ") + std::strerror(errno));
  }
  // A capability given to the program file outlives the uid change.
  if (!clear_capabilities()) {
    return fail(std::string("cannot give up CAP_SYS_RAWIO: ") + std::strerror(errno));
  }
  // Tried after the capabilities are cleared, since CAP_SETUID would let this call succeed for an
  // ordinary user.
  if (setuid(0) == 0) return fail("root came back after giving it up; refusing to go on");
  return Done{};
}

}  // namespace

bool io_supported() { return true; }

Result<Done> io_setup(std::span<const int> coms) {
  for (int com : coms) {
    if (com < 1 || com > COM_PORT_COUNT) {
      return fail("COM" + std::to_string(com) + ": io ports are COM1 to COM4");
    }
    if (ioperm(com_base(com), UART_REG_COUNT, 1) != 0) return fail(port_name(com) + ": " + refusal(errno));
  }
  // Reached with an empty `coms` too, so privileges are dropped even when no port was asked for.
  if (auto dropped = drop_privileges(); !dropped) return fail("io ports: " + dropped.error());
  return Done{};
}

// An access to a port the thread was not granted faults and ends the process with SIGSEGV, so
// `offset` must stay within the eight registers.
std::uint8_t IoPort::in8(std::uint8_t offset) { return inb(static_cast<std::uint16_t>(base_ + offset)); }

void IoPort::out8(std::uint8_t offset, std::uint8_t value) {
  // outb takes the value first and the port second, the reverse of many DOS compilers' calls.
  outb(value, static_cast<std::uint16_t>(base_ + offset));
}

#else  // no <sys/io.h>

bool io_supported() { return false; }

Result<Done> io_setup(std::span<const int> coms) {
  int com = coms.empty() ? 1 : coms.front();
  return fail(port_name(com) + ": direct port I/O needs <sys/io.h> (Linux on x86); this build has none");
}

// Never granted: reads float as on an empty bus.
std::uint8_t IoPort::in8(std::uint8_t) { return ISA_FLOATING; }
void IoPort::out8(std::uint8_t, std::uint8_t) {}

#endif

IoPort::IoPort(int com) : base_(com_base(com)) {}

std::unique_ptr<IoPort> make_io_port(int com) { return std::make_unique<IoPort>(com); }

}  // namespace rs485
