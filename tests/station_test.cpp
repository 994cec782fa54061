// The station program's console dialogue, whole, against a scripted peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hub/delivery.h"
#include "platform/platform.h"
#include "station/station.h"
#include "support/station_fixture.h"
#include "uart/uart.h"

namespace rs485::test {
namespace {

// Each value fills eleven characters: "0" is followed by ten spaces and "9600" by seven. Tests
// compare the whole console, so this spacing counts.
const std::string MASTER_9600 =
    "\nLOAD ADDR.DAT OK\naddress=0          comport=1          baudrate=9600       "
    "\nThis is a Master_PC \n";
const std::string REMOTE_1 =
    "\nLOAD ADDR.DAT OK\naddress=1          comport=1          baudrate=9600       "
    "\nThis is a Remote PC address=1  \n";

using master_console = StationFixture;
using remote_responder = StationFixture;

// The peer has no answer for "&002X", hence the Timeout. The quit word ends the dialogue after its
// send, so its prompt has no "Receive=" behind it.
TEST_F(master_console, sends_each_word_and_reports_reply_or_time_out) {
  peer.on("&001HELLO\r", "Echo from remote_PC_1\r");
  EXPECT_EQ(run("0 1 9600", "&001HELLO\n&002X q\n"), COM_OK);
  EXPECT_EQ(console(), MASTER_9600 +
                           "\nCommand=Receive=Echo from remote_PC_1"
                           "\nCommand=Receive=Timeout"
                           "\nCommand=");
  EXPECT_EQ(peer.sent, "&001HELLO\r&002X\rq\r");  // the quit word goes out too
}

TEST_F(master_console, cut_reply_then_its_tail_answers_the_next_command) {
  // 4 + 32 = 36 characters, the length at which a received line is cut. The cut comes without
  // looking for a carriage return: the first reply leaves "tail\r" waiting, which answers &001C,
  // and the second leaves just "\r", which &001D reads as an empty line.
  const std::string head = "&001" + std::string(32, 'p');
  peer.on("&001A\r", head + "tail\r");
  peer.on("&001B\r", head + "\r");
  EXPECT_EQ(run("0 1 9600", "&001A &001C &001B &001D Quit"), COM_OK);
  const std::string notice = "[" + head + "]\a\a\a";
  EXPECT_EQ(console(), MASTER_9600 +
                           "\nCommand=" + notice + "Receive=" + head +
                           "\nCommand=Receive=tail"
                           "\nCommand=" + notice + "Receive=" + head +
                           "\nCommand=Receive="  // the carriage return left waiting
                           "\nCommand=");
}

// The other 21 characters are dropped, not taken as a second word: the next thing sent is the quit
// word.
TEST_F(master_console, long_word_sends_its_first_79_characters) {
  EXPECT_EQ(run("0 1 9600", std::string(100, 'x') + " q"), COM_OK);
  EXPECT_EQ(peer.sent, std::string(79, 'x') + "\rq\r");
}

// Surrounding blanks and empty lines make no command of their own. At the end of input no quit
// word goes out, so the result is that of the &001HELLO send.
TEST_F(master_console, end_of_input_ends_with_the_last_send_result) {
  peer.on("&001HELLO\r", "Echo from remote_PC_1\r");
  EXPECT_EQ(run("0 1 9600", "  &001HELLO \n\n"), COM_OK);
  EXPECT_EQ(console(), MASTER_9600 + "\nCommand=Receive=Echo from remote_PC_1\nCommand=");
}

// Without the file every setting stays zero, and port 0 lies outside 1 to 4. The "k" is used up by
// the notice, leaving "&001" and "q" as the words.
TEST_F(master_console, refused_port_waits_for_a_key_then_reports_every_receive) {
  // No ADDR.DAT: master on port 0. The first byte is the key for the notice.
  EXPECT_EQ(run(std::nullopt, "k&001 q"), COM_BAD_PORT);  // the quit word's send
  EXPECT_EQ(console(),
            "\nCannot open ADDR.DAT: No such file or directory\n(iPort=0)"
            "\nThis is a Master_PC \n"
            "\nCommand=Receive=com value error (must 1/2/3/4)"
            "\nCommand=");
  EXPECT_EQ(peer.sent, "");
}

TEST_F(master_console, quit_reports_a_transmitter_that_never_empties) {
  ScriptedUart stuck;
  // The file's second number picks port 2, where this UART never reports its transmitter empty, so
  // the quit word's send runs out of polls and its code becomes the program's result.
  stuck.thre_never = true;
  ports.attach(2, &stuck);
  EXPECT_EQ(run("0 2 9600", "q", 3), COM_TIMEOUT);
}

TEST_F(remote_responder, answers_its_own_address_and_reports_all_lines) {
  // Three kinds of line: one for this station gets a reply; one naming station 2 is shown with no
  // verdict and no line feed, so the next "Receive=" follows directly; one without an address is
  // an error. A "q" from the wire is such a line and does not end the program.
  peer.send_at(50 * MS, "&001ping\r");
  peer.send_at(100 * MS, "&002x\rEcho from remote_PC_2\r");
  peer.send_at(200 * MS, "q\r");
  fake().input_at = 300 * MS;
  EXPECT_EQ(run("1 1 9600", "k"), 0);
  EXPECT_EQ(console(), REMOTE_1 +
                           "Receive=&001ping --> this is my command\n"
                           "Receive=&002xReceive=Echo from remote_PC_2 --> Receive a Error Comand\n"
                           "Receive=q --> Receive a Error Comand\n");
  EXPECT_EQ(peer.sent, "Echo from remote_PC_1\r");
  EXPECT_GE(clock.now(), 300 * MS);  // it served until the key came
}

TEST_F(remote_responder, decodes_hex_prefixes) {
  // "&00a" names 10 + 39 = 49 by the digit rule, so it is nobody's here.
  const std::pair<const char*, const char*> cases[] = {
      {"10 1 9600", "Echo from remote_PC_10\r"},
      {"4095 1 9600", "Echo from remote_PC_4095\r"},
      {"-5 1 9600", ""},
  };
  const char* lines[] = {"&00A\r", "&FFF\r", "&00a\r"};
  for (auto [file, answers] : cases) {
    SCOPED_TRACE(file);
    fake().reset();
    // The reset also dropped the clock, so it is set again. Virtual time runs on from the case
    // before, which is why the lines are scheduled from clock.now().
    fake().clock = &clock;
    peer = ScriptedPeer{};
    Nanos t = clock.now();
    for (const char* l : lines) peer.send_at(t += 20 * MS, l);
    fake().input_at = t + 50 * MS;
    EXPECT_EQ(run(file, "k"), 0);
    EXPECT_EQ(peer.sent, answers);
  }
}

// The cut line still starts with this address and is answered. Its tail is read as a line of its
// own, has no address, and gets the error verdict without a second reply.
TEST_F(remote_responder, cut_line_is_answered_and_its_tail_reported_alone) {
  const std::string head = "&001" + std::string(32, 'p');
  peer.send_at(10 * MS, head + "tail\r");
  fake().input_at = 200 * MS;
  EXPECT_EQ(run("1 1 9600", "k"), 0);
  EXPECT_EQ(console(), REMOTE_1 + "[" + head + "]\a\a\aReceive=" + head +
                           " --> this is my command\n"
                           "Receive=tail --> Receive a Error Comand\n");
  EXPECT_EQ(peer.sent, "Echo from remote_PC_1\r");
}

// The console shows Timeout in place of the text, yet the four characters received before it still
// decide whether the station replies.
TEST_F(remote_responder, time_out_with_its_prefix_is_still_answered) {
  peer.send_at(10 * MS, "&001");  // no carriage return follows
  fake().input_at = 200 * MS;
  EXPECT_EQ(run("1 1 9600", "k"), 0);
  EXPECT_EQ(console(), REMOTE_1 + "Receive=Timeout --> this is my command\n");
  EXPECT_EQ(peer.sent, "Echo from remote_PC_1\r");
}

// The hub reads which station a line names to hand it that line at once on a big
// bus: it must find every line the station answers, and no other, whatever the
// line holds, spelling, length and the line before it included.
TEST_F(remote_responder, answers_exactly_the_lines_the_hub_finds_naming_it) {
  // By the digit rule, a character's code less 48, several spellings name 49: "&031" is 3 * 16 +
  // 1, "&0/q" is -1 * 16 + 65, and "&1#1" is 256 - 13 * 16 + 1. "&3" cancels to 0 plus its
  // leftover, so it names 49 after "&00aXY", 1 after "&001" and -1 after "&00/".
  const std::string cut(COM_LINE_MAX, 'x');
  // Each "&3" names 3 * 256 - 48 * 16 plus what the line before left fourth.
  std::vector<std::string> lines = {"&031", "&00a", "&0/q", "&1#1", "&00aXY", "&3", "&001", "&3", "&00/", "&3",
                                    "&0", "&", "", cut + "&00a", cut, "&0\xe1", std::string("&\0\0", 3)};
  // No 'R', so "Receive=" comes only from the station; no line feed.
  const std::string bytes = std::string("&&&&0123456789ABCDEFabcdefq:/#x \x8d\xe1\xff") + '\0';
  // The fixed seed gives the same lines on every run, so a failure can be repeated. Lengths run
  // from 0 to 43, past the cut at 36, and the repeated "&" makes address-like starts more
  // frequent.
  std::mt19937 random(17);
  for (int n = 0; n < 150; n++) {
    std::string l;
    for (std::size_t len = random() % 44; l.size() < len;) l += bytes[random() % bytes.size()];
    lines.push_back(l);
  }
  for (int16_t address : {49, 1, -1}) {
    SCOPED_TRACE(address);
    fake().reset();
    fake().clock = &clock;
    peer = ScriptedPeer{};
    std::vector<bool> found;  // as the hub reads the line, one verdict per line the station reads
    // Kept across all lines of one address, because what a short line names depends on the line
    // before it.
    bus::LineHead head;
    Nanos t = clock.now();
    for (const std::string& l : lines) {
      peer.send_at(t += 100 * MS, l + "\r");
      for (char c : l + "\r") {
        if (auto a = head.take(bus::CharRecord::sent(static_cast<std::uint8_t>(c), Frame{}, 0))) {
          found.push_back(*a == address);
        }
      }
    }
    // The key comes after the last line, so the station has read them all before it stops.
    fake().input_at = t + 200 * MS;
    EXPECT_EQ(run(std::to_string(address) + " 1 9600", "k"), 0);
    std::vector<bool> answered;
    const std::string& o = console();
    // Each "Receive=" opens one line's report, which runs to the next one or to the end. The
    // station answered that line if the verdict lies within this stretch.
    for (std::size_t at = o.find("Receive="); at != std::string::npos;) {
      std::size_t next = o.find("Receive=", at + 1);
      answered.push_back(o.substr(at, next - at).find(" --> this is my command\n") != std::string::npos);
      at = next;
    }
    EXPECT_EQ(answered, found);
    // Keeps the comparison from passing with no line answered at all. Address 1 has at least
    // "&001" and the "&3" behind it, and -1 has "&00/" and its "&3".
    EXPECT_GE(std::count(answered.begin(), answered.end(), true), 2);
  }
}

TEST_F(remote_responder, refused_port_reports_every_pass_until_a_key) {
  // The "a" is spent on the notice about the port. The "b" is then already waiting, so the loop
  // ends after one pass with one error report.
  EXPECT_EQ(run("5", "ab"), 0);
  EXPECT_EQ(console(),
            "\nLOAD ADDR.DAT OK\naddress=5          comport=0          baudrate=0       (iPort=0)"
            "\nThis is a Remote PC address=5  \n"
            "Receive=com value error (must 1/2/3/4) --> Receive a Error Comand\n");
}

struct FileCase {
  const char* text;
  int16_t address, port;
  int32_t rate;
};

TEST(station_file, numbers_read_as_the_conversions_do) {
  // Values keep the low bits of their type: 70000 - 65536 = 4464 for the 16-bit address, and
  // 4294977296 - 4294967296 = 10000 for the 32-bit rate. Fields after a failed conversion keep the
  // zero they had before loading.
  const FileCase cases[] = {
      {"1 2 9600", 1, 2, 9600},
      {"0 1 19200", 0, 1, 19200},
      {"0\t1\r\n9600 then text 7", 0, 1, 9600},
      {"3 x 9600", 3, 0, 0},       // a failed conversion stops the rest
      {"3 -x 9600", 3, 0, 0},      // the sign is consumed, the rest still fails
      {"5", 5, 0, 0},
      {"", 0, 0, 0},
      {"65536 1 9600", 0, 1, 9600},  // low 16 bits: the master
      {"70000 -1 +115200", 4464, -1, 115200},
      {"1 2 4294977296", 1, 2, 10000},  // %ld keeps its low 32 bits
      {"-32768 2 -1200", -32768, 2, -1200},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Also zeroes the station's globals, so a field that was not converted cannot show the
    // previous case's value.
    fake().reset();
    fake().station_file = c.text;
    load_addr();
    EXPECT_EQ(ADDRESS, c.address);
    EXPECT_EQ(comport, c.port);
    EXPECT_EQ(baudrate, c.rate);
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix.
    EXPECT_EQ(fake().output.rfind("\nLOAD ADDR.DAT OK\naddress=", 0), 0u);
  }
}

TEST(station_file, missing_file_is_named_and_leaves_zeros) {
  fake().reset();
  load_addr();
  EXPECT_EQ(fake().output, "\nCannot open ADDR.DAT: No such file or directory\n");
  EXPECT_EQ(ADDRESS, 0);
  EXPECT_EQ(baudrate, 0);
}

// The console's printf subset: text and conversions arrive whole, however long (in
// chunks of its buffer), and a caller's buffer keeps what fits.
TEST(console_text, prints_whole_on_the_console_and_cut_to_a_buffer) {
  // The lengths lie just under, at and well over the 128-character buffer. The last case prints 1
  // + 300 + 1 + 300 + 7 = 609 characters, so both plain text and a %s cross buffer ends.
  const std::string a(127, 'a'), b(128, 'b'), c(300, 'c');
  struct Printed {
    const char* what;
    std::function<void()> print;
    std::string expect;
  };
  const Printed cases[] = {
      {"a line heard", [] { con_printf("Receive=%s", "Echo from remote_PC_1"); }, "Receive=Echo from remote_PC_1"},
      {"numbers, a percent sign, an empty string",
       [] { con_printf("%d|%ld|%d%%|%s|", -32768, static_cast<int32_t>(INT32_MIN), 0, ""); },
       "-32768|-2147483648|0%||"},
      {"what is not in the subset is left out", [] { con_printf("a%qb%"); }, "ab"},
      {"a buffer's worth, less one", [&] { con_printf("%s", a.c_str()); }, a},
      {"a buffer's worth", [&] { con_printf("%s", b.c_str()); }, b},
      {"text and conversions across several buffers",
       [&] { con_printf(("<" + c + ">%s<%d>").c_str(), c.c_str(), 12345); },
       "<" + c + ">" + c + "<12345>"},
  };
  for (const Printed& p : cases) {
    SCOPED_TRACE(p.what);
    fake().reset();
    p.print();
    EXPECT_EQ(fake().output, p.expect);
  }
  struct Cut {
    std::uint16_t size;
    const char* format;
    const char* arg;
    std::string expect;
  };
  // The size includes the terminating zero: 8 keeps seven characters, whether the cut falls in
  // plain text or inside a conversion, and 1 leaves an empty string.
  const Cut cuts[] = {
      {8, "%s-%d", "abcdef", "abcdef-"},
      {8, "abcdefghij%s", "k", "abcdefg"},
      {8, "ab%scd", "0123456789", "ab01234"},
      {1, "abc", "", ""},
      {40, "[%s]", "fits", "[fits]"},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.format);
    char buf[64];
    // Filled with a visible character, so the expected end of the text can come only from the
    // terminator str_printf writes.
    std::fill(std::begin(buf), std::end(buf), '#');
    // Both arguments are passed in every case; a format with fewer conversions leaves the rest
    // unused.
    str_printf(buf, cut.size, cut.format, cut.arg, 12345);
    EXPECT_EQ(std::string(buf), cut.expect);
  }
}

}  // namespace
}  // namespace rs485::test
