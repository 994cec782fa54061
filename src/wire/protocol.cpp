/*
 * Builds, receives and sends the bus's packets. A Message starts as a header holding its type,
 * grows by appended records or text, and has its count patched in afterwards; send_message then
 * passes the whole buffer to the socket in one call. Received takes one packet at a time into a
 * buffer it keeps, so what its accessors return changes with the next successful read. send_chars
 * does without a Message and gathers records straight from the caller's memory. Nothing here
 * waits: a full socket comes back as a result for the caller to deal with.
 */
#include "wire/protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace rs485::bus {

std::string Peer::text() const {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
         std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF) + ":" +
         std::to_string(port);
}

Message::Message(MsgType type) {
  MsgHeader h;
  h.type = type;
  append(&h, sizeof h);
}

void Message::append(const void* p, std::size_t n) {
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  std::size_t at = bytes_.size();
  bytes_.resize(at + n);
  std::memcpy(bytes_.data() + at, p, n);
}

void Message::set_count(std::uint32_t count) {
  // The constructor appends the header first, so the count sits at the same offset however much
  // has followed it.
  std::memcpy(bytes_.data() + offsetof(MsgHeader, count), &count, sizeof count);
}

Received::Received() : buffer_(MAX_MESSAGE) {}

bool Received::read(int fd, bool& closed) {
  closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < sizeof(MsgHeader)) continue;  // not ours: skip it
      size_ = static_cast<std::size_t>(n);
      std::memcpy(&header_, buffer_.data(), sizeof(MsgHeader));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    closed = true;  // 0: the peer hung up (we never send empty messages)
    return false;
  }
}

Label Label::of(std::string_view s) {
  Label l;
  // Copies at most 63 bytes into the zeroed array, so a longer name is cut and a NUL still ends
  // it.
  std::memcpy(l.text, s.data(), std::min(s.size(), LABEL_SIZE - 1));
  return l;
}

// The bound matters for a label that arrived with all 64 bytes filled: strnlen stops there instead
// of running past the array.
std::string Label::str() const { return std::string(text, strnlen(text, LABEL_SIZE)); }

std::string Received::text(std::size_t skip) const {
  // Clamped to size_, so a skip beyond the message gives an empty string; without it size_ - at
  // would wrap around.
  std::size_t at = std::min(sizeof(MsgHeader) + skip, size_);
  return std::string(reinterpret_cast<const char*>(buffer_.data()) + at, size_ - at);
}

namespace {

// One send, retried when a signal cuts it short.
template <class Send>
SendResult send_without_waiting(Send send) {
  for (;;) {
    if (send() >= 0) return SendResult::sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::full;
    return SendResult::closed;
  }
}

}  // namespace

SendResult send_message(int fd, const Message& m) {
  auto b = m.bytes();
  return send_without_waiting([&] { return ::send(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

SendResult send_chars(int fd, std::span<const std::span<const CharRecord>> pieces) {
  MsgHeader h;
  h.type = MsgType::chars;
  // Every piece holds a record at least (IOV_MAX is 1024).
  std::array<iovec, MAX_RECORDS + 1> parts;
  // The iovec holds h's address, not a copy, so the count summed up in the loop below is what goes
  // out.
  parts[0] = iovec{&h, sizeof h};
  std::size_t n = std::min(pieces.size(), MAX_RECORDS);
  for (std::size_t i = 0; i < n; i++) {
    parts[i + 1] = iovec{const_cast<CharRecord*>(pieces[i].data()), pieces[i].size_bytes()};
    h.count += static_cast<std::uint32_t>(pieces[i].size());
  }
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = n + 1;
  return send_without_waiting([&] { return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

}  // namespace rs485::bus

namespace rs485::bus {

Message name_message(const NameRecord& who, std::string_view name) {
  Message m(MsgType::name);
  m.add(who);
  m.add_text(name);
  // Counts the NameRecord alone; a reader gets the name with text(sizeof(NameRecord)), its length
  // following from the message's size.
  m.set_count(1);
  return m;
}

}  // namespace rs485::bus
