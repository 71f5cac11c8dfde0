/*
 * Checks trimming and splitting on ASCII and Unicode white space, and that malformed UTF-8 is kept
 * as text.
 */
#include "pkg/utils/space.h"

#include <gtest/gtest.h>

namespace orvane::utils {
namespace {

TEST(TrimSpace, AsciiUnicodeAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"blank", " \t\r\n\v\f", ""},
      {"inner kept", "  a b \n", "a b"},
      {"no-break space", "\u00a0x\u00a0", "x"},
      {"ideographic space", "\u3000x\u2009", "x"},
      {"next line", "\u0085x", "x"},
      {"invalid byte is text", "\xa0x", "\xa0x"},
      {"overlong space is text", "\xc0\xa0", "\xc0\xa0"},
      {"zero width space is text", "\u200bx", "\u200bx"},
  };
  // A lone byte A0 stays although code point U+00A0 is trimmed: what counts is the decoded
  // character, not the byte value.
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields("  \t "), V{});
  EXPECT_EQ(Fields(" a\t\tb\v c\f\rd "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(Fields("a\u00a0b\u2003c"), (V{"a", "b", "c"}));
  // E2 80 begins a three-byte sequence that the space cuts short; both bytes count as text and the
  // space still splits.
  EXPECT_EQ(Fields("\xe2\x80 x"), (V{"\xe2\x80", "x"}));
}

}  // namespace
}  // namespace orvane::utils
