#include "base/text.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", r},
      {"a\x80" "b", "a" + r + "b"},
      {"\xe2\x82", r},                     // truncated three-byte sequence: one subpart
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},                 // truncated four-byte sequence
      {"\xed\xa0\x80", r + r + r},         // surrogate: lead alone is the maximal subpart
      {"\xc0\xaf", r + r},                 // overlong lead is never valid
      {"\xf4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace base
