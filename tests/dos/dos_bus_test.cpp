// RS485.COM in DOSBox on the virtual bus beside Linux stations: DOSBox's COM1 is a
// nullmodem (transparent, no control-line escapes) that connects to a TCP listener
// of the hub. Each case runs the same traffic twice, once with every station on
// Linux and once with DOSBox playing one of them; every station's transcript must
// be the same both times.
//
// The traffic: master 1 (the DOS one, or Linux) sends &001HELLO and the quit word;
// then a Linux master 2 sends &001BYE, whose echo shows that remote 1 has dealt with
// everything before it. A remote ends only by a key, and a DOS one with its input
// redirected has no key to come (the end of its input ends the key test), so once
// its BYE echo is heard DOSBox is stopped with SIGTERM: it leaves cleanly, and its
// files (held in its buffers until then) are written out as it goes.
//
// A station's time-out is 60 ms of status reads: on a loaded host a station that
// gets no CPU for that long (DOSBox, whose emulated time then falls behind, above
// all) misses it, the word is asked again and its late answer may cross the next
// word on the line. Such a run is not the traffic compared: it is run again.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "dosbox.h"
#include "support/process.h"
#include "transcript.h"

namespace rs485::test {
namespace {

namespace fs = std::filesystem;

struct BusCase {
  const char* name;
  int rate;          // of every station, and of the hub's TCP listener
  bool dos_master;   // DOSBox runs master 1; otherwise remote 1
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

const BusCase BUS_CASES[] = {
    {"dos_remote_9600", 9600, false},
    {"dos_master_9600", 9600, true},
    {"dos_remote_115200", 115200, false},
    {"dos_master_115200", 115200, true},
};

constexpr const char* ECHO_1 = "Receive=Echo from remote_PC_1";
// A Linux master asks again while remote 1 does not answer: DOSBox may still be
// starting RS485 when the first word goes out.
constexpr int MAX_TRIES = 10;
// Runs of a case until one has no word asked again.
constexpr int MAX_RUNS = 8;

struct Transcripts {
  std::string master1, remote1, remote2, master2;
  std::string master1_status;
  int retries = 0;  // words a Linux master had to send remote 1 again
};

class dos_on_the_bus : public ::testing::TestWithParam<BusCase> {
 protected:
  void SetUp() override {
    dosbox_ = find_program("dosbox");
    if (!dosbox_) GTEST_SKIP() << "dosbox is not installed (apt-get install dosbox): RS485.COM not run";
  }

  // The last of up to MAX_RUNS runs, stopping at the first with no word asked again.
  Transcripts run_asked_once(const BusCase& c, bool with_dosbox) {
    Transcripts t;
    for (int n = 0; n < MAX_RUNS; n++) {
      t = run(c, with_dosbox);
      if (t.retries == 0 || HasFailure()) break;
    }
    return t;
  }

  Transcripts run(const BusCase& c, bool with_dosbox) {
    Transcripts t;
    TempDir runtime, dirs, drive, home;
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path().string()},
                                                 {"RS485_COM1", "bus:dos"}};
    auto station_file = [&](int address) {
      return std::to_string(address) + " 1 " + std::to_string(c.rate) + "\r\n";
    };
    auto linux_station = [&](const std::string& folder, int address) {
      dirs.write(folder + "/ADDR.DAT", station_file(address));
      return std::make_unique<Process>(
          ProcessOptions{{RS485TEST_PATH}, dirs.path() / folder, env, {"RS485_TRACE"}, false});
    };
    // Asks remote 1 until it answers; the answer's report, or the last time-out.
    auto until_echo = [&](Process& m, const std::string& word) {
      for (int i = 0; i < MAX_TRIES; i++) {
        std::size_t from = m.out().size();
        m.write(word + "\n");
        if (i > 0) t.retries++;
        if (!m.wait_output("\nCommand=", 20s, from)) return;
        if (m.out().find(ECHO_1, from) != std::string::npos) return;
      }
    };

    Process hub({{RS485BUS_PATH, "serve", "dos", "--tcp", "127.0.0.1:0", "--tcp-rate", std::to_string(c.rate)},
                 dirs.path(), env, {}, false});
    EXPECT_TRUE(hub.wait_error("serving bus")) << hub.err();
    std::smatch port;
    const std::string& said = hub.err();
    if (!std::regex_search(said, port, std::regex("tcp stations at 127\\.0\\.0\\.1:([0-9]+)"))) {
      ADD_FAILURE() << "no TCP listener: " << said;
      return t;
    }
    const std::string serial1 = "nullmodem server:127.0.0.1 port:" + port[1].str() + " transparent:1";

    std::unique_ptr<Process> dos, master1, remote1;
    if (with_dosbox) {
      fs::copy_file(RS485_COM_PATH, drive.path() / "RS485.COM");
      drive.write("ADDR.DAT", station_file(c.dos_master ? 0 : 1));
      drive.write("IN.TXT", c.dos_master ? dos_lines({"&001HELLO", "q"}) : "");
      drive.write("STATUS.BAT", status_batch());
    }
    if (!with_dosbox || c.dos_master) remote1 = linux_station("remote1", 1);
    auto remote2 = linux_station("remote2", 2);
    for (Process* r : {remote1.get(), remote2.get()}) {
      if (r != nullptr) {
        EXPECT_TRUE(r->wait_output("This is a Remote PC")) << r->out();
      }
    }
    auto dosbox_run = [&] {
      // In client mode DOSBox connects once, at start: the listener is up already.
      return start_dosbox(*dosbox_, home, drive.path(), serial1, "RS485 < IN.TXT > OUT.TXT\nCALL STATUS.BAT\n");
    };
    if (with_dosbox && c.dos_master) {
      dos = dosbox_run();
      EXPECT_TRUE(dos->wait(60s)) << "DOSBox did not finish";
      t.master1 = unix_line_ends(read_file(drive.path() / "OUT.TXT"));
      t.master1_status = status_in(drive.path());
    } else {
      if (with_dosbox) {
        dos = dosbox_run();
        // The shell makes OUT.TXT as it starts RS485, after DOSBox has connected.
        EXPECT_TRUE(eventually_exists(drive.path() / "OUT.TXT")) << dos->out() << dos->err();
        auto list = std::make_unique<Process>(ProcessOptions{{RS485BUS_PATH, "list"}, dirs.path(), env, {}, false});
        list->wait();
        EXPECT_NE(list->out().find("  tcp 127.0.0.1:"), std::string::npos) << "DOSBox is not on the bus:\n"
                                                                          << list->out();
      }
      master1 = linux_station("master1", 0);
      EXPECT_TRUE(master1->wait_output("Command="));
      until_echo(*master1, "&001HELLO");
      master1->write("q\n");
      auto status = master1->wait();
      t.master1 = master1->out();
      t.master1_status = status ? std::to_string(*status) : "still running";
    }

    auto master2 = linux_station("master2", 0);
    EXPECT_TRUE(master2->wait_output("Command="));
    until_echo(*master2, "&001BYE");
    master2->close_input();
    EXPECT_EQ(master2->wait(), 0);
    t.master2 = master2->out();

    for (Process* r : {remote1.get(), remote2.get()}) {
      if (r == nullptr) continue;
      EXPECT_TRUE(r->wait_output("Receive=&001BYE"));
      EXPECT_TRUE(r->wait_output("\n", 20s, r->out().rfind("Receive=&001BYE"))) << r->out();
      r->write("k");  // a key ends a remote
      EXPECT_EQ(r->wait(), 0);
    }
    t.remote2 = remote2->out();
    if (remote1) {
      t.remote1 = remote1->out();
    } else {
      dos->signal(SIGTERM);
      EXPECT_TRUE(dos->wait(30s)) << "DOSBox did not stop";
      t.remote1 = unix_line_ends(read_file(drive.path() / "OUT.TXT"));
    }
    return t;
  }

  static bool eventually_exists(const fs::path& p) {
    for (int i = 0; i < 1000 && !fs::exists(p); i++) std::this_thread::sleep_for(20ms);
    return fs::exists(p);
  }

  std::optional<fs::path> dosbox_;
};

TEST_P(dos_on_the_bus, every_transcript_is_what_linux_stations_print) {
  const BusCase& c = GetParam();
  Transcripts linux_only = run_asked_once(c, false);
  Transcripts with_dos = run_asked_once(c, true);
  ASSERT_EQ(linux_only.retries, 0) << "a Linux remote 1 did not answer at once in " << MAX_RUNS << " runs";
  EXPECT_NE(with_dos.master1.find(ECHO_1), std::string::npos) << with_dos.master1;
  EXPECT_EQ(with_dos.master1_status, "0");
  EXPECT_EQ(linux_only.master1_status, "0");
  const std::pair<const char*, std::string Transcripts::*> stations[] = {
      {"master 1", &Transcripts::master1},
      {"remote 1", &Transcripts::remote1},
      {"remote 2", &Transcripts::remote2},
      {"master 2", &Transcripts::master2},
  };
  for (const auto& [who, transcript] : stations) {
    const std::string& got = with_dos.*transcript;
    const std::string& want = linux_only.*transcript;
    if (with_dos.retries == 0) {
      EXPECT_EQ(got, want) << who;
    } else {
      // A word asked again shows in the transcripts; what one asking gives still does.
      EXPECT_TRUE(in_order(got, want)) << who << " after " << with_dos.retries << " words again:\n" << got
                                       << "\nwanted, in order:\n" << want;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(cases, dos_on_the_bus, ::testing::ValuesIn(BUS_CASES),
                         [](const ::testing::TestParamInfo<BusCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace rs485::test
