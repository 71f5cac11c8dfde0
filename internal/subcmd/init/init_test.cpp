// The init tool's command records.
#include "internal/subcmd/init/init.h"

#include <gtest/gtest.h>

#include "pkg/cli/cli.h"

namespace orvane::subcmd::init {
namespace {

// Pins what the command shows and accepts without running it. The command is looked up by
// position, so the order in which AddSubCmd registers its commands is part of what is tested.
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
  // The one flag: a dry run.
  ASSERT_EQ(c.Flags().Sorted().size(), 1u);
  // The flag is found by its long name, and its default is compared as text, the form in which the
  // record keeps it.
  const cli::Flag* dry = c.Flags().Lookup("dry-run");
  ASSERT_NE(dry, nullptr);
  EXPECT_EQ(dry->Shorthand(), "n");
  EXPECT_EQ(dry->DefValue(), "false");
  ASSERT_TRUE(static_cast<bool>(c.Args));
  EXPECT_TRUE(c.Args(c, {"a", "b"}).has_value());
  // The argument check looks at the number of arguments only: two empty strings pass.
  EXPECT_TRUE(c.Args(c, {"", ""}).has_value());
  auto one = c.Args(c, {"a"});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Text(), "accepts 2 arg(s), received 1");
}

// Covers the second registered command in the same way, and compares each of its flags with a
// table.
TEST(AddSubCmdTest, MergeModificationRecord) {
  cli::Command root;
  root.Use = "orvane-init";
  AddSubCmd(root);
  auto cmds = root.Commands();
  // AddSubCmd itself adds exactly these two; a further command added there fails here before the
  // index below is used.
  ASSERT_EQ(cmds.size(), 2u);
  const cli::Command& c = *cmds[1];
  EXPECT_EQ(c.Name(), "merge-modification");
  // The help names the real arguments: the three-part lower directory argument
  // and the upper directory, and shows --deploy-dir in use.
  EXPECT_EQ(c.Use, "merge-modification usrLower:dataDeployPath:sysDeployPath upperDir");
  EXPECT_EQ(c.Short, "Merge modification.");
  // Only the start of the example is fixed, so the sample paths after it may change freely.
  EXPECT_TRUE(c.Example.starts_with("orvane-init merge-modification --deploy-dir ")) << c.Example;
  EXPECT_NE(c.Long.find("three paths joined by \":\""), std::string::npos) << c.Long;
  EXPECT_FALSE(c.Hidden);
  ASSERT_TRUE(static_cast<bool>(c.Args));
  EXPECT_TRUE(c.Args(c, {"a", "b"}).has_value());
  auto three = c.Args(c, {"a", "b", "c"});
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().Text(), "accepts 2 arg(s), received 3");
  // One row for each flag: long name, one-letter form (empty when there is none), default as text,
  // and the exact help text. A reworded help text must be changed here too.
  struct Row {
    const char* name;
    const char* shorthand;
    const char* def;
    const char* usage;
  } rows[] = {
      {"mode", "m", "link", "Merge mode: link, copy, or move"},
      {"only-merge", "o", "false", "Only merge"},
      {"dry-run", "n", "false",
       "Change nothing: check and decide as the run does and print each change its merges would "
       "make (\"ACTION TYPE PATH\"), the swaps, then a summary"},
      {"deploy-dir", "", "", "Deploy directory to resolve opt refs from config"},
      {"work-dir", "", "",
       "Work directory of the usr overlay (etc's lies beside it), whose index is cleared with the "
       "swap"},
  };
  // The count closes the gap that the loop leaves: the lookups find a missing or altered flag, and
  // the number finds one that has no row.
  EXPECT_EQ(c.Flags().Sorted().size(), 5u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const cli::Flag* f = c.Flags().Lookup(r.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Shorthand(), r.shorthand);
    EXPECT_EQ(f->DefValue(), r.def);
    EXPECT_EQ(f->Usage(), r.usage);
  }
  // Both commands keep their flags to themselves; a persistent flag on the root would be inherited
  // by the other commands of the program.
  EXPECT_TRUE(root.PersistentFlags().Sorted().empty());
}

}  // namespace
}  // namespace orvane::subcmd::init
