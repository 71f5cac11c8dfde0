// The records of diff and vacuum, and the stacks their arguments give.
#include "internal/subcmd/layerdiff/commands.h"

#include <gtest/gtest.h>

#include "internal/subcmd/init/init.h"
#include "pkg/cli/cli.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::subcmd::layerdiff {
namespace {

// Builds the root command as the program does, init's commands first, and then checks names, flags
// and argument count through the public command interface without running anything.
TEST(CommandsTest, AddedAfterTheMergeCommands) {
  cli::Command root;
  root.Use = "orvane-init";
  init::AddSubCmd(root);
  AddLayerDiffCmds(root);
  auto cmds = root.Commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0]->Name(), "merge-var-upper");
  EXPECT_EQ(cmds[1]->Name(), "merge-modification");
  struct Row {
    const char* name;
    std::vector<const char*> flags;
  } rows[] = {
      {"diff", {"deploy", "deploy-dir", "json"}},
      {"vacuum", {"deploy", "deploy-dir", "dry-run"}},
  };
  for (size_t i = 0; i < 2; ++i) {
    // The two merge commands hold places 0 and 1, so the rows start at 2.
    const cli::Command& c = *cmds[i + 2];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(c.Name(), rows[i].name);
    std::vector<std::string> names;
    for (const cli::Flag* f : c.Flags().Sorted()) names.push_back(f->Name());
    // Compares the whole sorted list, so an extra flag fails as well as a missing one. The
    // expected names become std::string to compare text instead of pointers.
    EXPECT_EQ(names, std::vector<std::string>(rows[i].flags.begin(), rows[i].flags.end()));
    ASSERT_TRUE(static_cast<bool>(c.Args));
    auto one = c.Args(c, {"a"});
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().Text(), "accepts 2 arg(s), received 1");
  }
  EXPECT_EQ(cmds[3]->Flags().Lookup("dry-run")->Shorthand(), "n");
}

// Writes one line per stack, the upper first and then its lowers from top to bottom, such as "usr:
// up < low (lower) < data/usr (base)", so that one comparison covers both content and order.
std::string Describe(const std::vector<orvane::layerdiff::Stack>& stacks) {
  std::string out;
  for (const auto& s : stacks) {
    out += s.name + ": " + s.upper;
    for (const auto& l : s.lowers) out += " < " + l.path + " (" + l.role + ")";
    out += "\n";
  }
  return out;
}

TEST(CommandsTest, Stacks) {
  // Neither path exists, which is fine because without --deploy the arguments are only passed on.
  auto two = StacksOf("low", "up", false, "");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Describe(*two), ": up < low (lower)\n");
  auto bad = StacksOf("low", "up", false, "d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "--deploy-dir needs --deploy");
}

// The base layers of each sub-tree: the data deploy directory over the
// system one, as far as each has the sub-tree as a directory, down to an
// opaque one.
TEST(CommandsTest, DeployStacks) {
  // The opaque directory in the tree carries a trusted.* attribute, which only root can set and
  // read.
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testutil::BuildTree(t.path(),
                      "d data/usr\n"
                      "o data/etc\n"
                      "d sys/usr\n"
                      "d sys/etc\n"
                      "d deploy/usr-upper\n"
                      "d over/usr-upper\n");
  // The "x" parts do not exist: only their parents, data and sys, are used as deploy directories.
  auto s = StacksOf(t / "deploy/usr-upper" + ":" + t / "data/x" + ":" + t / "sys/x",
                    t / "over/usr-upper", true, "");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The usr stack reaches both base layers, while etc ends at data/etc because that is opaque,
  // although sys/etc exists. The etc lower and upper are derived from their usr siblings and
  // listed without having been created.
  EXPECT_EQ(Describe(*s), "usr: " + t / "over/usr-upper" + " < " + t / "deploy/usr-upper" +
                              " (lower) < " + t / "data/usr" + " (base) < " + t / "sys/usr" +
                              " (base)\n" + "etc: " + t / "over/etc-upper" + " < " +
                              t / "deploy/etc-upper" + " (lower) < " + t / "data/etc" +
                              " (base)\n");
}

}  // namespace
}  // namespace orvane::subcmd::layerdiff
