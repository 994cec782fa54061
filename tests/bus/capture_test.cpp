// The monitor's capture as Wireshark takes it: live on a pipe with each sender an
// interface of its own (or classic pcap, with none), a file whose senders are
// described as they first send, and the buses as tshark's own interfaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "wire/bus_wire.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

const Frame B115200{1, UART_LCR_WLEN8};
// A silence far longer than a frame's at 115200 bit/s, and than a loaded
// machine keeps a sending station waiting.
constexpr auto BETWEEN_FRAMES = 50ms;
// How long frames keep coming for a reader to leave and the writer to notice.
constexpr Nanos KEEP_SENDING = 30 * SECOND;

using capture = BusTest;
using rs485::test::which;

std::string me(int com) { return "pid " + std::to_string(getpid()) + " COM" + std::to_string(com); }

// One frame of COM1's alone, then COM2's overlapping one of COM1's: three frames,
// the last two [COLLISION].
void send_exchange(BusWire& com1, BusWire& com2) {
  send_text(com1, "ask\r", B115200, monotonic_now());
  com1.pump();
  std::this_thread::sleep_for(BETWEEN_FRAMES);
  Nanos at = monotonic_now();
  send_text(com1, "mine\r", B115200, at);
  send_text(com2, "yours\r", B115200, at + B115200.char_time());
  com1.pump();
  com2.pump();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What tshark shows of each frame: its interface, its comment, its event type.
const std::vector<std::string> FIELDS = {"-T", "fields", "-e", "frame.interface_name", "-e", "frame.comment",
                                         "-e", "rtacser.eventtype"};

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += " " + w;
  return s;
}

TEST_F(capture, goes_live_to_tshark_on_a_pipe_each_sender_named_and_ends_when_tshark_leaves) {
  std::string tshark = which("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
  struct Case {
    const char* what;
    const char* options;
    std::vector<std::string> shown;  // interface, comment, event
  };
  const Case cases[] = {
      {"pcapng", "--pcap -",
       {me(1) + "\t\t0x02", me(1) + "\t[COLLISION]\t0x07", me(2) + "\t[COLLISION]\t0x07"}},
      // No senders: tshark names the pipe's one interface itself.
      {"classic pcap", "--pcap - --pcap-legacy", {"-\t\t0x02", "-\t\t0x07", "-\t\t0x07"}},
  };
  for (const Case& c : cases) {
    // tshark leaves after three frames; the monitor's next write finds it gone.
    auto p = shell(env(), shell_word(RS485BUS_PATH) + " monitor " + c.options + " " + bus_ + " | " + shell_word(tshark) +
                              " -l -i - -c 3" + joined(FIELDS) + " 2>/dev/null; echo \"monitor ${PIPESTATUS[0]}\"");
    ASSERT_TRUE(p->wait_error("monitoring")) << c.what << ": " << p->err();
    BusWire com1(address(), 1), com2(address(), 2);
    await_clients(3);
    send_exchange(com1, com2);
    for (Nanos until = monotonic_now() + KEEP_SENDING; p->running() && monotonic_now() < until;) {
      std::this_thread::sleep_for(BETWEEN_FRAMES);
      send_text(com1, "more\r", B115200, monotonic_now());
      com1.pump();
    }
    EXPECT_EQ(p->wait(10s), 0) << c.what << ": " << p->err();
    p->drain(10ms);
    std::vector<std::string> expected = c.shown;
    expected.push_back("monitor 0");
    EXPECT_EQ(lines(p->out()), expected) << c.what << ": " << p->err();
    // The lines went to standard error instead.
    EXPECT_NE(p->err().find(me(2) + " rate 115200 8N1: yours\\r  [COLLISION]"), std::string::npos)
        << c.what << ": " << p->err();
  }
}

TEST_F(capture, a_file_describes_each_sender_as_it_first_sends_in_strict_time_order) {
  std::string tshark = which("tshark"), capinfos = which("capinfos");
  if (tshark.empty() || capinfos.empty()) GTEST_SKIP() << "tshark and wireshark-common (scripts/setup) read it";
  std::filesystem::path pcap = dir_.path() / "bus.pcapng";
  auto monitor = rs485bus({"monitor", "--pcap", pcap.string(), bus_});
  ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
  {
    BusWire com1(address(), 1);
    await_clients(2);
    send_text(com1, "first\r", B115200, monotonic_now());
    com1.pump();
    // COM2 joins once COM1's frame is in the capture.
    ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(pcap) > 100; })) << monitor->err();
    BusWire com2(address(), 2);
    await_clients(3);
    send_exchange(com1, com2);
    ASSERT_TRUE(eventually([&] {
      monitor->drain(10ms);
      return monitor->out().find("yours") != std::string::npos;
    })) << monitor->out();
  }
  monitor->signal(SIGINT);
  ASSERT_EQ(monitor->wait(), 0) << monitor->err();

  std::string info = run_tool({capinfos, pcap.string()});
  for (const std::string& says :
       {std::string("File type: +Wireshark/... - pcapng\n"), std::string("Number of packets: +4\n"),
        std::string("Strict time order: +True\n"), std::string("Number of interfaces in file: 2\n"),
        "Interface #0 info:\n +Name = " + me(1) + "\n +Encapsulation = RTAC serial-line",
        "Interface #1 info:\n +Name = " + me(2) + "\n", std::string("Time precision = nanoseconds \\(9\\)")}) {
    EXPECT_TRUE(std::regex_search(info, std::regex(says))) << says << " in\n" << info;
  }
  std::vector<std::string> expected = {me(1) + "\t\t0x02", me(1) + "\t\t0x02", me(1) + "\t[COLLISION]\t0x07",
                                       me(2) + "\t[COLLISION]\t0x07"};
  std::vector<std::string> tshark_args = {tshark, "-r", pcap.string()};
  tshark_args.insert(tshark_args.end(), FIELDS.begin(), FIELDS.end());
  EXPECT_EQ(lines(run_tool(tshark_args)), expected);

  // The timeline's lanes are the senders the capture names.
  std::filesystem::path svg = dir_.path() / "bus.svg";
  run_tool({RS485BUS_PATH, "timeline", pcap.string(), "-o", svg.string(), "--rate", "115200"});
  std::string picture = slurp(svg);
  for (int com : {1, 2}) EXPECT_NE(picture.find(">" + me(com) + "<"), std::string::npos) << picture;
}

// A file in Wireshark's extcap folder for the length of a test.
class ExtcapLink {
 public:
  ExtcapLink(std::filesystem::path path, const std::string& text) : path_(std::move(path)) {
    std::ofstream(path_) << text;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~ExtcapLink() { std::filesystem::remove(path_); }
  ExtcapLink(const ExtcapLink&) = delete;
  ExtcapLink& operator=(const ExtcapLink&) = delete;

 private:
  std::filesystem::path path_;
};

TEST_F(capture, tshark_lists_the_bus_and_captures_it_through_the_extcap) {
  std::string tshark = which("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
  hub_ = serve();
  std::string iface = "rs485-" + bus_;
  // Wireshark calls it by the package's link, or a script may call the command.
  std::filesystem::path link = dir_.path() / "rs485bus-extcap";
  std::filesystem::create_symlink(RS485BUS_PATH, link);
  for (const std::vector<std::string>& program : {std::vector<std::string>{link.string()},
                                                  std::vector<std::string>{RS485BUS_PATH, "extcap"}}) {
    auto call = [&](std::vector<std::string> args) {
      args.insert(args.begin(), program.begin(), program.end());
      return run_tool(args);
    };
    EXPECT_NE(call({"--extcap-interfaces", "--extcap-version=4.0"})
                  .find("interface {value=" + iface + "}{display=RS-485 bus " + bus_ + "}\n"),
              std::string::npos)
        << program[0];
    EXPECT_EQ(call({"--extcap-dlts", "--extcap-interface", iface}),
              "dlt {number=250}{name=RTAC_SERIAL}{display=RTAC serial: the bus's frames}\n");
    EXPECT_NE(call({"--extcap-config", "--extcap-interface=" + iface}).find("{call=--frame}"), std::string::npos);
  }

  // tshark's own folder when it has one (no root needed), else the global one.
  std::map<std::string, std::string> tshark_env = env();
  tshark_env["HOME"] = dir_.path().string();
  std::string folders = run_tool({tshark, "-G", "folders"}, tshark_env);
  std::smatch found;
  bool personal = std::regex_search(folders, found, std::regex("Personal Extcap path:\\s*(\\S[^\\n]*)"));
  if (!personal && geteuid() != 0) GTEST_SKIP() << "tshark has only a global extcap folder: needs root";
  if (!personal && !std::regex_search(folders, found, std::regex("Extcap path:\\s*(\\S[^\\n]*)"))) {
    GTEST_SKIP() << "tshark names no extcap folder:\n" << folders;
  }
  std::filesystem::path folder = found[1].str();
  std::filesystem::create_directories(folder);
  // Named for this test's bus, and silent to any tshark but this test's: another
  // test's must not meet its interfaces twice.
  tshark_env["RS485_EXTCAP_TEST"] = bus_;
  ExtcapLink script(folder / ("rs485bus-extcap-" + bus_),
                    "#!/bin/sh\n[ \"$RS485_EXTCAP_TEST\" = " + shell_word(bus_) + " ] || exit 0\nexec " +
                        shell_word(RS485BUS_PATH) + " extcap \"$@\"\n");

  std::string listed = run_tool({tshark, "-D"}, tshark_env);
  EXPECT_NE(listed.find(". " + iface + " (RS-485 bus " + bus_ + ")\n"), std::string::npos) << listed;

  // Three frames, however late a loaded machine starts the extcap; a minute at most.
  std::vector<std::string> args = {tshark, "-l", "-i", iface, "-c", "3", "-a", "duration:60"};
  args.insert(args.end(), FIELDS.begin(), FIELDS.end());
  Process captured(rs485::test::ProcessOptions{args, {}, tshark_env, {}, false});
  await_clients(1);  // the extcap's monitor
  {
    BusWire com1(address(), 1), com2(address(), 2);
    await_clients(3);
    send_exchange(com1, com2);
    EXPECT_EQ(captured.wait(60s), 0) << captured.err();
  }
  captured.drain(10ms);
  EXPECT_EQ(lines(captured.out()), (std::vector<std::string>{me(1) + "\t\t0x02", me(1) + "\t[COLLISION]\t0x07",
                                                               me(2) + "\t[COLLISION]\t0x07"}))
      << captured.err();
  // tshark stopping it ends the extcap's monitor.
  EXPECT_TRUE(eventually([&] { return clients_now() == 0; })) << clients_now() << " still on the bus";
}

TEST_F(capture, the_extcap_ends_cleanly_when_wireshark_closes_its_fifo_or_sends_sigterm) {
  hub_ = serve();
  for (bool closes : {true, false}) {
    const char* what = closes ? "the FIFO closed" : "SIGTERM";
    std::filesystem::path fifo = dir_.path() / "fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Wireshark's end: open before the extcap's, as Wireshark does.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto extcap = rs485bus({"extcap", "--capture", "--extcap-interface", "rs485-" + bus_, "--fifo", fifo.string(),
                            "--frame", "gap"});
    std::string got;
    ASSERT_TRUE(eventually([&] {
      char buf[64];
      ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return got.size() >= 4;
    })) << what << ": " << extcap->err();
    EXPECT_EQ(got.substr(0, 4), "\x0a\x0d\x0d\x0a") << what;  // a pcapng section
    BusWire com1(address(), 1);
    if (closes) {
      reader.reset();
    } else {
      extcap->signal(SIGTERM);
    }
    // Frames after the FIFO closed: the next write finds no reader.
    for (Nanos until = monotonic_now() + KEEP_SENDING; extcap->running() && monotonic_now() < until;) {
      send_text(com1, "more\r", B115200, monotonic_now());
      com1.pump();
      std::this_thread::sleep_for(BETWEEN_FRAMES);
    }
    EXPECT_EQ(extcap->wait(10s), 0) << what << ": " << extcap->err();
    extcap->drain(10ms);
    EXPECT_EQ(extcap->err(), "") << what;
  }
}

}  // namespace
}  // namespace rs485::bus::test
