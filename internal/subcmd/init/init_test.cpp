// The init tool's command records.
#include "internal/subcmd/init/init.h"

#include <gtest/gtest.h>

#include "pkg/cli/cli.h"

namespace orvane::subcmd::init {
namespace {

TEST(AddSubCmdTest, MergeVarUpperRecord) {
  cli::Command root;
  root.Use = "orvane-init";
  AddSubCmd(root);
  auto cmds = root.Commands();
  ASSERT_FALSE(cmds.empty());
  const cli::Command& c = *cmds.front();
  EXPECT_EQ(c.Use, "merge-var-upper");
  EXPECT_EQ(c.Short, "Merge var upper.");
  EXPECT_EQ(c.Example, "orvane-init merge-var-upper lowerDir upperDir");
  EXPECT_EQ(c.Long, "");
  EXPECT_FALSE(c.Hidden);
  EXPECT_TRUE(c.Flags().Sorted().empty());
  ASSERT_TRUE(static_cast<bool>(c.Args));
  EXPECT_TRUE(c.Args(c, {"a", "b"}).has_value());
  EXPECT_TRUE(c.Args(c, {"", ""}).has_value());
  auto one = c.Args(c, {"a"});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Text(), "accepts 2 arg(s), received 1");
}

}  // namespace
}  // namespace orvane::subcmd::init
