// Stations as processes on a private virtual bus: the whole link, end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>
#include <thread>

#include "e2e/bus_link.h"

namespace rs485::test {
namespace {

std::string concat_hex(int address) {
  char text[8];
  std::snprintf(text, sizeof text, "&%03X", address);
  return text;
}

TEST_F(bus_link, one_command_end_to_end) {
  auto r1 = remote(1), r2 = remote(2);
  auto m = master();
  command(*m, "&001HELLO");
  m->write("q\n");
  ASSERT_EQ(m->wait(), 0);
  EXPECT_EQ(m->out(), start_up_report(0, 1, 115200) + "\nCommand=Receive=Echo from remote_PC_1\nCommand=");
  for (auto* r : {r1.get(), r2.get()}) {
    ASSERT_TRUE(r->wait_output("Receive=q --> Receive a Error Comand\n"));
    r->write("k");  // a key ends a remote
    EXPECT_EQ(r->wait(), 0);
  }
  EXPECT_EQ(r1->out(), start_up_report(1, 1, 115200) +
                           "Receive=&001HELLO --> this is my command\n"
                           "Receive=q --> Receive a Error Comand\n");
  EXPECT_EQ(r2->out(), start_up_report(2, 1, 115200) +
                           "Receive=&001HELLOReceive=Echo from remote_PC_1 --> Receive a Error Comand\n"
                           "Receive=q --> Receive a Error Comand\n");
}

// Past a handful of stations the hub hands idle ones whole lines in batches, late:
// each remote must still print every line, in order, as it would on a small bus.
TEST_F(bus_link, on_a_big_bus_every_remote_prints_every_line_in_order) {
  constexpr int REMOTES = 24;
  std::vector<std::unique_ptr<Process>> remotes;
  for (int a = 1; a <= REMOTES; a++) remotes.push_back(remote(a));
  auto m = master();
  std::vector<std::string> words = {"HELLO", "&0FF"};  // not addressed; nobody at 255
  for (int a = REMOTES; a >= 1; a -= 3) words.push_back(concat_hex(a));
  for (int a = 1; a <= REMOTES; a += 5) words.push_back(concat_hex(a) + "again");
  for (const std::string& w : words) {
    command(*m, w);
    int to = w[0] == '&' ? std::stoi(w.substr(1, 3), nullptr, 16) : 0;
    EXPECT_EQ(last_report(*m), to >= 1 && to <= REMOTES ? "Receive=Echo from remote_PC_" + std::to_string(to)
                                                         : "Receive=Timeout")
        << w;
  }
  for (int a = 1; a <= REMOTES; a++) {
    std::string want = start_up_report(a, 1, 115200);
    for (const std::string& w : words) {
      want += "Receive=" + w;
      int to = w[0] == '&' ? std::stoi(w.substr(1, 3), nullptr, 16) : -1;
      if (to < 0) want += " --> Receive a Error Comand\n";
      if (to == a) want += " --> this is my command\n";
      if (to >= 1 && to <= REMOTES && to != a) {
        want += "Receive=Echo from remote_PC_" + std::to_string(to) + " --> Receive a Error Comand\n";
      }
    }
    Process& r = *remotes[static_cast<std::size_t>(a - 1)];
    EXPECT_TRUE(r.wait_output(want)) << "remote " << a;
    r.write("k");
    EXPECT_EQ(r.wait(), 0);
    EXPECT_EQ(r.out(), want) << "remote " << a;
  }
}

TEST_F(bus_link, nobody_at_the_address_times_out_and_long_lines_are_cut) {
  auto r1 = remote(1);
  auto m = master();
  command(*m, "&005X");
  EXPECT_EQ(last_report(*m), "Receive=Timeout");
  const std::string head = "&009" + std::string(32, 'z');
  command(*m, head + "TAIL");
  EXPECT_EQ(last_report(*m), "Receive=Timeout");
  ASSERT_TRUE(r1->wait_output("Receive=TAIL --> Receive a Error Comand\n"));
  EXPECT_NE(r1->out().find("[" + head + "]\a\a\aReceive=" + head + "Receive=TAIL"), std::string::npos)
      << r1->out();
}

TEST_F(bus_link, a_remote_at_another_rate_hears_garbage) {
  auto slow = remote(1, 9600);
  auto m = master(115200);
  command(*m, "&001HELLO");
  EXPECT_EQ(last_report(*m), "Receive=Timeout");
  m->write("q\n");
  EXPECT_EQ(m->wait(), 0);
  slow->drain(300ms);
  EXPECT_EQ(slow->out().find("HELLO"), std::string::npos);
  EXPECT_EQ(slow->out().find("this is my command"), std::string::npos);
  EXPECT_TRUE(slow->running());  // garbage, not a hang or a crash
}

TEST_F(bus_link, two_remotes_on_one_address_collide) {
  // At 1200 bit/s an echo lasts 183 ms: however the two remotes are scheduled,
  // their answers overlap, and the master cannot read either.
  auto a = remote(1, 1200), b = remote(1, 1200);
  auto mon = busctl({"monitor", "e2e"});
  ASSERT_TRUE(mon->wait_error("monitoring bus 'e2e'"));
  auto m = master(1200);
  command(*m, "&001HELLO");
  EXPECT_EQ(last_report(*m).find("Echo from remote_PC_1"), std::string::npos) << last_report(*m);
  ASSERT_TRUE(mon->wait_output("[COLLISION]")) << mon->out();
  EXPECT_TRUE(mon->wait_output("[COLLISION]", 20s, mon->out().find("[COLLISION]") + 1));
}

// The lines of `text` that name `who`.
std::vector<std::string> lines_of(const std::string& text, const std::string& who) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(who) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Runs `argv` to its end; its standard output.
std::string run(std::vector<std::string> argv) {
  Process p(ProcessOptions{std::move(argv), {}, {}, {}, false});
  EXPECT_EQ(p.wait(60s), 0) << p.err();
  p.drain(10ms);
  return p.out();
}

TEST_F(bus_link, a_collision_is_one_marked_frame_per_sender_in_time_order_everywhere) {
  // At 1200 bit/s an echo lasts 183 ms: however the two remotes are scheduled,
  // their answers overlap.
  auto a = remote(1, 1200), b = remote(1, 1200);
  std::string log = (dirs.path() / "bus.log").string(), pcap = (dirs.path() / "bus.pcap").string();
  auto mon = busctl({"monitor", "--date", "--log", log, "--pcap", pcap, "e2e"});
  ASSERT_TRUE(mon->wait_error("monitoring bus 'e2e'"));
  auto m = master(1200);
  command(*m, "&001HELLO");
  ASSERT_TRUE(eventually([&] {
    mon->drain(10ms);
    return lines_of(mon->out(), "[COLLISION]").size() >= 2;
  })) << mon->out();
  mon->signal(SIGINT);
  ASSERT_EQ(mon->wait(), 0) << mon->err();
  mon->drain(10ms);
  const std::string& shown = mon->out();
  for (const auto& remote : {a.get(), b.get()}) {
    auto lines = lines_of(shown, "pid " + std::to_string(remote->pid()) + " ");
    ASSERT_EQ(lines.size(), 1u) << "one frame per sender:\n" << shown;
    EXPECT_NE(lines[0].find(": Echo from remote_PC_1"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("  [COLLISION]")) << lines[0];
  }
  auto frames = lines_of(shown, " rate 1200 8N1: ");
  EXPECT_EQ(frames.size(), 3u) << shown;
  // ISO stamps of one width: in time order is in string order.
  std::vector<std::string> stamps;
  for (const std::string& f : frames) stamps.push_back(f.substr(0, f.find(' ')));
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << shown;
  std::ifstream logged(log);
  std::string logged_text((std::istreambuf_iterator<char>(logged)), {});
  EXPECT_EQ(logged_text.substr(logged_text.find('\n') + 1), shown);

  std::string capinfos = which("capinfos"), tshark = which("tshark");
  if (capinfos.empty() || tshark.empty()) GTEST_SKIP() << "wireshark-common and tshark (scripts/setup) check the capture";
  std::string info = run({capinfos, pcap});
  EXPECT_TRUE(std::regex_search(info, std::regex("Number of packets: +3\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Strict time order: +True"))) << info;
  // The master's line as heard, both answers as framing errors.
  EXPECT_EQ(run({tshark, "-r", pcap, "-T", "fields", "-e", "rtacser.eventtype"}), "0x02\n0x07\n0x07\n");
}

TEST_F(bus_link, monitor_records_an_exchange) {
  // A line ends after three character times of silence. At 1200 bit/s that is 25 ms,
  // more than a loaded machine keeps a sending station waiting between characters.
  auto r1 = remote(1, 1200);
  auto mon = busctl({"monitor", "e2e"});
  ASSERT_TRUE(mon->wait_error("monitoring bus 'e2e'"));
  auto m = master(1200);
  command(*m, "&001HELLO");
  ASSERT_TRUE(mon->wait_output("Echo from remote_PC_1\\r")) << mon->out() << mon->err() << m->out();
  const std::string& o = mon->out();
  std::size_t cmd = o.find("&001HELLO\\r");
  ASSERT_NE(cmd, std::string::npos) << o;
  EXPECT_LT(cmd, o.find("Echo from remote_PC_1\\r"));
  EXPECT_NE(o.find("pid " + std::to_string(m->pid())), std::string::npos) << o;
  EXPECT_NE(o.find("pid " + std::to_string(r1->pid())), std::string::npos) << o;
  mon->signal(SIGINT);
  EXPECT_TRUE(mon->wait().has_value());
  EXPECT_NE(mon->out().find("lines"), std::string::npos);
}

// The number before `label` in `text` (as in "3 flipped"), or -1.
long count_before(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(\\d+) " + label))) return -1;
  return std::stol(m[1]);
}

TEST_F(bus_link, bit_errors_garble_replies_and_clearing_them_recovers_at_once) {
  auto r1 = remote(1);
  auto mon = busctl({"monitor", "e2e"});
  ASSERT_TRUE(mon->wait_error("monitoring bus 'e2e'"));
  auto m = master();
  auto set = busctl({"fault", "e2e", "--flip", "0.05", "--seed", "11"});
  ASSERT_EQ(set->wait(), 0) << set->err();
  // About 1.5 bit errors a round trip: most go wrong, none may hang the link.
  int right = 0;
  for (int i = 0; i < 30; i++) {
    command(*m, "&001HELLO");
    if (last_report(*m) == "Receive=Echo from remote_PC_1") right++;
  }
  EXPECT_LT(right, 30);
  auto list = busctl({"list"});
  ASSERT_EQ(list->wait(), 0);
  EXPECT_NE(list->out().find("faults: flip 0.05 ("), std::string::npos) << list->out();
  EXPECT_GT(count_before(list->out(), "so far"), 0) << list->out();

  auto clear = busctl({"fault", "e2e", "--clear"});
  ASSERT_EQ(clear->wait(), 0) << clear->err();
  EXPECT_NE(clear->out().find("faults: none (so far "), std::string::npos) << clear->out();
  command(*m, "&001HELLO");
  EXPECT_EQ(last_report(*m), "Receive=Echo from remote_PC_1");
  m->write("q\n");
  EXPECT_EQ(m->wait(), 0);
  EXPECT_TRUE(r1->running());

  ASSERT_TRUE(mon->wait_output("[FAULT flip ")) << mon->out();
  mon->signal(SIGINT);
  EXPECT_EQ(mon->wait(), 0);
  mon->drain(10ms);
  EXPECT_GT(count_before(mon->out(), "flipped, 0 dropped, 0 injected"), 0) << mon->out();
}

}  // namespace
}  // namespace rs485::test
