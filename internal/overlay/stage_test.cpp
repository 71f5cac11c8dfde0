// The merger's list of mount points below a layer, from the kernel's mount
// information (escaped names included).
#include "internal/overlay/stage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

TEST(MountsBelowTest, RelativeSortedWithEscapedNames) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir tmp;
  std::unique_ptr<char, decltype(&free)> real(realpath(tmp.path().c_str(), nullptr), &free);
  ASSERT_TRUE(real);
  const std::string root(real.get());
  for (const char* d : {"/b", "/a b"}) ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0) << d;
  testutil::MountTmpfs(root + "/a b");
  ASSERT_EQ(::mkdir((root + "/a b/c\td").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a b/c\td/e\\f").c_str(), 0755), 0);
  testutil::MountTmpfs(root + "/a b/c\td/e\\f");
  testutil::MountTmpfs(root + "/b");
  EXPECT_EQ(MountsBelow(root), (std::vector<std::string>{"a b", "a b/c\td/e\\f", "b"}));
  EXPECT_EQ(MountsBelow(root + "/b"), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::overlay
