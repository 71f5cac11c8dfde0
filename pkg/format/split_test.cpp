#include "pkg/format/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::format {
namespace {

TEST(SplitTest, FieldsBetweenSeparators) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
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
    EXPECT_EQ(Split(c.in, ','), c.want);
  }
}

}  // namespace
}  // namespace orvane::format
