/*
 * Checks the text form of a port trace: each write gets its own line, equal reads in a row share
 * one with a count, and a changed value starts a new line.
 */
#include "host/trace.h"

#include <gtest/gtest.h>

namespace rs485::test {
namespace {

TEST(port_trace, one_line_per_access_with_runs_of_reads_collapsed) {
  Trace t;
  t.on_access(false, 0x2FB, 0x80);
  t.on_access(false, 0x2FB, 0x80);  // writes never collapse
  for (int n = 0; n < 3; n++) t.on_access(true, 0x2FD, 0x00);
  t.on_access(true, 0x2FD, 0x01);
  t.on_access(true, 0x2F8, 0x0D);
  EXPECT_EQ(t.text(), "out 0x2FB 0x80\nout 0x2FB 0x80\nin 0x2FD 0x00 x3\nin 0x2FD 0x01\nin 0x2F8 0x0D\n");
}

}  // namespace
}  // namespace rs485::test
