// The comparison used when a word had to be asked again: what one asking prints
// must still be there, in order, whatever else the repeat added.
#include "transcript.h"

#include <gtest/gtest.h>

namespace rs485::test {
namespace {

TEST(transcript, a_word_asked_again_keeps_what_one_asking_printed) {
  const struct {
    const char* got;
    const char* want;
    bool holds;
  } cases[] = {
      // A remote prints a line not for it with no line end: the repeat joins the line.
      {"Receive=&001HIReceive=&001HIReceive=Echo --> Error\nReceive=q --> Error\n",
       "Receive=&001HIReceive=Echo --> Error\nReceive=q --> Error\n", true},
      {"\nCommand=Receive=Timeout\nCommand=Receive=Echo\nCommand=", "\nCommand=Receive=Echo\nCommand=", true},
      {"Receive=&001HIReceive=q --> Error\n", "Receive=&001HIReceive=Echo --> Error\nReceive=q --> Error\n",
       false},
      {"Receive=q --> Error\nReceive=Echo --> Error\n", "Receive=Echo --> Error\nReceive=q --> Error\n", false},
      // Half an answer is not the answer.
      {"Command=Receive=Echo from remo", "Command=Receive=Echo from remote_PC_1", false},
      {"header\nCommand=", "other\nCommand=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_order(c.got, c.want), c.holds) << c.got << "\nwanted:\n" << c.want;
}

}  // namespace
}  // namespace rs485::test
