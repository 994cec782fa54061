/*
 * Runs the rs485bus program as a child process, command by command, and checks its output, its
 * error text and its exit status. The stations on the bus are BusWire objects or bare connections
 * inside the test process, so the pid the program prints for them is the test's own. Tests that
 * need a bus wait until the expected clients have joined, and often until a character was heard,
 * before they ask the program about it. After a child has ended, a last drain collects what is
 * left in its pipes, and only then is its text compared.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "wire/bus_wire.h"
#include "wire/client.h"
#include "wire/runtime_dir.h"
#include "common/version.h"
#include "bus_fixture.h"

namespace rs485::bus::test {
namespace {

// The divisor counts down from 115200: 115200 / 12 = 9600. At 8N1 a character is 10 bits, about
// 1.04 ms, which the send times below rely on.
const Frame B9600{12, UART_LCR_WLEN8};
using rs485bus_tool = BusTest;

TEST_F(rs485bus_tool, monitor_prints_each_line_with_its_sender_and_totals_at_the_end) {
  std::filesystem::path log = dir_.path() / "bus.log";
  auto monitor = rs485bus({"monitor", "-x", "--log", log.string(), bus_});
  // The monitor must be listening before anything is sent, or the line could pass before it
  // joined. Its "monitoring" message goes to standard error, which keeps standard output equal to
  // the log.
  ASSERT_TRUE(eventually([&] {
    monitor->drain(1ms);
    return monitor->err().find("monitoring") != std::string::npos;
  })) << monitor->err();
  BusWire a(address(), 1);
  ASSERT_TRUE(a.connected()) << a.problem();
  // The two clients are the monitor and station a.
  await_clients(2);
  send_text(a, "HELLO\x07\r", B9600, monotonic_now());
  std::string sender = "pid " + std::to_string(getpid()) + " COM1 rate 9600 8N1: ";
  // A newline in the output means the whole line has been printed, so the search below cannot meet
  // half of it.
  ASSERT_TRUE(monitor->wait_output("\n")) << monitor->out() << monitor->err();
  EXPECT_NE(monitor->out().find(sender + "48 45 4c 4c 4f 07 0d |HELLO\\x07\\r|"), std::string::npos)
      << monitor->out();
  // SIGINT is the normal way to end a monitor: it prints its totals and exits with 0. The 7 bytes
  // are HELLO, the 0x07 and the CR.
  monitor->signal(SIGINT);
  EXPECT_EQ(monitor->wait(), 0);
  monitor->drain(10ms);
  EXPECT_NE(monitor->out().find("1 lines, 7 bytes, 0 collisions"), std::string::npos) << monitor->out();
  std::stringstream logged;
  logged << std::ifstream(log).rdbuf();
  // The log is what was shown, under a line that names the version and the bus.
  std::string header = std::string("# rs485bus ") + RS485_VERSION + " monitor of bus '" + bus_ + "', started ";
  ASSERT_EQ(logged.str().substr(0, header.size()), header) << logged.str();
  // Everything after the header's newline must match standard output byte for byte, the totals at
  // the end included.
  EXPECT_EQ(logged.str().substr(logged.str().find('\n') + 1), monitor->out());
}

// The hub tells a monitor which senders are stations of ours, and their address,
// whether they joined before the monitor or after it.
TEST_F(rs485bus_tool, monitor_names_stations_of_ours_by_their_address) {
  auto hub = serve();
  std::string pid = " pid " + std::to_string(getpid());
  // Each pass makes its own stations and its own monitor on the same hub. The first pass tests
  // what the hub tells a newcomer about those already there, the second what it tells a monitor
  // that is already watching.
  for (bool stations_first : {true, false}) {
    SCOPED_TRACE(stations_first ? "stations first" : "monitor first");
    std::unique_ptr<Process> monitor;
    auto watch = [&] {
      monitor = rs485bus({"monitor", bus_});
      ASSERT_TRUE(monitor->wait_error("monitoring")) << monitor->err();
    };
    if (!stations_first) watch();
    // Address 0 is shown as "master", address 5 as "remote 5"; the third station gives none. The
    // hub is already served, so none of them may start one.
    BusWire master(address(), 1, BusWire::Options{.start_hub = false, .address = 0}),
        remote(address(), 2, BusWire::Options{.start_hub = false, .address = 5}),
        unnamed(address(), 3, BusWire::Options{.start_hub = false});
    if (stations_first) {
      await_clients(3);
      watch();
    }
    // The starts lie 20 ms apart and the longest text, 5 characters, takes about 5.2 ms, so the
    // lines neither overlap nor collide.
    Nanos at = monotonic_now();
    send_text(master, "&005\r", B9600, at);
    send_text(remote, "ok\r", B9600, at + 20 * MILLISECOND);
    send_text(unnamed, "?\r", B9600, at + 40 * MILLISECOND);
    // This is the last line sent, so once it is shown the two before it are in the output too and
    // can be searched without waiting.
    EXPECT_TRUE(monitor->wait_output(pid + " COM3 rate 9600 8N1: ?\\r")) << monitor->out();
    EXPECT_NE(monitor->out().find(" master" + pid + " COM1 rate 9600 8N1: &005\\r"), std::string::npos);
    EXPECT_NE(monitor->out().find(" remote 5" + pid + " COM2 rate 9600 8N1: ok\\r"), std::string::npos);
    monitor->signal(SIGINT);
    EXPECT_EQ(monitor->wait(), 0);
  }
}

TEST_F(rs485bus_tool, list_shows_who_is_on_each_bus_and_stale_ones) {
  auto hub = serve();
  BusWire a(address(), 1, BusWire::Options{.start_hub = false}),
      e(address(true), 2, BusWire::Options{.start_hub = false, .address = 7});  // a station of address 7
  await_clients(2);
  // One character from a gives the hub a framing to list for it. Station e stays silent, so that
  // the list has one station of each kind.
  a.transmit('x', B9600, monotonic_now());
  // Once e has heard the character, the hub has handled it, and the list that follows must show
  // a's framing.
  ASSERT_TRUE(await_heard(e, 1));
  auto list = rs485bus({"list"});
  EXPECT_EQ(list->wait(), 0);
  list->drain(10ms);
  std::string me = "pid " + std::to_string(getpid()) + " station ";
  EXPECT_NE(list->out().find("bus " + bus_ + ": hub pid " + std::to_string(hub->pid()) + ", 2 on it"),
            std::string::npos) << list->out();
  EXPECT_NE(list->out().find(me + "COM1 9600 8N1\n"), std::string::npos) << list->out();
  EXPECT_NE(list->out().find(me + "COM2 (silent so far) echo address 7\n"), std::string::npos) << list->out();

  // SIGKILL leaves the hub no chance to clean up, so its socket file stays behind and the bus must
  // be listed as stale. The wait makes sure the process is gone before the second list.
  hub->signal(SIGKILL);
  hub->wait();
  auto after = rs485bus({"list"});
  EXPECT_EQ(after->wait(), 0);
  after->drain(10ms);
  EXPECT_NE(after->out().find("bus " + bus_ + ": stale"), std::string::npos) << after->out();
}

// One bus named, and every bus as one JSON document that python3 reads; a stale
// bus beside the served one.
TEST_F(rs485bus_tool, list_shows_one_bus_by_name_and_all_of_them_in_json) {
  auto hub = serve();
  BusWire a(address(), 1, BusWire::Options{.start_hub = false}),
      e(address(true), 2, BusWire::Options{.start_hub = false, .address = 7});
  await_clients(2);
  a.transmit('x', B9600, monotonic_now());
  ASSERT_TRUE(await_heard(e, 1));
  // A socket nobody listens on any more: a bus whose hub died.
  std::string stale = bus_ + "-stale";
  {
    // The socket is bound but never listens, and closing it at the end of this block does not
    // remove its file: what is left looks like a dead hub's socket.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::string path = (folder() / (stale + ".sock")).string();
    // The copy below takes no terminating NUL; the zeroed structure supplies it, which is why the
    // path must be strictly shorter than the field.
    ASSERT_LT(path.size(), sizeof at.sun_path);
    std::memcpy(at.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  }
  // Each bus in a line: name, state, hub pid, and its stations as COM:FRAMING:ECHO:ADDRESS.
  const std::string summary =
      "import sys, json\n"
      "d = json.loads(sys.stdin.read())\n"
      "for b in d['buses']:\n"
      "  s = ' '.join('%d:%s:%s:%s' % (t['com'], t['framing'], t['echo'], t['address']) for t in b.get('stations', []))\n"
      "  print(b['name'], b['state'], b.get('hub_pid') == int(sys.argv[1]), b.get('faults', {}).get('summary'), s,"
      " len(b.get('links', [])), len(b.get('monitors', [])))\n";
  // Python prints a JSON null as None: station 1 has no address, and station 2 has no framing as
  // it never sent. The last two numbers count links and monitors, none here.
  const std::string served = bus_ + " served True none 1:9600 8N1:False:None 2:None:True:7 0 0\n";
  struct Listing {
    std::vector<std::string> args;
    std::string shown;  // for --json, as `summary` tells it
  };
  // A stale bus has no hub pid, no fault summary and no stations, so its line reads False, None
  // and then an empty station list, which leaves two spaces before the zeros. The served bus comes
  // first in the document that holds both.
  const Listing cases[] = {
      {{"list", bus_}, "bus " + bus_ + ": hub pid "},
      {{"list", stale}, "bus " + stale + ": stale"},
      {{"list", "--json"}, served + stale + " stale False None  0 0\n"},
      {{"list", bus_, "--json"}, served},
  };
  for (const Listing& c : cases) {
    auto list = rs485bus(c.args);
    ASSERT_EQ(list->wait(), 0) << list->err();
    list->drain(10ms);
    SCOPED_TRACE(list->out());
    if (c.args.back() != "--json") {
      EXPECT_TRUE(list->out().starts_with(c.shown));
      // With a name given, only that bus may appear: 4 lines for the served one with its two
      // stations, a single line for the stale one.
      EXPECT_EQ(std::count(list->out().begin(), list->out().end(), '\n'), c.args[1] == bus_ ? 4 : 1);
      continue;
    }
    // The script compares the hub pid itself, against its first argument, because the pid changes
    // from run to run and could not stand in the expected text.
    Process python({{rs485::test::which("python3"), "-c", summary, std::to_string(hub->pid())}, dir_.path(), {}, {}, false});
    python.write(list->out());
    // The script reads its input to the end, so without this it would wait forever.
    python.close_input();
    EXPECT_EQ(python.wait(), 0) << python.err();
    python.drain(10ms);
    EXPECT_EQ(python.out(), c.shown);
  }
  // Standard output full or closed: said, and status 1.
  for (const char* out : {"> /dev/full", ">&-"}) {
    // The program's path arrives as the shell's $0, which spares quoting it inside the script.
    // With exec the program takes the shell's place, so the status is its own. Writes to /dev/full
    // fail for lack of space; ">&-" starts the program with no standard output at all.
    Process p({{"/bin/sh", "-c", std::string("exec \"$0\" list --json ") + out, RS485BUS_PATH}, dir_.path(), env(),
               {}, false});
    EXPECT_EQ(p.wait(), 1) << out;
    p.drain(10ms);
    EXPECT_NE(p.err().find("rs485bus: cannot write standard output: "), std::string::npos) << p.err();
  }
  // A stale bus is listed with status 0, but a name with no bus behind it is an error with status
  // 1.
  auto missing = rs485bus({"list", "nosuch"});
  EXPECT_EQ(missing->wait(), 1);
  missing->drain(10ms);
  EXPECT_NE(missing->err().find("no bus 'nosuch' in "), std::string::npos) << missing->err();
}

// More entries than a dozen messages hold: more than the socket queues at once, so
// the hub must go on sending as `list` reads.
TEST_F(rs485bus_tool, list_shows_every_station_of_a_bus_too_big_for_one_message) {
  // Tied to the size of a message, so the roster keeps needing a dozen of them if that size
  // changes.
  const std::size_t stations = ROSTER_ENTRIES_PER_MESSAGE * 12;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Each client holds a descriptor here, and 256 more are left for everything else. The soft limit
  // is raised as far as the hard one allows and never lowered; if that is not enough, the test is
  // skipped.
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, stations + 256));
  if (setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < stations + 256) {
    GTEST_SKIP() << "needs " << stations + 256 << " open files (ulimit -n)";
  }
  auto hub = serve();  // it inherits the limit
  // Clients that only join, each with an address of its own.
  std::vector<UniqueFd> joined;
  // The address moves on only after a connection has succeeded, so a busy answer tries the same
  // one again and the stations end up with 1 to `stations`, without a gap or a repeat.
  for (std::size_t a = 1; joined.size() < stations;) {
    Hello hello;
    hello.pid = static_cast<std::uint32_t>(getpid());
    hello.com = 1;
    hello.address = static_cast<std::int32_t>(a);
    Connection c = connect_bus(bus_, hello, false);
    if (c.status == ConnectStatus::busy) continue;  // the backlog is full for a moment
    ASSERT_EQ(c.status, ConnectStatus::connected) << c.error;
    joined.push_back(std::move(c.fd));
    a++;
  }
  // A finished connect on this side does not mean that the hub has listed the client yet.
  await_clients(stations);
  auto list = rs485bus({"list"});
  EXPECT_EQ(list->wait(), 0);
  list->drain(10ms);
  EXPECT_NE(list->out().find(", " + std::to_string(stations) + " on it,"), std::string::npos)
      << list->out().substr(0, 200);
  std::istringstream lines(list->out());
  // Indexed by address, with element 0 unused. The 9 skipped below is the length of " address ",
  // and at() throws on an address outside the range instead of writing past the end.
  std::vector<int> seen(stations + 1);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.rfind(" address "); at != std::string::npos) seen.at(std::stoul(line.substr(at + 9)))++;
  }
  // Counting the ones catches both faults: a missing station leaves a 0 and a repeated one a 2,
  // and either makes the count fall short.
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), static_cast<std::ptrdiff_t>(stations))
      << "each station once";
}

TEST_F(rs485bus_tool, fault_changes_what_every_station_hears_and_list_counts_it) {
  auto hub = serve();
  BusWire a(address(), 1, BusWire::Options{.start_hub = false}), b(address(), 2, BusWire::Options{.start_hub = false}),
      c(address(), 3, BusWire::Options{.start_hub = false});
  await_clients(3);
  // Puts "fault" and the bus name before the options, and waits for the command to end, so its
  // setting has been sent before the next character is.
  auto fault = [&](std::vector<std::string> options) {
    options.insert(options.begin(), {"fault", bus_});
    auto p = rs485bus(options);
    EXPECT_EQ(p->wait(), 0) << p->err();
    p->drain(10ms);
    return p->out();
  };
  // Sends `text` from a; returns what b shows by `after` past its end, once b has it all.
  auto exchange = [&](std::string_view text, Nanos after = SECOND) {
    // The count is taken before sending, since b's total runs on from the earlier steps of this
    // test.
    std::uint64_t heard = b.chars_heard();
    Nanos start = monotonic_now();
    send_text(a, text, B9600, start);
    EXPECT_TRUE(await_heard(b, heard + text.size()));
    // The time handed over may lie in the future: b's receiver is asked as if it were that late,
    // so nobody has to wait for it. For HELLO it is 5 characters, about 5.2 ms, plus `after`.
    return take_due(b, B9600, start + text.size() * B9600.char_time() + after);
  };

  // With probability 1 every character is hit, so the outcome does not depend on chance; only
  // which bit flips does.
  EXPECT_EQ(fault({"--flip", "1", "--seed", "5"}), "bus " + bus_ + ": faults: flip 1 (0 so far), seed 5\n");
  std::string flipped = bytes_of(exchange("HELLO"));
  ASSERT_TRUE(await_heard(c, 5));
  EXPECT_EQ(bytes_of(take_due(c, B9600, monotonic_now() + SECOND)), flipped) << "the same error for everyone";
  ASSERT_EQ(flipped.size(), 5u);
  // XOR leaves just the changed bits, so a popcount of 1 means exactly one bit of each character
  // was flipped.
  for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(std::popcount(unsigned(std::uint8_t(flipped[i] ^ "HELLO"[i]))), 1);

  // Clearing in the same command ends the flips before the line is held low for 5 ms.
  fault({"--clear", "--stuck-low", "5"});
  std::vector<RxChar> held;
  ASSERT_TRUE(eventually([&] {
    b.pump();
    auto got = take_due(b, B9600, monotonic_now() + SECOND);
    held.insert(held.end(), got.begin(), got.end());
    return !held.empty();
  }));
  // At 9600 the 5 ms last for nearly five characters, yet a UART reports a line held low as one
  // break and then waits for it to rise, so b gets a single character.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].errors, UART_LSR_BI | UART_LSR_FE);

  fault({"--drop", "1"});
  std::this_thread::sleep_for(10ms);  // past the hold: what b takes in next is after it
  send_text(a, "x", B9600, monotonic_now());
  // Dropping must be off again before the y goes out, or it would be lost like the x. The delay is
  // in microseconds: 200000 are 200 ms.
  fault({"--drop", "0", "--delay", "200000"});
  // The lost x never comes; the y comes 200 ms late.
  EXPECT_TRUE(exchange("y", 100 * MILLISECOND).empty());
  // The exchange above looked only 100 ms past the y's end, too early for a delay of 200 ms.
  // Looking a second ahead finds it, and finds it alone: an x that was merely late would show up
  // here as well.
  EXPECT_EQ(bytes_of(take_due(b, B9600, monotonic_now() + SECOND)), "y");

  auto list = rs485bus({"list"});
  EXPECT_EQ(list->wait(), 0);
  list->drain(10ms);
  // Seed 5 was set by the very first command, so it outlives --clear.
  EXPECT_NE(list->out().find("  faults: delay 200000 us (1 so far), seed 5\n"), std::string::npos) << list->out();
  // The counts outlive --clear too and add up the whole test: 5 flipped in HELLO, the x dropped,
  // the y delayed and one hold.
  EXPECT_NE(fault({"--clear"}).find("faults: none (so far 5 flipped, 1 dropped, 1 delayed, 1 holds low, 0 babbled)\n"),
            std::string::npos);
}

// The folder's mode keeps strangers out already; the hub's own check on the peer's
// uid is tested by letting them into the folder.
TEST_F(rs485bus_tool, the_hub_refuses_a_peer_of_another_user) {
  // Only root can start a process as another user, so an ordinary run skips this test.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
  }
  // The other user has to get through the folder to the socket, or the refusal would come from the
  // file system and not from the hub.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::map<std::string, std::string> open{{OPEN_FOLDER_ENV, "1"}};
  auto hub = serve(open);
  rs485::test::ProcessOptions o;
  o.argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", RS485BUS_PATH,
            "monitor", bus_};
  // The refused client needs the same variable as the hub, on top of the usual environment; insert
  // keeps a value that is already there.
  o.env = env();
  o.env.insert(open.begin(), open.end());
  rs485::test::Process stranger(o);
  auto status = stranger.wait();
  stranger.drain(10ms);
  // The status is empty if the process did not end in time, so that is ruled out before the value
  // is read.
  ASSERT_TRUE(status) << "the refused client hung";
  EXPECT_EQ(*status, 1) << stranger.err();
  EXPECT_NE(stranger.err().find("access refused"), std::string::npos) << stranger.err();
}

TEST_F(rs485bus_tool, help_prints_the_usage_and_a_mistake_one_line_and_status_2) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // `says` is only searched for within the output, so a row may hold just the telling part of a
  // message. No hub runs while these rows are tried: each mistake must be found from the arguments
  // alone.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: rs485bus COMMAND"},
      {{"help", "monitor"}, 0, "Usage: rs485bus monitor"},
      {{"serve", "--help"}, 0, "Usage: rs485bus serve NAME"},
      {{"monitor", "no/such"}, 2, "'no/such' is not a bus name"},
      {{"serve"}, 2, "serve takes one bus name"},
      {{"serve", "--help"}, 0, "--tcp [ADDR:]PORT"},
      {{"serve", "--help"}, 0, "--tcp-idle SECONDS"},
      {{"serve", "b", "--tcp-idle", "0"}, 2, "'0' is not a number of seconds (1 to 31622400)"},
      {{"serve", "b", "--tcp-idle", "1.5"}, 2, "'1.5' is not a number of seconds"},
      {{"serve", "b", "--tcp-idle"}, 2, "--tcp-idle needs a value"},
      {{"serve", "b", "--tcp-rate", "9600"}, 2, "--tcp-rate belongs after a --tcp"},
      {{"serve", "b", "--tcp", "1.2.3:4"}, 2, "'1.2.3:4' is not [ADDR:]PORT"},
      {{"serve", "b", "--tcp", "0", "--tcp-rate", "1000"}, 2, "'1000' is not a rate"},
      {{"serve", "b", "--tcp", "0", "--tcp-format", "8X1"}, 2, "'8X1' is not a framing"},
      {{"serve", "b", "--tcp"}, 2, "--tcp needs a value"},
      {{"frobnicate"}, 2, "no command frobnicate"},
      {{"pty", "--help"}, 0, "Usage: rs485bus pty [--echo] NAME LINK[:FRAME]..."},
      {{"help", "pty"}, 0, "LINK -> /dev/pts/N"},
      {{"pty"}, 2, "pty needs a bus name and at least one link"},
      {{"pty", "b"}, 2, "pty needs at least one link after the bus name"},
      {{"pty", "no/such", "x"}, 2, "'no/such' is not a bus name"},
      {{"pty", "--loud", "b", "x"}, 2, "unknown option --loud"},
      {{"pty", "b", ":8N1"}, 2, "':8N1' is not LINK or LINK:FRAME"},
      {{"pty", "b", "x", "x:8E1"}, 2, "link x is named twice"},
      {{}, 2, "which command?"},
      {{"list", "x", "y"}, 2, "list takes one bus name at most"},
      {{"list", "--yaml"}, 2, "unknown option --yaml"},
      {{"list", "no/such"}, 2, "'no/such' is not a bus name"},
      {{"monitor", "--log"}, 2, "--log needs a file"},
      {{"monitor", "--pcap"}, 2, "--pcap needs a file"},
      {{"monitor", "--pcap-legacy", "b"}, 2, "--pcap-legacy goes with --pcap FILE"},
      {{"help", "extcap"}, 0, "Usage: rs485bus extcap --extcap-interfaces"},
      {{"extcap", "--bogus"}, 2, "unknown option --bogus"},
      {{"extcap", "--capture", "--extcap-interface", "lab"}, 2, "'lab' is no interface of rs485bus (rs485-BUS)"},
      {{"extcap", "--extcap-dlts"}, 2, "--extcap-dlts, --extcap-config and --capture need --extcap-interface"},
      {{"extcap", "--extcap-interface=rs485-b"}, 2, "which of --extcap-interfaces, --extcap-dlts"},
      {{"extcap", "--capture", "--extcap-interface", "rs485-b"}, 2, "--capture needs --fifo PATH"},
      {{"extcap", "--extcap-interface", "rs485-b", "--frame", "gap=x"}, 2, "--frame takes line, gap, gap=N"},
      {{"monitor", "--frame", "gap=0"}, 2, "--frame takes line, gap, gap=N (N > 0) or modbus, not 'gap=0'"},
      {{"monitor", "--color", "yes"}, 2, "--color takes auto, always or never, not 'yes'"},
      {{"help", "timeline"}, 0, "Usage: rs485bus timeline FILE -o OUT.svg"},
      {{"timeline", "a.log"}, 2, "timeline needs -o FILE for the SVG"},
      {{"timeline", "-o", "x.svg"}, 2, "timeline takes a --log or --pcap file"},
      {{"timeline", "a", "b", "-o", "x.svg"}, 2, "timeline draws one file"},
      {{"timeline", "a", "-o", "x.svg", "--rate", "7"}, 2, "'7' is not a rate"},
      {{"help", "fault"}, 0, "Usage: rs485bus fault NAME"},
      {{"fault"}, 2, "fault takes a bus name first"},
      {{"fault", "b", "--flip", "1.5"}, 2, "--flip takes a probability from 0 to 1, not '1.5'"},
      {{"fault", "b", "--drop", "0.1x"}, 2, "--drop takes a probability from 0 to 1, not '0.1x'"},
      {{"fault", "b", "--stuck-low", "-1"}, 2, "--stuck-low takes milliseconds from 0 to 600000"},
      {{"fault", "b", "--delay", "99999999"}, 2, "--delay takes microseconds from 0 to 10000000"},
      {{"fault", "b", "--seed"}, 2, "--seed needs a value"},
      {{"fault", "b", "--babble", "on"}, 2, "unknown option on"},
      {{"serve", "b", "--rfc2217", "x:1"}, 2, "'x:1' is not [ADDR:]PORT"},
      {{"help", "bridge"}, 0, "Usage: rs485bus bridge [--listen-only]"},
      {{"bridge", "b"}, 2, "bridge takes a bus name and a gensio string"},
      {{"bridge", "b", "serialdev,/dev/x", "more"}, 2, "bridge takes a bus name and a gensio string"},
      {{"bridge", "--echo", "eat", "b", "serialdev,/dev/x"}, 2, "--echo takes strip or keep, not 'eat'"},
      {{"bridge", "--rate", "1000", "b", "serialdev,/dev/x"}, 2, "'1000' is not a rate"},
      {{"bridge", "--rate"}, 2, "--rate needs a value"},
      {{"bridge", "--loud", "b", "x,y"}, 2, "unknown option --loud"},
      {{"bridge", "no/such", "x,y"}, 2, "'no/such' is not a bus name"},
      {{"bridge", "b", "nonsense"}, 2, "a gensio string has at least one comma"},
  };
  for (const Case& c : cases) {
    auto p = rs485bus(c.args);
    EXPECT_EQ(p->wait(), c.status) << testing::PrintToString(c.args);
    p->drain(10ms);
    // Help that was asked for goes to standard output and leaves standard error empty; for a
    // mistake it is the other way round.
    if (c.status == 0) {
      EXPECT_NE(p->out().find(c.says), std::string::npos) << p->out();
      EXPECT_EQ(p->err(), "");
      continue;
    }
    // A mistake is named in one line, without the whole usage after it.
    EXPECT_EQ(p->out(), "");
    EXPECT_TRUE(p->err().starts_with("rs485bus: ")) << p->err();
    EXPECT_NE(p->err().find(c.says), std::string::npos) << p->err();
    EXPECT_TRUE(p->err().ends_with("\ntry 'rs485bus --help'\n")) << p->err();
    // Two newlines: one after the message, one after the hint to try --help.
    EXPECT_EQ(std::count(p->err().begin(), p->err().end(), '\n'), 2) << p->err();
  }
  // Here the arguments are right and the failure comes from the bus's state, so the status is 1
  // and not 2.
  auto hub = serve();
  auto twice = rs485bus({"serve", bus_});
  EXPECT_EQ(twice->wait(), 1);
  twice->drain(10ms);
  EXPECT_NE(twice->err().find("already served"), std::string::npos) << twice->err();
}

// Needs no bus: the version is answered before any bus folder is looked at.
TEST(rs485bus_version, both_spellings_print_the_build_version_alone) {
  // Starts the program without the fixture, so no bus folder is prepared for it.
  auto run = [](std::vector<std::string> args) {
    rs485::test::ProcessOptions o;
    o.argv = {RS485BUS_PATH};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(o);
    auto status = p->wait();
    p->drain(10ms);
    // A spelling alone must give 0, anything after it makes a usage mistake with 2. A process that
    // never ended has an empty status, which equals neither.
    EXPECT_EQ(status, args.size() == 1 ? 0 : 2) << args[0];
    return p;
  };
  for (const char* spelling : {"--version", "version"}) {
    auto p = run({spelling});
    EXPECT_EQ(p->out(), std::string("rs485bus ") + RS485_VERSION + "\n") << spelling;
    EXPECT_EQ(p->err(), "") << spelling;
  }
  auto extra = run({"version", "now"});
  EXPECT_NE(extra->err().find("version takes no arguments"), std::string::npos) << extra->err();
}

}  // namespace
}  // namespace rs485::bus::test
