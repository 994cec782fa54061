// A QEMU guest for the io back end: Debian's kernel and an initramfs of our own
// /init, rs485test with its shared libraries, and one station folder. The guest's
// COM1 is its console, on QEMU's standard input and output; COM2 is what the test
// gives it, driven by the station with in/out on QEMU's 16550.
#ifndef RS485_TEST_QEMU_GUEST_H
#define RS485_TEST_QEMU_GUEST_H

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace rs485::test {

// A cpio "newc" archive, the format the kernel unpacks into its first root.
class Cpio {
 public:
  void dir(const std::string& path);
  void file(const std::string& path, std::string_view data, unsigned mode = 0644);
  void char_device(const std::string& path, unsigned major, unsigned minor);
  std::string finish();  // the archive, with its trailer

 private:
  void parents(const std::string& path);
  void entry(const std::string& path, unsigned mode, std::string_view data, unsigned major = 0,
             unsigned minor = 0);
  std::string out_;
  std::set<std::string> dirs_;
  unsigned inode_ = 1;
};

struct GuestStation {
  std::string addr_dat;
  std::optional<std::string> input;  // a master's IN.TXT; without it, input is COM1
};

// Why the guest cannot run here, or "" when it can.
std::string guest_unavailable();

class Guest {
 public:
  // `com2` is QEMU's options for the guest's COM2, e.g. {"-serial", "null"}.
  Guest(const GuestStation& station, const std::vector<std::string>& com2);
  ~Guest();  // stops QEMU if it still runs
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  Process& qemu() { return *qemu_; }
  const std::string& console() const { return qemu_->out(); }
  // Waits for the guest to power off: its exit status, or nullopt at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // What /init showed between the markers of `name` (output, stderr, trace).
  std::optional<std::string> block(const std::string& name) const;
  std::optional<std::string> status() const;  // the station's exit status, as /init said

 private:
  TempDir dir_;
  std::unique_ptr<Process> qemu_;
};

}  // namespace rs485::test

#endif
