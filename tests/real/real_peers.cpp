/*
 * Gives tests real endpoints to talk to: kernel pseudo-terminals, a thread answering lines at
 * their far end, a ser2net child process on loopback, and a station running the line driver over a
 * gensio port. With ser2net between them, a command goes from the driver through the port and TCP
 * to a pty's slave; Responder reads it from the master and its reply takes the same way back. What
 * other threads see reaches the test through the locked Messages and Responder's atomic line
 * count. A Responder borrows the master descriptor, so its Pty has to outlive it.
 */
#include "real/real_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/fake_platform.h"
#include "uart/uart.h"

namespace rs485::test {

Pty::Pty() {
  // Raw mode is set as the pair is created, so the terminal layer never echoes and never turns the
  // carriage return that ends a line into a line feed.
  termios raw{};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B38400);  // what a fresh pty has
  std::array<char, 128> name{};
  if (openpty(&master_, &slave_, name.data(), &raw, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Programs started later must not inherit these: a master held open in a child would keep the
  // device alive after close_master().
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  path_ = name.data();
}

Pty::~Pty() {
  close_master();
  if (slave_ >= 0) ::close(slave_);
}

// The -1 makes a second call harmless, which the destructor relies on when a test has already
// unplugged the device.
void Pty::close_master() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Line settings belong to the device, not to a descriptor, so the slave kept here also shows what
// another process has set.
speed_t Pty::speed() const {
  termios t{};
  tcgetattr(slave_, &t);
  return cfgetospeed(&t);
}

Responder::Responder(int master_fd, Answer answer, std::chrono::microseconds gap)
    : fd_(master_fd), answer_(std::move(answer)), gap_(gap), stop_fd_(eventfd(0, EFD_CLOEXEC)) {
  // Started in the body, once every member is initialised, because run() uses them at once from
  // the new thread.
  thread_ = std::thread([this] { run(); });
}

// Wakes run() out of its endless poll, then joins before closing the eventfd that the thread still
// polls. Were the write to fail, join() could wait forever, hence the abort.
Responder::~Responder() {
  std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) std::abort();
  thread_.join();
  ::close(stop_fd_);
}

void Responder::run() {
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // An interrupted poll is simply repeated; its revents are not looked at.
    if (poll(fds, 2, -1) < 0) continue;
    // The stop is checked before the data, so input still waiting at destruction is left
    // unanswered.
    if (fds[1].revents != 0) return;
    std::array<char, 256> buf{};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) {
      // The other side is closed for now: wait for the stop without spinning.
      poll(&fds[1], 1, -1);
      return;
    }
    // A read may hold part of a line or several lines. `line` lives outside the loop, so "&0"
    // followed by "01\r" still becomes "&001".
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\r') {
        line += buf[i];
        continue;
      }
      std::string reply = answer_(line) + "\r";
      line.clear();
      // Counted before the reply is written, so lines() can run ahead of what the other side has
      // received.
      lines_++;
      if (gap_.count() == 0) {
        if (::write(fd_, reply.data(), reply.size()) < 0) return;
        continue;
      }
      // The sleep follows each byte, the final CR included: the 22 bytes of "Echo from
      // remote_PC_1" plus CR take at least 3.8 ms at a gap of 173 us. A stop is noticed only after
      // the whole reply.
      for (char c : reply) {
        if (::write(fd_, &c, 1) < 0) return;
        std::this_thread::sleep_for(gap_);
      }
    }
  }
}

std::string echo_from_remote_1(const std::string& line) {
  // Any other line comes back behind a "?", so a damaged command shows up in the failed
  // comparison.
  return line == "&001" ? "Echo from remote_PC_1" : "?" + line;
}

GensioPort::Reporter Messages::reporter() {
  // The callback holds a pointer to this object, which must outlive the port that calls it;
  // GensioStation declares messages_ before port_ for that order.
  return [this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  };
}

bool Messages::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The whole history is searched, before the first wait too, so a message that came before the
  // call counts, even one an earlier call already matched.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> Messages::all() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t Messages::count(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Counts messages, not occurrences: one message holding the text twice adds one.
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

GensioStation::GensioStation(const std::string& setting, Clock* clock) {
  fake().reset();  // the driver's globals as in a fresh process; console output goes nowhere
  auto parsed = parse_gensio_setting(setting);
  if (!parsed) throw std::runtime_error(parsed.error());
  // With a clock of its own the test drives time, so the Pacer is then neither the port's clock
  // nor an observer of its accesses.
  port_ = std::make_unique<GensioPort>(clock != nullptr ? *clock : pacer_, std::move(*parsed), COM,
                                       messages_.reporter());
  ports_.attach(COM, port_.get());
  if (clock == nullptr) {
    ports_.observe(&pacer_);
    pacer_.add_source(port_.get());
  }
  install_port_space(&ports_);
}

GensioStation::~GensioStation() {
  // The driver is cut off from the port space first, so no access can come through it while the
  // port shuts down.
  install_port_space(nullptr);
  port_->finish();
}

void GensioStation::open_com(std::int32_t rate) {
  if (OPEN_COM(COM, rate) != COM_OK) throw std::runtime_error("OPEN_COM refused the rate");
}

void GensioStation::send(const std::string& line) {
  if (SEND_CMD(COM, reinterpret_cast<const std::uint8_t*>(line.c_str()), PATIENT, 0) != COM_OK) {
    throw std::runtime_error("SEND_CMD timed out");
  }
}

std::string GensioStation::receive(std::int16_t& status, std::int32_t limit) {
  std::array<std::uint8_t, 80> buf{};
  status = RECEIVE_CMD(COM, buf.data(), limit, 0);
  // The last byte is forced to zero, so the text ends within the buffer and holds at most 79
  // characters. It is returned on failure as well; the caller has to look at status.
  buf.back() = 0;
  return reinterpret_cast<const char*>(buf.data());
}

std::string GensioStation::exchange(const std::string& line) {
  send(line);
  std::int16_t status = 0;
  std::string answer = receive(status);
  // A failure becomes text no peer sends, so a test comparing answers prints the driver's code.
  return status == COM_OK ? answer : "<no answer: " + std::to_string(status) + ">";
}

bool GensioStation::wait_open(std::chrono::milliseconds limit) {
  port_->start();
  return eventually([&] { return port_->is_open(); }, limit);
}

std::optional<std::string> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Daemons often live in these directories, which an ordinary user's PATH may lack.
  path += ":/usr/sbin:/sbin";
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t colon = path.find(':', from);
    // On the last entry colon is npos and substr stops at the end of the string.
    // "/bin:/usr/sbin:/sbin" is cut at 0, 5 and 15.
    std::string dir = path.substr(from, colon - from);
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return std::nullopt;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which. The number is free only
// as of the close, so the caller should use it promptly.
int free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    throw std::runtime_error("no free TCP port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

Ser2net::Ser2net(const std::string& program, const std::string& device, Mode mode, int port, int rate)
    : program_(program), mode_(mode), port_(port) {
  std::string accepter = (mode == Mode::rfc2217 ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") +
                         std::to_string(port);
  // A private configuration: no banner, no character delay (it holds each read
  // back for ~2 character times), the newest client wins.
  config_ = dir_.write("ser2net.yaml",
                       "connection: &test\n"
                       "  accepter: " + accepter + "\n"
                       "  connector: serialdev," + device + "," + std::to_string(rate) + "n81,local\n"
                       "  options:\n"
                       "    chardelay: false\n"
                       "    kickolduser: true\n");
  start();
}

Ser2net::~Ser2net() { kill(); }

void Ser2net::start() {
  // -n keeps ser2net in the foreground, so this process is the server itself and kill() hits it.
  // The configuration is reused, so a restart listens on the same port.
  process_ = std::make_unique<Process>(ProcessOptions{
      {program_, "-n", "-u", "-c", config_.string(), "-P", (dir_.path() / "pid").string()},
      dir_.path(), {}, {}, false});
}

void Ser2net::kill() {
  if (!process_) return;
  // SIGKILL leaves the server no chance to tidy up, like a crash. A second call finds no process
  // and returns.
  process_->signal(SIGKILL);
  process_->wait(10s);
  process_.reset();
}

bool Ser2net::accepting(std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        // Each try takes a new socket, since one whose connect failed cannot be relied on again.
        // The probe that succeeds is a real client, and kickolduser lets the station replace it.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
      },
      limit);
}

std::string Ser2net::client_setting() const {
  std::string at = "tcp,127.0.0.1," + std::to_string(port_);
  // Must name the same layers as the accepter in the constructor, or the two ends would not speak
  // the same protocol.
  return mode_ == Mode::rfc2217 ? "telnet(rfc2217)," + at : at;
}

}  // namespace rs485::test
