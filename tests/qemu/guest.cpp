/*
 * Boots a QEMU guest around one station and reads back what it reported. The root archive is built
 * in memory by Cpio, from /init, rs485test, its libraries and the station's files, and is written
 * to a temporary folder that QEMU starts from. The guest's console arrives as QEMU's standard
 * output, and block() and status() cut their answers out of that text by the markers /init prints.
 * A test asks guest_unavailable() first, because the Guest constructor uses the programs and the
 * kernel without checking that they were found.
 */
#include "qemu/guest.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rs485::test {

namespace fs = std::filesystem;

namespace {

// File type bits of a cpio mode, or-ed with the permissions. Neither S_REG nor S_CHR contains the
// S_DIR bit, so entry() can tell a folder by that bit alone.
constexpr unsigned S_DIR = 0040000, S_REG = 0100000, S_CHR = 0020000;

// The kernel's own serial driver takes COM1 only (its console); COM2 is the station's.
constexpr const char* KERNEL_ARGS = "console=ttyS0 8250.nr_uarts=1 pnpacpi=off panic=-1 quiet";
constexpr const char* QEMU_LIMIT_SECONDS = "110";  // beyond /init's own 90 s limit

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The first executable match in PATH order. Empty PATH elements are skipped, so the current folder
// is not searched through them.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    fs::path p = fs::path(d) / name;
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// The decompressed kernel where the fixture made one: it boots seconds sooner.
std::optional<fs::path> kernel() {
  // A vmlinuz is only remembered while the search goes on, since a vmlinux may still follow. A
  // missing boot folder sets ec and gives an empty loop, hence nullopt rather than an exception.
  std::optional<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(QEMU_KERNEL_DIR) / "boot", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("vmlinux-", 0) == 0) return e.path();
    if (name.rfind("vmlinuz-", 0) == 0) found = e.path();
  }
  return found;
}

// The shared libraries and the loader rs485test needs, as ldd finds them.
std::vector<fs::path> libraries() {
  Process ldd({{"/usr/bin/ldd", RS485TEST_PATH}, {}, {}, {}, false});
  if (ldd.wait(60s) != 0) throw std::runtime_error("ldd failed: " + ldd.err());
  std::vector<fs::path> found;
  std::istringstream lines(ldd.out());
  std::string line;
  while (std::getline(lines, line)) {
    // "libc.so.6 => /lib/libc.so.6 (0x...)" gives the path after the arrow; the loader's line has
    // no arrow and starts with its path. Both end at the next space.
    std::size_t arrow = line.find("=> ");
    std::size_t begin = arrow != std::string::npos ? arrow + 3 : line.find_first_not_of(" \t");
    if (begin == std::string::npos || line[begin] != '/') continue;  // the vDSO
    found.emplace_back(line.substr(begin, line.find(' ', begin) - begin));
  }
  return found;
}

std::string image(const GuestStation& station) {
  // Static, so ldd runs once for all the guests of a test process.
  static const std::vector<fs::path> libs = libraries();
  Cpio cpio;
  for (const char* d : {"/proc", "/dev", "/bin", "/station"}) cpio.dir(d);
  cpio.char_device("/dev/console", 5, 1);  // the kernel opens it for /init
  cpio.file("/init", read_file(GUEST_INIT_PATH), 0755);
  cpio.file("/bin/rs485test", read_file(RS485TEST_PATH), 0755);
  for (const auto& lib : libs) cpio.file(lib.string(), read_file(lib), 0755);
  cpio.file("/station/ADDR.DAT", station.addr_dat);
  if (station.input) cpio.file("/station/IN.TXT", *station.input);
  return cpio.finish();
}

}  // namespace

// dir() and parents() call each other up to the root, so a folder precedes what it holds: the
// kernel unpacks in order and does not create missing parents. The set keeps a folder from being
// entered twice.
void Cpio::dir(const std::string& path) {
  parents(path);
  if (dirs_.insert(path).second) entry(path, S_DIR | 0755, {});
}

void Cpio::file(const std::string& path, std::string_view data, unsigned mode) {
  parents(path);
  entry(path, S_REG | mode, data);
}

void Cpio::char_device(const std::string& path, unsigned major, unsigned minor) {
  parents(path);
  entry(path, S_CHR | 0600, {}, major, minor);
}

// Moves the archive out, so this is the last call on a Cpio.
std::string Cpio::finish() {
  entry("TRAILER!!!", 0, {});
  return std::move(out_);
}

void Cpio::parents(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) dir(path.substr(0, slash));
}

void Cpio::entry(const std::string& path, unsigned mode, std::string_view data, unsigned major,
                 unsigned minor) {
  // Names are stored without the leading slash; header and name, then the data,
  // are each padded to four bytes.
  std::string name = path[0] == '/' ? path.substr(1) : path;
  // Six magic characters and 13 fields of eight hex digits make 110; the extra byte is snprintf's
  // NUL, which is not stored.
  char header[111];
  std::snprintf(header, sizeof header,
                "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", inode_++, mode, 0u,
                0u, (mode & S_DIR) != 0 ? 2u : 1u, 0u, data.size(), 0u, 0u, major, minor,
                name.size() + 1, 0u);
  out_.append(header, 110);
  out_ += name;
  out_.push_back('\0');
  // For "init" the size is 110 + 4 + 1 = 115 past an aligned start, so one NUL is added. The outer
  // % 4 turns a padding of 4 into 0.
  out_.append((4 - out_.size() % 4) % 4, '\0');
  out_ += data;
  out_.append((4 - out_.size() % 4) % 4, '\0');
}

std::string guest_unavailable() {
  if (const char* v = std::getenv("RS485_QEMU_TESTS"); v != nullptr && std::string(v) == "0") {
    return "disabled by RS485_QEMU_TESTS=0";
  }
  if (!find_program("qemu-system-x86_64")) return "qemu-system-x86_64 is not installed";
  if (!find_program("timeout")) return "timeout (coreutils) is not installed";
  if (!kernel()) {
    std::ifstream why(fs::path(QEMU_KERNEL_DIR) / "unavailable.txt");
    std::string reason;
    std::getline(why, reason);
    return "no guest kernel in " QEMU_KERNEL_DIR ": " +
           (reason.empty() ? std::string("run tests/qemu/fetch_kernel.sh (the ctest fixture)")
                           : reason);
  }
  return "";
}

// QEMU numbers serial ports in the order of their options: stdio comes first and is COM1, so
// `com2` has to be appended after it.
Guest::Guest(const GuestStation& station, const std::vector<std::string>& com2) {
  fs::path initrd = dir_.write("initrd.cpio", image(station));
  // Always under timeout: a QEMU the test loses track of still goes away.
  // clang-format off
  std::vector<std::string> argv = {
      find_program("timeout")->string(), "-k", "5", QEMU_LIMIT_SECONDS,
      find_program("qemu-system-x86_64")->string(), "-accel", "tcg", "-m", "256",
      "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
      "-kernel", kernel()->string(), "-initrd", initrd.string(), "-append", KERNEL_ARGS,
      "-serial", "stdio"};
  // clang-format on
  argv.insert(argv.end(), com2.begin(), com2.end());
  qemu_ = std::make_unique<Process>(ProcessOptions{argv, dir_.path(), {}, {}, false});
}

Guest::~Guest() {
  if (qemu_->running()) {
    qemu_->signal(SIGTERM);  // timeout passes it on to QEMU
    // Longer than the 5 s after which timeout's -k kills a QEMU that ignores SIGTERM.
    qemu_->wait(10s);
  }
}

std::optional<int> Guest::wait(std::chrono::milliseconds limit) { return qemu_->wait(limit); }

// Both markers must have arrived, else nullopt. The newline before END belongs to the marker, so
// an empty file gives "" and a file's own last newline is kept.
std::optional<std::string> Guest::block(const std::string& name) const {
  const std::string begin = "\n==== BEGIN " + name + " ====\n",
                    end = "\n==== END " + name + " ====\n";
  std::size_t from = console().find(begin);
  if (from == std::string::npos) return std::nullopt;
  from += begin.size();
  std::size_t to = console().find(end, from);
  if (to == std::string::npos) return std::nullopt;
  return console().substr(from, to - from);
}

// The text between the marks, not a number: "0", "signal 15", or "none" when /init got no wait
// status.
std::optional<std::string> Guest::status() const {
  const std::string mark = "==== STATUS ";
  std::size_t from = console().find(mark);
  if (from == std::string::npos) return std::nullopt;
  from += mark.size();
  return console().substr(from, console().find(" ====", from) - from);
}

}  // namespace rs485::test
