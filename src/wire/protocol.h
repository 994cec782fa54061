// What hub and clients say to each other: one SEQPACKET message is a header and
// an array of one record type. Both ends run on one machine, so records travel in
// native byte order.
#ifndef RS485_WIRE_PROTOCOL_H
#define RS485_WIRE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/clock.h"
#include "common/frame.h"

namespace rs485::bus {

// 3: fault injection (a control client, the faults in the roster). An older hub
// would take a control client for a listener and ignore what it asks.
// 4: bridges to real lines, named by a label in the greeting and the roster.
// 6: what a station lost itself (a pty's program not reading, a bridge's line off
// the bus), in the roster; its entries follow its header in messages of their own,
// as many as it takes.
constexpr std::uint32_t PROTOCOL_VERSION = 6;
// Records in one message; a batch larger than this goes out in several.
constexpr std::size_t MAX_RECORDS = 512;

enum class MsgType : std::uint8_t {
  hello = 1,     // client -> hub, first message: a Hello
  welcome,       // hub -> client: a Welcome
  refused,       // hub -> client, then the hub hangs up: the reason as text
  chars,         // both ways: CharRecords
  garble,        // hub -> client: ids of characters already sent that collided
  roster,        // hub -> query client: a RosterHeader; roster_entries messages follow
  fault,         // control client -> hub: a FaultRequest
  faults,        // hub -> control client: the FaultStatus that results
  name,          // pty station -> hub, and hub -> monitors and queries: a NameRecord, then its link
  frame,         // pty station -> hub: a FrameRecord, whenever its program sets another rate
  lost,          // bridge or pty station -> hub: a LostRecord, whenever it has lost more
                 // characters: from its line off the bus, or to a program that did not read
  roster_entries,  // hub -> query client: RosterEntries, until the header's count is reached
  sender,          // hub -> monitors: a SenderRecord, for each station of ours
  drain,           // monitor -> hub, as it stops: hand out now what is held for it
  drained,         // hub -> monitor: all it held went before this
};

// A tcp station is a raw byte stream the hub itself puts on the line; it never
// speaks this protocol, but shows in rosters. A pty station is a station whose
// UART is a pseudo-terminal's program: it names itself by its link, and its rate
// is known before it sends anything. A control client changes the bus (its
// faults) and goes; it hears nothing. A bridge is a station whose characters come
// from a real line, named by its label.
enum class ClientKind : std::uint8_t { station = 1, monitor, query, tcp, control, pty, bridge };

// A monitor only prints lines: the hub hands it what the line carried at most this
// long after the first of it.
constexpr Nanos MONITOR_PERIOD = 20 * MILLISECOND;

// Kinds whose characters the hub puts on the line.

constexpr bool sends_chars(ClientKind k) {
  return k == ClientKind::station || k == ClientKind::pty || k == ClientKind::bridge;
}

// A client's name for people (a bridge's gensio string), cut to fit, NUL-padded.
constexpr std::size_t LABEL_SIZE = 64;
struct Label {
  char text[LABEL_SIZE] = {};
  static Label of(std::string_view s);
  std::string str() const;
};

// An IPv4 address and port, in host byte order; port 0: none.
struct Peer {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  std::uint16_t pad = 0;
  std::string text() const;  // "127.0.0.1:5000"
  bool operator==(const Peer& o) const { return addr == o.addr && port == o.port; }
};

// A station program's own address: it answers the lines that name it. Unknown
// for programs the hub knows nothing of; an address has 16 bits, so this is none.
constexpr std::int32_t NO_ADDRESS = INT32_MIN;

struct Hello {
  std::uint32_t version = PROTOCOL_VERSION;
  std::uint32_t pid = 0;
  ClientKind kind = ClientKind::station;
  std::uint8_t com = 0;
  std::uint8_t echo = 0;
  std::uint8_t pad = 0;
  Label label;
  std::int32_t address = NO_ADDRESS;
};

struct Welcome {
  std::uint32_t hub_pid = 0;
};

constexpr std::uint8_t CHAR_GARBLED = 0x01;
// Injected faults, for monitors: stations take the character as it is (a dropped
// one never reaches them).
constexpr std::uint8_t CHAR_FLIPPED = 0x02;   // one data bit inverted on the way
constexpr std::uint8_t CHAR_DROPPED = 0x04;   // lost: only monitors get it
constexpr std::uint8_t CHAR_INJECTED = 0x08;  // sent by the hub's fault pseudo-station
constexpr std::uint8_t CHAR_HELD_LOW = 0x10;  // with CHAR_INJECTED: a stretch of line held low

// What `rs485bus fault` can set; FaultRequest::changes says which a request sets.
struct FaultSettings {
  double flip = 0;          // probability per character of one data bit inverted
  double drop = 0;          // probability per character of it being lost
  Nanos delay = 0;          // extra delivery latency for every character
  std::uint64_t seed = 0;   // of the fault generator
  std::uint8_t babble = 0;  // the babbling pseudo-station is on
  std::uint8_t pad[7] = {};
};

constexpr std::uint32_t FAULT_CLEAR = 0x01;  // everything off first
constexpr std::uint32_t FAULT_FLIP = 0x02;
constexpr std::uint32_t FAULT_DROP = 0x04;
constexpr std::uint32_t FAULT_DELAY = 0x08;
constexpr std::uint32_t FAULT_SEED = 0x10;
constexpr std::uint32_t FAULT_BABBLE = 0x20;
constexpr std::uint32_t FAULT_HOLD_LOW = 0x40;

struct FaultRequest {
  std::uint32_t changes = 0;
  std::uint32_t pad = 0;
  FaultSettings settings;
  Nanos hold_low = 0;  // with FAULT_HOLD_LOW: how long from now (0 ends a hold)
};

// How many of each the hub has injected since it started.
struct FaultCounts {
  std::uint64_t flipped = 0;
  std::uint64_t dropped = 0;
  std::uint64_t delayed = 0;
  std::uint64_t held_low = 0;  // holds begun
  std::uint64_t babbled = 0;   // bytes
};

struct FaultStatus {
  FaultSettings settings;
  Nanos hold_left = 0;  // of the hold in progress
  FaultCounts counts;
};

// One character on the line: when its start bit began and how its sender framed it.
// Stations fill start, divisor, byte and lcr; the hub adds the rest.
struct CharRecord {
  std::uint64_t start = 0;
  std::uint32_t divisor = 0;
  std::uint32_t id = 0;
  std::uint32_t sender_pid = 0;
  std::uint8_t byte = 0;
  std::uint8_t lcr = 0;
  std::uint8_t com = 0;
  std::uint8_t flags = 0;
  Peer peer;  // the sender when it is a tcp station

  // A character as its sender's UART put it on the line.
  static CharRecord sent(std::uint8_t byte, const Frame& f, Nanos start) {
    CharRecord r;
    r.start = start;
    r.divisor = f.divisor;
    r.lcr = f.lcr;
    r.byte = byte;
    return r;
  }
  Frame frame() const { return Frame{divisor, lcr}; }
  Nanos end() const { return start + frame().char_time(); }
  bool garbled() const { return (flags & CHAR_GARBLED) != 0; }
};

// Who a name belongs to: a pty station's pid and com (its link's number in its
// process). The hub fills both in; a station leaves them 0.
struct NameRecord {
  std::uint32_t pid = 0;
  std::uint8_t com = 0;
  std::uint8_t pad[3] = {};
};

// Who a sender is, for monitors: a station of ours and its address. The hub sends
// one as such a station joins, and all of them to a monitor as it joins.
struct SenderRecord {
  std::uint32_t pid = 0;
  std::uint8_t com = 0;
  std::uint8_t pad[3] = {};
  std::int32_t address = NO_ADDRESS;
};

struct FrameRecord {
  std::uint32_t divisor = 0;
  std::uint8_t lcr = 0;
  std::uint8_t pad[3] = {};
};

// Characters a sender lost so far on its side: from a bridge's line it could not put
// on the bus, or what a pty's program did not read in time (an overrun). Counted with
// what the hub lost to or from the sender, in rosters.
struct LostRecord {
  std::uint64_t count = 0;
};

struct RosterHeader {
  std::uint32_t hub_pid = 0;
  std::uint32_t clients = 0;
  std::uint64_t chars = 0;       // relayed since the hub started
  std::uint64_t collisions = 0;  // characters garbled
  FaultStatus faults;
};

struct RosterEntry {
  std::uint32_t pid = 0;
  ClientKind kind = ClientKind::station;
  std::uint8_t com = 0;
  std::uint8_t echo = 0;
  std::uint8_t lcr = 0;
  std::uint32_t divisor = 0;  // the frame of its last character; 0 before any
  std::uint32_t dropped = 0;  // characters the hub lost to or from it (saturating)
  std::uint64_t chars = 0;    // sent so far
  Peer peer;                  // a tcp station's peer (its listener's rate is its frame)
  Label label;
  std::int32_t address = NO_ADDRESS;  // the station program's, as it said
  std::uint32_t lost = 0;             // what it lost itself, as it said (saturating)
};

struct MsgHeader {
  MsgType type{};
  std::uint8_t pad[3] = {};
  std::uint32_t count = 0;
};

constexpr std::size_t MAX_MESSAGE = sizeof(MsgHeader) + MAX_RECORDS * sizeof(CharRecord);
// A roster of any length goes in messages of this many entries, whatever an entry holds.
constexpr std::size_t ROSTER_ENTRIES_PER_MESSAGE = (MAX_MESSAGE - sizeof(MsgHeader)) / sizeof(RosterEntry);
static_assert(ROSTER_ENTRIES_PER_MESSAGE > 0 && sizeof(MsgHeader) + sizeof(RosterHeader) <= MAX_MESSAGE);

// Builds one message.
class Message {
 public:
  explicit Message(MsgType type);
  template <class T>
  void add(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    append(&record, sizeof record);
  }
  // Records in one copy, and the count set to how many.
  template <class T>
  void add_all(std::span<const T> records) {
    static_assert(std::is_trivially_copyable_v<T>);
    append(records.data(), records.size_bytes());
    set_count(static_cast<std::uint32_t>(records.size()));
  }
  void add_text(std::string_view text) { append(text.data(), text.size()); }
  void set_count(std::uint32_t count);
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  void append(const void* p, std::size_t n);
  std::vector<std::byte> bytes_;
};

// One message as received; one object serves for many reads, so reading a message
// allocates nothing (records() copies them out into a vector of their own).
class Received {
 public:
  Received();
  // Reads one message without waiting: false when none is waiting, and `closed`
  // tells a hang-up (or an error) from that.
  bool read(int fd, bool& closed);

  MsgType type() const { return header_.type; }
  std::uint32_t count() const { return header_.count; }
  // Records after the header (and after `skip` bytes of a leading record).
  template <class T>
  std::vector<T> records(std::size_t skip = 0) const {
    std::vector<T> out;
    out.reserve(records_held<T>(skip));
    each<T>([&](const T& item) { out.push_back(item); }, skip);
    return out;
  }
  // How many whole records of T follow the header (and `skip` bytes).
  template <class T>
  std::size_t records_held(std::size_t skip = 0) const {
    std::size_t from = sizeof(MsgHeader) + skip;
    return size_ > from ? (size_ - from) / sizeof(T) : 0;
  }
  // The same, handed to `take` one by one: a reader that keeps none saves the copy.
  template <class T, class F>
  void each(F&& take, std::size_t skip = 0) const {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::byte* at = buffer_.data() + sizeof(MsgHeader) + skip;
    for (std::size_t n = records_held<T>(skip); n > 0; n--, at += sizeof(T)) {
      T item;
      std::memcpy(&item, at, sizeof(T));
      take(item);
    }
  }
  template <class T>
  std::optional<T> first() const {
    auto all = records<T>();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // The bytes after the header and `skip` bytes of leading records, as text.
  std::string text(std::size_t skip = 0) const;

 private:
  std::vector<std::byte> buffer_;
  std::size_t size_ = 0;
  MsgHeader header_{};
};

enum class SendResult { sent, full, closed };
// Sends without waiting and without SIGPIPE.
SendResult send_message(int fd, const Message& m);
// The same for a chars message of at most MAX_RECORDS records that lie in pieces,
// sent from where they lie rather than copied into a Message first.
SendResult send_chars(int fd, std::span<const std::span<const CharRecord>> pieces);

// A name message: whose it is, then the text.
Message name_message(const NameRecord& who, std::string_view name);

}  // namespace rs485::bus

#endif
