/*
 * Checks the splitting, joining and trimming functions with tables of inputs and expected fields.
 * The inputs are stored as std::string inside the tables, so the views under comparison stay valid
 * for the whole loop.
 */
#include "pkg/format/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvane::format {
namespace {

using Fields = std::vector<std::string_view>;

TEST(SplitTest, FieldsBetweenSeparators) {
  struct Case {
    std::string in;
    Fields want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // One table serves both overloads, which must agree for a one-character separator.
    EXPECT_EQ(Split(c.in, ','), c.want);
    EXPECT_EQ(Split(c.in, std::string_view(",")), c.want);
  }
}

// Matches are taken from the left, so of three newlines the first two separate and the third opens
// the next field.
TEST(SplitTest, SeparatorOfSeveralCharacters) {
  struct Case {
    std::string in;
    Fields want;
  } cases[] = {
      {"a\n\nb", {"a", "b"}},
      {"a\nb", {"a\nb"}},
      {"a\n\n\nb", {"a", "\nb"}},
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Split(c.in, std::string_view("\n\n")), c.want);
  }
}

// In a\\,b the first backslash escapes the second, which leaves the comma free to separate. A
// backslash at the very end stays in its field.
TEST(SplitTest, EscapedSeparatorsStayInTheirField) {
  struct Case {
    std::string in;
    Fields want;
  } cases[] = {
      {"", {""}},
      {"a,b", {"a", "b"}},
      {R"(a\,b,c)", {R"(a\,b)", "c"}},
      {R"(a\\,b)", {R"(a\\)", "b"}},
      {R"(a,b\)", {"a", R"(b\)"}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitEscaped(c.in, ','), c.want);
  }
}

TEST(SplitTest, LinesEndAtNewlines) {
  struct Case {
    std::string in;
    Fields want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Lines(c.in), c.want);
    std::string nul = c.in;
    // The NUL text is made by replacement because a literal holding "\0" would be cut at its first
    // NUL when converted to std::string.
    std::replace(nul.begin(), nul.end(), '\n', '\0');
    EXPECT_EQ(Lines(nul, '\0').size(), c.want.size());
  }
}

TEST(SplitTest, JoinUndoesSplit) {
  for (std::string s : {"", "a", "a,b", ",a,,b,"}) {
    SCOPED_TRACE(s);
    std::vector<std::string> fields;
    // Join takes strings, so the views are copied first.
    for (std::string_view f : Split(s, ',')) fields.emplace_back(f);
    EXPECT_EQ(Join(fields, ","), s);
  }
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(Join({}, ", "), "");
}

// The vertical tab is missing from the set passed below, so it must survive at both ends.
TEST(SplitTest, TrimTakesOnlyTheGivenCharacters) {
  struct Case {
    std::string in, left, right;
  } cases[] = {
      {"", "", ""},
      {" \t", "", ""},
      {" a b\n", "a b\n", " a b"},
      {"\va\v", "\va\v", "\va\v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimLeft(c.in, " \t\n"), c.left);
    EXPECT_EQ(TrimRight(c.in, " \t\n"), c.right);
  }
}

}  // namespace
}  // namespace orvane::format
