#include "endpoints/pty_station.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "wire/concat.h"

namespace rs485::bus {

namespace {

// What a port reads as before any program set it, as a bare 16550 after power-on
// is set up by most drivers.
constexpr speed_t INITIAL_SPEED = B9600;
constexpr std::uint32_t INITIAL_RATE = 9600;
// How often the station offers the program again what it did not take.
constexpr Nanos UNREAD_RETRY = 10 * MILLISECOND;

// Empties what waits in the slave for its reader, through an open of our own: the
// master cannot (its TCOFLUSH leaves the slave's side alone on Linux). Read-only,
// so that an OpenWatch sees no close of ours.
void drop_slave_input(const std::string& slave_path) {
  UniqueFd slave(::open(slave_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (slave) tcflush(slave.get(), TCIFLUSH);  // else held exclusively: its program flushes for itself
}

}  // namespace

Result<std::unique_ptr<PtyStation>> PtyStation::open(const BusAddress& address, int number,
                                                     const std::string& name, std::uint8_t lcr) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  char path[128];
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), path, sizeof path) != 0) {
    return fail(concat({"cannot make a pseudo-terminal: ", std::strerror(errno)}));
  }
  // Raw, so that nothing the line carries is echoed back onto it before a program sets the port up.
  termios t{};
  if (tcgetattr(master.get(), &t) == 0) {
    cfmakeraw(&t);
    cfsetspeed(&t, INITIAL_SPEED);
    tcsetattr(master.get(), TCSANOW, &t);
  }
  // Opened and closed once, so that the master reports a hang-up until a program
  // opens it: a slave never opened looks held.
  drop_slave_input(path);
  return std::make_unique<PtyStation>(std::move(master), path, address, number, name, lcr);
}

PtyStation::PtyStation(UniqueFd master, std::string slave_path, const BusAddress& address, int number,
                       const std::string& name, std::uint8_t lcr)
    : master_(std::move(master)),
      slave_path_(std::move(slave_path)),
      wire_(address, number, BusWire::Options{.start_hub = true, .read_in_receive = false, .gather = true}, BusWire::Identity{ClientKind::pty, name}),
      lcr_(lcr),
      listen_frame_{UART_MAX_RATE / INITIAL_RATE, lcr} {}

int PtyStation::master_fd_to_watch() const {
  // A pty whose slave nobody holds reports a hang-up to every poll: the OpenWatch
  // (or, without one, the look timer) tells when a program opens it. While our
  // last character is on the line, the timer wakes us too.
  return program_open_ && !may_have_more_ ? master_.get() : -1;
}

std::optional<std::string> PtyStation::take_notice() { return std::exchange(notice_, std::nullopt); }

void PtyStation::noticed(SlaveChange change) {
  // An open right after a close may be a new program's, come before we saw the old
  // one go; what waits in the pty then is the old one's.
  if (change == SlaveChange::opened && last_change_ == SlaveChange::closed) newcomer_ = true;
  last_change_ = change;
  look_now_ = true;
}

void PtyStation::look(Nanos now) {
  pollfd p{master_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) >= 0) {
    held((p.revents & POLLHUP) == 0, now);
    if ((p.revents & POLLIN) != 0) may_have_more_ = true;
  }
  look_now_ = false;
  follow_rate();
  next_look_ = watched_ && !program_open_ ? NEVER : now + LOOK_INTERVAL;
}

void PtyStation::follow_rate() {
  termios t{};
  if (tcgetattr(master_.get(), &t) != 0) return;
  std::optional<Frame> f = pty_frame(t, lcr_);
  if (f && !(frame_ && *frame_ == *f)) wire_.announce(*f);
  if (f) {
    listen_frame_ = *f;
    refused_.reset();
  } else if (refused_ != cfgetospeed(&t)) {
    refused_ = cfgetospeed(&t);
    notice_ = off_line_reason(t);
  }
  frame_ = f;
}

// When a program opens or closes the port, what the line carried until now reaches
// no program, neither one that has just opened it nor one that opens it later: a
// closed port's receiver hears nothing.
void PtyStation::held(bool open, Nanos now) {
  if (open != program_open_ || (open && newcomer_)) {
    while (wire_.receive(now, listen_frame_)) {
    }
    unread_.clear();
    drop_slave_input(slave_path_);
  }
  program_open_ = open;
  newcomer_ = false;
}

Nanos PtyStation::lead() const { return std::max(MAX_LEAD, frame_ ? frame_->char_time() : 0); }

std::size_t PtyStation::room(Nanos now) const {
  if (!frame_) return MAX_RECORDS;  // off the line: what it writes goes nowhere
  Nanos each = frame_->char_time();
  Nanos from = in_run_ ? next_free_ : std::max(now, next_free_);
  // Taken again once half the lead is left, so a long write goes in long pieces.
  if (from > now + lead() / 2) return 0;
  return static_cast<std::size_t>(std::min<Nanos>((now + lead() - from) / each + 1, MAX_RECORDS));
}

void PtyStation::send_due(Nanos now) {
  // A port's driver takes a write at once and its UART sends it back to back; so
  // does the station, as far ahead of the line as MAX_LEAD, in one message.
  std::array<std::uint8_t, MAX_RECORDS> bytes{};
  for (std::size_t want = room(now); want > 0; want = room(now)) {
    ssize_t n = ::read(master_.get(), bytes.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      may_have_more_ = false;
      in_run_ = false;
      // EIO: the program closed the slave, and everything it wrote has been taken.
      if (n < 0 && errno == EIO) held(false, now);
      break;
    }
    // A short read emptied the pty: what the program writes next is a write of its own.
    may_have_more_ = static_cast<std::size_t>(n) == want;
    if (frame_) {
      // Bytes the program wrote together go out back to back, as from a UART's FIFO,
      // even when this process was not scheduled in time to read the next.
      Nanos start = in_run_ ? next_free_ : std::max(now, next_free_);
      for (std::uint8_t byte : std::span(bytes).first(static_cast<std::size_t>(n))) {
        wire_.transmit(byte, *frame_, start);
        start += frame_->char_time();
      }
      next_free_ = start;
    }
    in_run_ = may_have_more_;
    if (!may_have_more_) break;
  }
}

void PtyStation::hand_over(Nanos now) {
  while (auto c = wire_.receive(now, listen_frame_)) {
    if (program_open_ && frame_) unread_.push_back(static_cast<char>(c->byte));
  }
  if (unread_.size() > MAX_UNREAD) {
    lost_ += unread_.size() - MAX_UNREAD;
    unread_.erase(0, unread_.size() - MAX_UNREAD);
    wire_.report_lost(lost_);
  }
  while (!unread_.empty()) {
    ssize_t n = ::write(master_.get(), unread_.data(), unread_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program is not reading: kept, until they overrun
    unread_.erase(0, static_cast<std::size_t>(n));
  }
}

Nanos PtyStation::service(Nanos now, Ready ready) {
  // Each read answers a poll that said there is something to read, so none finds nothing.
  bool line_was_quiet = !wire_.next_due();
  if (ready.bus) wire_.pump(1);
  if (look_now_ || now >= next_look_) {
    look(now);
  } else if ((ready.bus && line_was_quiet) || ready.program || (may_have_more_ && room(now) > 0)) {
    follow_rate();  // a line coming in, or going out, is at the program's rate as it stands
  }
  if (ready.program || may_have_more_) send_due(now);
  wire_.flush();  // what was read, or what a full socket held back before
  hand_over(now);
  Nanos next = next_look_;
  if (may_have_more_) next = std::min(next, frame_ ? next_free_ - lead() / 2 : now);
  if (auto due = wire_.next_due()) next = std::min(next, *due);
  if (auto r = wire_.reconnect_due()) next = std::min(next, *r);
  if (!unread_.empty()) next = std::min(next, now + UNREAD_RETRY);
  return next;
}

}  // namespace rs485::bus
