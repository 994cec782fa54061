#include "backends/rfc2217_server.h"

#include <gensio/gensio.h>
#include <gensio/sergensio.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <string>

#include "backends/gensio_error.h"
#include "backends/gensio_loop.h"
#include "backends/rfc2217_settings.h"
#include "backends/tcp_quickack.h"
#include "wire/tcp_listener.h"

namespace rs485 {

namespace {

constexpr std::size_t ADDR_TEXT = 128;
static_assert(COM_PARITY_NONE == SERGENSIO_PARITY_NONE &&
              COM_PARITY_SPACE == SERGENSIO_PARITY_SPACE &&
              COM_FLOWCONTROL_NONE == SERGENSIO_FLOWCONTROL_NONE &&
              COM_IFLOWCONTROL_DCD == SERGENSIO_FLOWCONTROL_DCD &&
              COM_BREAK_OFF == SERGENSIO_BREAK_OFF && COM_DTR_ON == SERGENSIO_DTR_ON &&
              COM_RTS_ON == SERGENSIO_RTS_ON);
constexpr std::string_view SIGNATURE = "rs485bus";
// gensio listens with a backlog of 5 and takes a client in about 100 us, one per
// wake-up: a burst overflowed the queue, and each connection past it waited a second
// for its SYN to be sent again. The queue holds a burst while gensio catches up.
constexpr int RFC2217_BACKLOG = 128;
// What the hub has sent, taken from the pair in one turn and written to the client
// in one piece.
constexpr std::size_t TO_NET_TURN = 16 * bus::STREAM_PEER_PACKET;

// "ipv4,127.0.0.1,40312" as gensio names a TCP peer.
bus::Peer peer_of(gensio* io) {
  std::array<char, ADDR_TEXT> text{};
  gensiods len = text.size();
  if (gensio_control(io, GENSIO_CONTROL_DEPTH_FIRST, GENSIO_CONTROL_GET, GENSIO_CONTROL_RADDR, text.data(), &len) != 0) {
    return {};
  }
  std::string s(text.data());
  if (s.starts_with("ipv4,")) s.erase(0, 5);
  if (auto comma = s.rfind(','); comma != std::string::npos) s[comma] = ':';
  return bus::parse_tcp_address(s).value_or(bus::Peer{});
}

std::optional<ComSetting> com_setting_of(int event) {
  switch (event) {
    case GENSIO_EVENT_SER_BAUD: return ComSetting::baud;
    case GENSIO_EVENT_SER_DATASIZE: return ComSetting::datasize;
    case GENSIO_EVENT_SER_PARITY: return ComSetting::parity;
    case GENSIO_EVENT_SER_STOPBITS: return ComSetting::stopbits;
    case GENSIO_EVENT_SER_FLOWCONTROL: return ComSetting::flowcontrol;
    case GENSIO_EVENT_SER_IFLOWCONTROL: return ComSetting::iflowcontrol;
    case GENSIO_EVENT_SER_SBREAK: return ComSetting::sbreak;
    case GENSIO_EVENT_SER_DTR: return ComSetting::dtr;
    case GENSIO_EVENT_SER_RTS: return ComSetting::rts;
    default: return std::nullopt;
  }
}

void answer(sergensio* sio, ComSetting setting, unsigned value) {
  switch (setting) {
    case ComSetting::baud: sergensio_baud(sio, value, nullptr, nullptr); return;
    case ComSetting::datasize: sergensio_datasize(sio, value, nullptr, nullptr); return;
    case ComSetting::parity: sergensio_parity(sio, value, nullptr, nullptr); return;
    case ComSetting::stopbits: sergensio_stopbits(sio, value, nullptr, nullptr); return;
    case ComSetting::flowcontrol: sergensio_flowcontrol(sio, value, nullptr, nullptr); return;
    case ComSetting::iflowcontrol: sergensio_iflowcontrol(sio, value, nullptr, nullptr); return;
    case ComSetting::sbreak: sergensio_sbreak(sio, value, nullptr, nullptr); return;
    case ComSetting::dtr: sergensio_dtr(sio, value, nullptr, nullptr); return;
    case ComSetting::rts: sergensio_rts(sio, value, nullptr, nullptr); return;
  }
}

}  // namespace

// One client, on the loop thread only.
struct Session {
  Rfc2217Server::Impl* server = nullptr;
  gensio* io = nullptr;
  sergensio* sio = nullptr;
  UniqueFd front;  // our end of the pair; the hub has the other
  int tcp_fd = -1;  // gensio's socket to the client, for quick ACKs
  gensio_iod* iod = nullptr;
  ComPortSettings settings;
  std::deque<std::string> to_hub;  // packets the pair had no room for
  std::string to_net;              // bytes gensio has not taken yet
  bool closing = false;
  bool hub_gone = false;           // the hub closed its end
  int closes_left = 2;             // the gensio and the descriptor handlers
};

struct Rfc2217Server::Impl {
  std::shared_ptr<GensioLoop> loop;
  std::shared_ptr<bus::StreamDoor> door;
  bus::Peer local;
  gensio_accepter* acc = nullptr;
  std::map<Session*, std::unique_ptr<Session>> sessions;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;  // under mutex: accepter and sessions gone

  gensio_os_funcs* os() const { return loop->os(); }

  static int on_accept(gensio_accepter*, void* data, int event, void* arg) {
    if (event != GENSIO_ACC_EVENT_NEW_CONNECTION) return GE_NOTSUP;
    static_cast<Impl*>(data)->accepted(static_cast<gensio*>(arg));
    return 0;
  }

  void accepted(gensio* io) {
    auto pair = bus::StreamDoor::socket_pair();
    auto s = std::make_unique<Session>();
    s->server = this;
    s->io = io;
    s->sio = gensio_to_sergensio(io);
    if (!pair || s->sio == nullptr ||
        os()->add_iod(os(), GENSIO_IOD_SOCKET, pair->second.get(), &s->iod) != 0) {
      gensio_free(io);
      return;
    }
    s->front = std::move(pair->second);
    Session* raw = s.get();
    os()->set_fd_handlers(s->iod, raw, &Impl::on_front_readable, &Impl::on_front_writable, nullptr,
                          &Impl::on_front_cleared);
    os()->set_read_handler(s->iod, true);
    gensio_set_callback(io, &Impl::on_event, raw);
    gensio_set_read_callback_enable(io, true);
    bus::Peer peer = peer_of(io);
    s->tcp_fd = stream_socket_between(local.port, peer.addr, peer.port);
    door->push(bus::StreamArrival{std::move(pair->first), peer});
    sessions[raw] = std::move(s);
  }

  static int on_event(gensio*, void* data, int event, int err, unsigned char* buf, gensiods* buflen,
                      const char* const*) {
    auto* s = static_cast<Session*>(data);
    return s->server->event(*s, event, err, buf, buflen);
  }

  int event(Session& s, int event, int err, unsigned char* buf, gensiods* buflen) {
    if (s.closing) return 0;
    switch (event) {
      case GENSIO_EVENT_READ:
        // gensio's tcp closes the socket at the client's EOF, so a client that shuts
        // down only its sending side cannot be answered.
        if (err != 0) {
          close(s);
          return 0;
        }
        // The client's next write may wait for the ACK of this one (Nagle).
        if (s.tcp_fd >= 0) ack_at_once(s.tcp_fd);
        for (gensiods at = 0; at < *buflen; at += bus::STREAM_PACKET_BYTES) {
          std::size_t n = std::min<std::size_t>(bus::STREAM_PACKET_BYTES, *buflen - at);
          s.to_hub.push_back(bus::stream_bytes_packet({buf + at, n}));
        }
        send_to_hub(s);
        return 0;
      case GENSIO_EVENT_WRITE_READY:
        write_to_net(s);
        return 0;
      case GENSIO_EVENT_SER_SIGNATURE:
        sergensio_signature(s.sio, SIGNATURE.data(), SIGNATURE.size(), nullptr, nullptr);
        return 0;
      default:
        break;
    }
    if (buf == nullptr) return GE_NOTSUP;
    unsigned value = 0;
    std::memcpy(&value, buf, sizeof value);
    if (event == GENSIO_EVENT_SER_FLUSH) {
      flush(s, value);
      return 0;
    }
    if (!com_setting_of(event)) return GE_NOTSUP;
    setting(s, event, value);
    return 0;
  }

  // A purge, answered by saying it back. What the line has carried and the client
  // has not read goes; what it sent is on the line already, except what waits here.
  void flush(Session& s, unsigned value) {
    if (value & SERGENSIO_FLUSH_RCV_BUFFER) s.to_net.clear();
    if (value & SERGENSIO_FLUSH_XMIT_BUFFER) s.to_hub.clear();
    sergensio_flush(s.sio, value);
  }

  // The client asks for a setting (0: only what it is); the answer is what holds.
  void setting(Session& s, int event, unsigned value) {
    auto kind = com_setting_of(event);
    if (!kind) return;
    Frame before = s.settings.frame();
    answer(s.sio, *kind, s.settings.ask(*kind, value));
    if (Frame now = s.settings.frame(); now != before) {
      s.to_hub.push_back(bus::stream_frame_packet(now));
      send_to_hub(s);
    }
  }

  void send_to_hub(Session& s) {
    while (!s.to_hub.empty()) {
      const std::string& p = s.to_hub.front();
      ssize_t n = ::send(s.front.get(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return close(s);
      s.to_hub.pop_front();
    }
    // Full: the client waits in its socket until the hub has taken some.
    bool full = !s.to_hub.empty();
    gensio_set_read_callback_enable(s.io, !full);
    os()->set_write_handler(s.iod, full);
  }

  void write_to_net(Session& s) {
    while (!s.to_net.empty()) {
      gensiods n = 0;
      if (gensio_write(s.io, &n, s.to_net.data(), s.to_net.size(), nullptr) != 0) return close(s);
      if (n == 0) break;
      s.to_net.erase(0, n);
    }
    bool full = !s.to_net.empty();
    if (!full && s.hub_gone) return close(s);
    gensio_set_write_callback_enable(s.io, full);
    os()->set_read_handler(s.iod, !full && !s.hub_gone);
  }

  static void on_front_readable(gensio_iod*, void* data) {
    auto* s = static_cast<Session*>(data);
    if (s->closing) return;
    std::array<char, bus::STREAM_PEER_PACKET> buf{};
    while (s->to_net.size() < TO_NET_TURN) {
      ssize_t n = ::recv(s->front.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        s->hub_gone = true;  // the hub let it go: what it sent last still goes out
        break;
      }
      s->to_net.append(buf.data(), static_cast<std::size_t>(n));
    }
    s->server->write_to_net(*s);
  }

  static void on_front_writable(gensio_iod*, void* data) {
    auto* s = static_cast<Session*>(data);
    if (!s->closing) s->server->send_to_hub(*s);
  }

  static void on_front_cleared(gensio_iod*, void* data) { static_cast<Session*>(data)->server->one_closed(data); }
  static void on_close_done(gensio*, void* data) { static_cast<Session*>(data)->server->one_closed(data); }

  void close(Session& s) {
    if (s.closing) return;
    s.closing = true;
    os()->set_read_handler(s.iod, false);
    os()->set_write_handler(s.iod, false);
    os()->clear_fd_handlers(s.iod);
    if (gensio_close(s.io, &Impl::on_close_done, &s) != 0) one_closed(&s);
  }

  void one_closed(void* data) {
    auto* s = static_cast<Session*>(data);
    if (--s->closes_left > 0) return;
    os()->release_iod(s->iod);
    gensio_free(s->io);
    sessions.erase(s);
    check_done();
  }

  void stop() {
    if (acc != nullptr && gensio_acc_shutdown(acc, &Impl::on_shut_down, this) != 0) on_shut_down(acc, this);
    std::vector<Session*> all;
    for (auto& [raw, s] : sessions) all.push_back(raw);
    for (Session* s : all) close(*s);
    check_done();
  }

  static void on_shut_down(gensio_accepter* a, void* data) {
    auto* impl = static_cast<Impl*>(data);
    gensio_acc_free(a);
    impl->acc = nullptr;
    impl->check_done();
  }

  void check_done() {
    if (acc != nullptr || !sessions.empty()) return;
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

Rfc2217Server::Rfc2217Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Rfc2217Server>> Rfc2217Server::start(const bus::Peer& at,
                                                            std::shared_ptr<bus::StreamDoor> door) {
  auto impl = std::make_shared<Impl>();
  impl->loop = GensioLoop::get();
  impl->door = std::move(door);
  std::promise<std::string> started;
  auto result = started.get_future();
  // The task holds no share of `impl`: the last one must go on this thread, or the
  // loop thread would end up joining itself. start() waits for the task's answer,
  // its last step.
  impl->loop->post([impl = impl.get(), at, &started] {
    std::string addr = at.text();
    auto colon = addr.rfind(':');
    // Without nodelay a reply left in pieces, each after the client's delayed ACK.
    std::string spec = "telnet(rfc2217=true),tcp(nodelay=true)," + addr.substr(0, colon) + "," +
                       addr.substr(colon + 1);
    std::string log;
    int rv = 0;
    {
      GensioLogCapture capture(log);
      rv = str_to_gensio_accepter(spec.c_str(), impl->os(), &Impl::on_accept, impl, &impl->acc);
      if (rv == 0) {
        rv = gensio_acc_startup(impl->acc);
        if (rv != 0) {
          gensio_acc_free(impl->acc);
          impl->acc = nullptr;
        }
      }
    }
    if (rv != 0) {
      started.set_value(describe_gensio_error(rv, log, false));
      return;
    }
    std::array<char, ADDR_TEXT> port{};
    gensiods len = port.size();
    impl->local = at;
    if (gensio_acc_control(impl->acc, GENSIO_CONTROL_DEPTH_FIRST, GENSIO_CONTROL_GET, GENSIO_ACC_CONTROL_LPORT,
                           port.data(), &len) == 0) {
      impl->local.port = static_cast<std::uint16_t>(std::stoul(port.data()));
    }
    // Listening again on a listening socket only sets its backlog.
    if (int fd = listening_socket_on_port(impl->local.port); fd >= 0) ::listen(fd, RFC2217_BACKLOG);
    started.set_value({});
  });
  std::string error = result.get();
  if (!error.empty()) {
    // gensio's words for a socket that cannot listen are vague ("OS error"); the
    // system's own say why (address in use, not this machine's).
    if (auto plain = bus::listen_tcp(at, Frame{}); !plain) {
      error = plain.error().substr(plain.error().rfind(": ") + 2);
    }
    return fail("cannot listen for rfc2217 on " + at.text() + ": " + error);
  }
  return std::make_unique<Rfc2217Server>(std::move(impl));
}

const bus::Peer& Rfc2217Server::local() const { return impl_->local; }

Rfc2217Server::~Rfc2217Server() {
  Impl* impl = impl_.get();
  impl->loop->post([impl] { impl->stop(); });
  std::unique_lock lock(impl->mutex);
  if (impl->cv.wait_for(lock, GENSIO_CLOSE_LIMIT, [&] { return impl->done; })) return;
  // gensio never finished closing: its callbacks may still come, so what they use
  // stays until the process ends.
  lock.unlock();
  static std::vector<std::shared_ptr<Impl>> stuck;
  stuck.push_back(impl_);
}

}  // namespace rs485
