/*
 * Feeds stamped characters straight into a MonitorView, with no hub or child process, and checks
 * the text it gives back. Lines collect in f.lines while f.at moves along as the time on the bus.
 * The last line is still open after the last send, so each test calls tick or finish before it
 * counts lines.
 */
#include "observe/monitor.h"

#include "hub/fault.h"
#include "monitor_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rs485::bus {
namespace {

TEST(monitor_view, splits_lines_at_cr_idle_gaps_and_sender_changes) {
  Feed f;
  f.send(PID_A, "01 READ\r");
  f.send(PID_B, "01 OK");
  f.send(PID_A, "02");   // another sender: B's line ends without a CR
  f.pause(IDLE_GAP_CHARS + 1);
  f.send(PID_A, "X\x01");  // after an idle gap: a new line
  // Nothing comes after the X to end its line, so time has to: the tick lies ten slacks past the
  // last character.
  f.view.tick(f.at + 10 * MONITOR_SLACK, f.lines);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_NE(f.lines[0].find("pid 100 COM1 rate 9600 8N1: 01 READ\\r"), std::string::npos) << f.lines[0];
  EXPECT_NE(f.lines[1].find("pid 200 COM1 rate 9600 8N1: 01 OK"), std::string::npos) << f.lines[1];
  EXPECT_NE(f.lines[2].find(": 02"), std::string::npos) << f.lines[2];
  EXPECT_NE(f.lines[3].find(": X\\x01"), std::string::npos) << f.lines[3];
  // The second line started 8 characters after the first: 8 * 1041.666 us.
  EXPECT_NE(f.lines[1].find(" +0.008333 "), std::string::npos) << f.lines[1];
}

TEST(monitor_view, marks_collisions_and_lines_at_the_minority_rate) {
  Feed f;
  f.send(PID_A, "AAAA\r");
  // Three characters at 19200 stand against six at 9600, so this line is the one at the minority
  // rate.
  f.send(PID_B, "bb\r", B19200);
  f.send(PID_A, "C", B9600, CHAR_GARBLED);
  f.view.garble(1);  // a notice after the character: its line is held, so marked
  f.view.finish(f.lines);
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[0].find("MISMATCH"), std::string::npos) << f.lines[0];
  EXPECT_NE(f.lines[0].find("[COLLISION]"), std::string::npos) << f.lines[0];
  EXPECT_NE(f.lines[1].find("rate 19200 8N1: bb\\r  [RATE MISMATCH]"), std::string::npos) << f.lines[1];
  EXPECT_NE(f.lines[2].find("[COLLISION]"), std::string::npos) << f.lines[2];
  EXPECT_EQ(f.lines[2].find("MISMATCH"), std::string::npos) << f.lines[2];
  // 5 + 3 + 1 characters make the 9 bytes, and the sends follow each other without a pause, hence
  // 100 % busy.
  std::string stats = f.view.statistics(f.at - T0);
  EXPECT_NE(stats.find("3 lines, 9 bytes, 2 collisions"), std::string::npos) << stats;
  EXPECT_NE(stats.find("busy 100.00%"), std::string::npos) << stats;
}

TEST(monitor_view, marks_injected_faults_and_counts_them) {
  Feed f;
  f.send(PID_A, "AB");
  f.send(PID_A, "C", B9600, CHAR_FLIPPED);
  f.send(PID_A, "DE", B9600, CHAR_DROPPED);
  f.send(PID_A, "\r");
  f.send(PID_B, "zz", B19200, CHAR_INJECTED);  // babble: not judged by the bus's rate
  // These records do not pass through f.send, so the loop names the sender and moves f.at itself;
  // otherwise "ok" would start inside the hold.
  for (CharRecord r : hold_low_pieces(f.at, SECOND)) {
    r.sender_pid = PID_B;
    f.view.add(r, f.lines);
    f.at = r.end();
  }
  f.send(PID_A, "ok\r");
  f.view.finish(f.lines);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_TRUE(f.lines[0].ends_with(": ABCDE\\r  [FAULT flip 1 drop 2]")) << f.lines[0];
  EXPECT_TRUE(f.lines[1].ends_with(" fault rate 19200 8N1: zz  [FAULT babble]")) << f.lines[1];
  EXPECT_TRUE(f.lines[2].ends_with(" fault: line held low for 1.000000 s  [FAULT stuck-low]")) << f.lines[2];
  EXPECT_TRUE(f.lines[3].ends_with(": ok\\r")) << f.lines[3];
  // The dropped D and E still count as bytes: 6 in the first line, 2 of babble, 2 records of the
  // hold and 3 of "ok" make 13. Babble and hold together are the 4 injected.
  std::string stats = f.view.statistics(f.at - T0);
  EXPECT_NE(stats.find("13 bytes, 0 collisions, 1 flipped, 2 dropped, 4 injected, bus busy"), std::string::npos)
      << stats;
}

TEST(monitor_view, hex_shows_bytes_and_text) {
  Feed f;
  f.view = MonitorView(true, 0);
  f.send(PID_A, "Hi\r");
  f.view.finish(f.lines);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_NE(f.lines[0].find(": 48 69 0d |Hi\\r|"), std::string::npos) << f.lines[0];
}

}  // namespace
}  // namespace rs485::bus
