// A message as a peer could send it to the hub or a station: read off a real
// SEQPACKET socket and taken apart as each side does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "hub/fault.h"
#include "observe/monitor.h"
#include "wire/protocol.h"

using namespace rs485::bus;

namespace {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0) std::abort();
  }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair pair;
  static Received msg;
  if (size > MAX_MESSAGE + 64) return 0;
  if (send(pair.fd[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 0;
  bool closed = false;
  if (!msg.read(pair.fd[1], closed)) return 0;
  switch (msg.type()) {
    case MsgType::hello:
      (void)msg.first<Hello>();
      break;
    case MsgType::welcome:
      (void)msg.first<Welcome>();
      break;
    case MsgType::refused:
      (void)msg.text();
      break;
    case MsgType::chars:
      for (const CharRecord& r : msg.records<CharRecord>()) {
        (void)r.end();
        (void)r.frame().rate();
      }
      break;
    case MsgType::garble:
      (void)msg.records<std::uint32_t>();
      break;
    case MsgType::name:
      (void)msg.first<NameRecord>();
      (void)msg.text(sizeof(NameRecord));
      break;
    case MsgType::frame:
      (void)msg.first<FrameRecord>();
      break;
    case MsgType::sender:
      // A monitor names the sender from it, whatever address it holds.
      if (auto who = msg.first<SenderRecord>()) MonitorView(false, 0).identify(*who);
      break;
    case MsgType::lost:
      (void)msg.first<LostRecord>();
      break;
    case MsgType::drain:
    case MsgType::drained:
      break;  // nothing but their type
    case MsgType::roster:
      (void)msg.first<RosterHeader>();
      break;
    case MsgType::roster_entries:
      (void)msg.records<RosterEntry>();
      break;
    case MsgType::fault:
      // What the hub does with a request, whatever numbers it holds.
      if (auto request = msg.first<FaultRequest>()) {
        FaultInjector faults(1);
        faults.configure(*request, 1'000'000'000);
        (void)fault_summary(faults.status(1'000'000'000));
      }
      break;
    case MsgType::faults:
      (void)msg.first<FaultStatus>();
      break;
  }
  return 0;
}
