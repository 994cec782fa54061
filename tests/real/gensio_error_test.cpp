// The causes a gensio port reports, in the user's words.
#include <gensio/gensio_err.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "backends/gensio_error.h"

namespace rs485 {
namespace {

// Each error code is described twice, with the last argument true for a serial device and false
// for the network, because advice such as the dialout group or an unplugged cable only makes sense
// for a device. The log is empty in every row, so GE_INUSE has no pid to work from and must fall
// back to "another program".
TEST(gensio_error, names_the_cause_for_a_device_and_for_the_network) {
  struct Case {
    int err;
    std::string log;
    const char* serial;
    const char* network;
  };
  const Case cases[] = {
      {GE_NOTFOUND, "", "no such device", "not found"},
      {GE_PERM, "",
       "permission denied (add the user to the 'dialout' group: sudo usermod -aG dialout "
       "$USER, then log in again)",
       "permission denied"},
      {GE_CONNREFUSE, "", "connection refused", "connection refused"},
      {GE_REMCLOSE, "", "the device hung up (unplugged?)", "the far end closed the connection"},
      {GE_IOERR, "", "I/O error (unplugged?)", "I/O error"},
      {GE_INUSE, "", "busy: another program holds its UUCP lock",
       "busy: another program holds its UUCP lock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_gensio_error(c.err, c.log, true), c.serial) << c.err;
    EXPECT_EQ(describe_gensio_error(c.err, c.log, false), c.network) << c.err;
  }
}

TEST(gensio_error, busy_names_the_lock_holder_from_the_log) {
  // The log gives only a pid, so the process name has to be looked up from it. The test's own pid
  // is sure to be running, and the expected name ties this test to a binary called real_tests.
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(describe_gensio_error(GE_INUSE, "lock: in use by pid " + pid + "\n", true),
            "busy: process " + pid + " (real_tests) holds its UUCP lock");
}

TEST(gensio_error, other_errors_keep_gensio_text_and_log) {
  std::string text = describe_gensio_error(GE_NOMEM, "detail", true);
  EXPECT_NE(text.find(" (detail)"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so 0 means the text begins with this
  // prefix.
  EXPECT_EQ(describe_gensio_error(GE_NAME_INVALID, "", false).rfind("gensio cannot resolve it: ", 0),
            0u);
}

}  // namespace
}  // namespace rs485
