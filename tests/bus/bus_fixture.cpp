/*
 * Gives each test a bus of its own and tidies up after it. SetUp points XDG_RUNTIME_DIR at the
 * test's folder, for wires made in this process, and env() hands the same folder to the programs
 * it starts; TearDown then finds the hubs by the sockets left there. Hubs run as separate
 * processes, so the helpers poll for what a hub has done (characters relayed, clients on its
 * roster, a word on standard error) instead of sleeping for a fixed time.
 */
#include "bus_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "wire/client.h"
#include "wire/concat.h"
#include "wire/runtime_dir.h"

namespace rs485::bus::test {

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  // Signal 0 still succeeds on a zombie, so the state field of /proc decides. If the process
  // vanishes between the two looks, the state stays empty and the answer is false; the next poll
  // gets it right.
  std::ifstream stat(concat({"/proc/", std::to_string(pid), "/stat"}));
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state == "Z" || state == "X";
}

void send_text(BusWire& wire, std::string_view text, const Frame& frame, Nanos start) {
  for (char c : text) {
    wire.transmit(static_cast<std::uint8_t>(c), frame, start);
    // Moves on by one character time, so each start bit follows the last stop bit: at 9600 8N1, 10
    // bits or about 1.04 ms. The loop does not wait, so later characters carry start times still
    // to come.
    start += frame.char_time();
  }
}

// Counts from the wire's beginning, so a test that reuses a wire adds to the earlier count. A
// character counts once relayed, even if receive still holds it back until it is due.
bool await_heard(BusWire& wire, std::uint64_t count) {
  return eventually([&] {
    wire.pump();
    return wire.chars_heard() >= count;
  });
}

std::vector<RxChar> take_due(BusWire& wire, const Frame& frame, Nanos now) {
  std::vector<RxChar> out;
  while (auto c = wire.receive(now, frame)) out.push_back(*c);
  return out;
}

std::string bytes_of(const std::vector<RxChar>& chars) {
  std::string s;
  for (const RxChar& c : chars) s += static_cast<char>(c.byte);
  return s;
}

TcpPeer::TcpPeer(std::uint16_t port, std::uint32_t addr) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  // A failed connect is kept for error() rather than failing the test here, so a test can expect a
  // refusal.
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) error_ = errno;
}

std::uint16_t TcpPeer::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void TcpPeer::write(std::string_view bytes) const {
  // MSG_NOSIGNAL makes a closed connection a failed assertion instead of a SIGPIPE that ends the
  // test program.
  ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string TcpPeer::read(std::size_t count, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  // `got_` is never cleared, so `count` includes bytes returned by earlier reads.
  while (!ended_ && got_.size() < count && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[256];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    // Zero is an orderly close; any error but EAGAIN, such as a reset, ends the stream too.
    if (n <= 0) {
      ended_ = true;
      break;
    }
    got_.append(buf, static_cast<std::size_t>(n));
  }
  return got_;
}

// Asks for one byte more than has come, so late data only extends `got_` and the wait goes on
// until the stream ends.
bool TcpPeer::hung_up(std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ended_ && std::chrono::steady_clock::now() < give_up) read(got_.size() + 1, 100ms);
  return ended_;
}

void TcpPeer::reset() {
  // Lingering for zero seconds makes the close send a reset and drop unsent data.
  linger l{1, 0};
  setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.reset();
}

void BusTest::SetUp() {
  static int serial = 0;
  // The pid keeps apart test programs running at once, the serial the tests within one.
  bus_ = concat({"t", std::to_string(getpid()), "-", std::to_string(++serial)});
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) {
    had_runtime_dir_ = true;
    saved_runtime_dir_ = v;
  }
  setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
}

// Auto-started hubs are nobody's children: ask each for its pid and stop it.
void BusTest::TearDown() {
  std::error_code ec;
  // With `ec`, a folder that was never made gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ec)) {
    if (entry.path().extension() != SOCKET_SUFFIX) continue;
    RosterAnswer answer = query_roster(entry.path(), 2000);
    if (answer.status != QueryStatus::answered) continue;
    auto pid = static_cast<pid_t>(answer.roster.hub.hub_pid);
    kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "hub " << pid << " did not stop";
  }
  if (had_runtime_dir_) {
    setenv("XDG_RUNTIME_DIR", saved_runtime_dir_.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

std::map<std::string, std::string> BusTest::env() const {
  return {{"XDG_RUNTIME_DIR", dir_.path().string()}};
}

std::filesystem::path BusTest::socket_path() const { return bus_paths(folder(), bus_).socket; }

// Nothing is escaped, so `s` must not hold a single quote.
std::string shell_word(const std::string& s) { return "'" + s + "'"; }

std::unique_ptr<Process> shell(const std::map<std::string, std::string>& env, const std::string& command) {
  return std::make_unique<Process>(rs485::test::ProcessOptions{{"/bin/bash", "-c", command}, {}, env, {}, false});
}

std::string run_tool(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  Process p(rs485::test::ProcessOptions{std::move(argv), {}, std::move(env), {}, false});
  EXPECT_EQ(p.wait(60s), 0) << p.err();
  // Collects what the program wrote just before it ended.
  p.drain(10ms);
  return p.out();
}

std::string slurp(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

void BusTest::await_clients(std::size_t count) {
  RosterAnswer answer;
  EXPECT_TRUE(eventually([&] {
    answer = query_roster(socket_path(), 2000);
    return answer.status == QueryStatus::answered && answer.roster.clients.size() >= count;
  })) << answer.error;
}

std::unique_ptr<Process> BusTest::rs485bus(std::vector<std::string> args,
                                           std::map<std::string, std::string> extra_env) {
  rs485::test::ProcessOptions o;
  o.argv = {RS485BUS_PATH};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env();
  // insert keeps existing keys, so `extra_env` can add variables but not replace XDG_RUNTIME_DIR.
  o.env.insert(extra_env.begin(), extra_env.end());
  return std::make_unique<Process>(o);
}

std::vector<std::uint16_t> BusTest::serve_tcp(std::vector<std::string> options) {
  hub_ = serve({}, std::move(options));
  std::vector<std::uint16_t> ports;
  static const std::regex at("tcp stations at 127\\.0\\.0\\.1:([0-9]+), rate ");
  // The matches point into this string, so it must stay unchanged during the loop. It holds what
  // serve() had read by the time it saw "serving".
  const std::string& err = hub_->err();
  for (std::sregex_iterator m(err.begin(), err.end(), at), end; m != end; ++m) {
    ports.push_back(static_cast<std::uint16_t>(std::stoi((*m)[1])));
  }
  return ports;
}

std::size_t BusTest::clients_now() {
  RosterAnswer answer = query_roster(socket_path(), 2000);
  return answer.status == QueryStatus::answered ? answer.roster.clients.size() : 0;
}

std::unique_ptr<Process> BusTest::serve(std::map<std::string, std::string> extra_env,
                                        std::vector<std::string> options) {
  options.insert(options.begin(), {"serve", bus_});
  auto p = rs485bus(std::move(options), std::move(extra_env));
  EXPECT_TRUE(eventually([&] {
    p->drain(1ms);
    return p->err().find("serving") != std::string::npos;
  })) << p->err();
  return p;
}

}  // namespace rs485::bus::test
