/*
 * Checks DecodeRune on sequences of each length and on each kind of invalid input, first at the
 * start of a text and then in the middle of one.
 */
#include "pkg/format/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::format {
namespace {

// In each invalid case the length must be 1 however many bytes the lead byte announces. After E2
// 28 A1, for instance, decoding can go on at 28, which is a valid character itself.
TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t value;
    size_t len;
  } cases[] = {
      {"ascii", "a", 'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"lone continuation", "\x80", kInvalidRune, 1},
      {"overlong two bytes", "\xC0\xAF", kInvalidRune, 1},
      {"overlong three bytes", "\xE0\x80\xAF", kInvalidRune, 1},
      {"overlong four bytes", "\xF0\x80\x80\xAF", kInvalidRune, 1},
      {"surrogate half", "\xED\xA0\x80", kInvalidRune, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kInvalidRune, 1},
      {"lead byte F5", "\xF5\x80\x80\x80", kInvalidRune, 1},
      {"truncated", "\xE2\x80", kInvalidRune, 1},
      {"bad continuation", "\xE2\x28\xA1", kInvalidRune, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rune r = DecodeRune(c.bytes, 0);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.len, c.len);
  }
  // A sequence in the middle of a text ends where its bytes do.
  const std::string text = "x\xC3\xA9y";
  // Index 1 is the lead byte C3; its two bytes end before index 3, where "y" stands.
  EXPECT_EQ(DecodeRune(text, 1).len, 2u);
  EXPECT_EQ(DecodeRune(text, 3).value, 'y');
}

}  // namespace
}  // namespace orvane::format
