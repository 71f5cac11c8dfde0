// `orvane-init merge-var-upper lowerDir upperDir` through the executable:
// standard output, standard error, exit status and the merged trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace {

using orvane::testutil::BriefDump;
using orvane::testutil::BriefTree;
using orvane::testutil::BuildTree;
using orvane::testutil::TempDir;

// Filled in by one run of the tool. The two streams are kept apart because the tests expect
// "Execute failed: ..." on standard output, while the timing and debug lines are looked for on
// standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so each one gets its own temporary directory and
// its own link to the tool.
class MergeVarUpperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("ORVANE_BINARY");
    // A variable that is set but empty counts as unset, so the path compiled into the test is used
    // then too.
    std::string binary = env != nullptr && *env != '\0' ? env : ORVANE_BINARY_PATH;
    tool_ = t_ / "orvane-init";
    // The tool runs under the name orvane-init, whatever the binary is called. A relative binary
    // path would resolve against the directory holding the link, not the caller's, so the path has
    // to be absolute.
    ASSERT_EQ(::symlink(binary.c_str(), tool_.c_str()), 0);
  }

  // Runs the tool in the temporary directory with `args` (already quoted).
  Outcome Tool(const std::string& args, const std::string& env = "") {
    Outcome r;
    // The cd makes relative layer names such as "lower" resolve inside the temporary directory.
    // `env` stands before the command as a shell assignment, so it applies to this run alone, and
    // `args` goes in unquoted so that the shell splits it and '' arrives as an empty argument.
    r.status = orvane::testutil::RunShell(
        "cd '" + t_.path() + "' && " + env + " '" + tool_ + "' merge-var-upper " + args, &r.out,
        &r.err);
    return r;
  }

  TempDir t_;
  std::string tool_;
};

TEST_F(MergeVarUpperTest, ArgumentCounts) {
  struct Row {
    const char* name;
    const char* args;
    const char* out;
  } rows[] = {
      {"none", "", "Execute failed: accepts 2 arg(s), received 0\n"},
      {"one", "lower", "Execute failed: accepts 2 arg(s), received 1\n"},
      {"three", "lower upper extra", "Execute failed: accepts 2 arg(s), received 3\n"},
      {"empty-first", "'' upper",
       "Execute failed: failed to create overlay merger: layerB is empty\n"},
      {"empty-second", "lower ''",
       "Execute failed: failed to create overlay merger: layerC is empty\n"},
  };
  // Only the upper layer is built; "lower" stays absent so that the check after the loop can tell
  // whether a rejected call created it.
  BuildTree(t_ / "upper", "f x 1");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome run = Tool(r.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, r.out);
    EXPECT_EQ(run.err.find("Merge var upper done in"), std::string::npos) << run.err;
  }
  // lstat does not follow links, so even a dangling symlink named "lower" would be noticed.
  struct stat st;
  EXPECT_NE(::lstat((t_ / "lower").c_str(), &st), 0) << "the lower layer was created";
}

TEST_F(MergeVarUpperTest, ModeFlagDoesNotExist) {
  Outcome run = Tool("--mode link lower upper");
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(run.out.rfind("Execute failed: ", 0), 0u) << run.out;
}

TEST_F(MergeVarUpperTest, MissingUpperSucceedsWithTimingLine) {
  ORVANE_REQUIRE_ROOT();
  BuildTree(t_ / "lower", "f keep k");
  Outcome run = Tool("lower missing-upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  // Searching rather than matching allows other lines on standard error. The number must be
  // followed by one unit and the line end, as in "1.5ms".
  EXPECT_TRUE(
      std::regex_search(run.err, std::regex("Merge var upper done in [0-9.]+(ns|µs|ms|s)\n")))
      << run.err;
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f keep k"));
}

TEST_F(MergeVarUpperTest, MergesInCopyMode) {
  ORVANE_REQUIRE_ROOT();
  // "gone" meets a whiteout, "dir/old" has no counterpart above and must survive the merge of
  // "dir", and "same" is replaced.
  BuildTree(t_ / "lower", "f gone g\nd dir\nf dir/old o\nf same old");
  BuildTree(t_ / "upper", R"(
    w gone
    f same new
    d dir
    f dir/new n owner=12:34 mode=0600
    o fresh
    f fresh/x 1
    l link -> dir/new
  )");
  std::string upper_before = BriefDump(t_ / "upper");
  Outcome run = Tool("lower upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Merge var upper done in "), std::string::npos) << run.err;
  // Two layers: the whiteout removes "gone" and leaves no whiteout behind.
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree(R"(
    d dir
    f dir/new n mode=0600 owner=12:34
    f dir/old o
    o fresh
    f fresh/x 1
    l link -> dir/new
    f same new
  )"));
  // Copy mode: the upper layer is only read.
  EXPECT_EQ(BriefDump(t_ / "upper"), upper_before);
}

TEST_F(MergeVarUpperTest, DebugLinesNameTheLayers) {
  ORVANE_REQUIRE_ROOT();
  BuildTree(t_ / "lower", "");
  BuildTree(t_ / "upper", "f x 1");
  Outcome run = Tool("lower upper", "QEL_DEBUG=1");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The explicit std::string elements are needed because the loop deduces the list's type, which
  // requires all elements to share one type. Each line is searched for separately, so their order
  // is not checked here.
  for (std::string line :
       {"Merge overlay layers: " + t_ / "lower" + ", " + t_ / "upper" + ", mode: Copy",
        std::string("Merge file x"),
        std::string("typeA: NotExist, typeB: NotExist, typeC: Regular"),
        "Copy file " + t_ / "upper/x" + " to " + t_ / "lower/x"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
}

// The log reads the same whatever the number of threads that merge: each
// entry's lines together, in the walk's order, warnings included.
TEST_F(MergeVarUpperTest, DebugLogKeepsTheWalkOrderWithWorkers) {
  ORVANE_REQUIRE_ROOT();
  std::string lower;
  std::string upper;
  for (int d = 0; d < 24; ++d) {
    std::string dir = "d" + std::to_string(d);
    // Directories 0, 3, ... 21 start as plain files below, so the upper directory has to replace a
    // file there; the other sixteen are merged with an existing directory.
    if (d % 3 == 0) {
      lower += "f " + dir + " not-a-directory-yet\n";
    } else {
      lower += "f " + dir + "/f1 old\nf " + dir + "/gone g\nl " + dir + "/l2 -> old\n";
    }
    upper += "d " + dir + " mode=0750\nw " + dir + "/gone\nf " + dir + "/f1 new\n";
    // Files f2 to f9 grow from 600 to 2700 bytes, so the copies differ in size.
    for (int f = 2; f < 10; ++f) {
      upper += "f " + dir + "/f" + std::to_string(f) + " " + std::string(f * 300, 'x') + "\n";
    }
    upper += "l " + dir + "/l2 -> f2\np " + dir + "/pipe\n";
    if (d % 4 == 0) upper += "o " + dir + "/opaque\nf " + dir + "/opaque/inner i\n";
  }
  auto merge = [&](const char* workers) {
    // Both trees are rebuilt for each call, since the previous merge has changed the lower one and
    // the two runs must start alike.
    std::filesystem::remove_all(t_ / "lower");
    std::filesystem::remove_all(t_ / "upper");
    BuildTree(t_ / "lower", lower);
    BuildTree(t_ / "upper", upper);
    // An immutable lower file cannot be replaced: the entry fails with a
    // warning (and the run with it), wherever it runs.
    const std::vector<std::string> immutable = {"d5/f1", "d10/f1", "d20/f1"};
    // These directory numbers must not be multiples of three: there the lower entry is a plain
    // file, f1 does not exist and chattr would fail.
    for (const auto& f : immutable) {
      EXPECT_EQ(orvane::testutil::RunShell("chattr +i '" + t_ / ("lower/" + f) + "'"), 0) << f;
    }
    Outcome run = Tool("lower upper", std::string("QEL_DEBUG=1 ORVANE_MERGE_WORKERS=") + workers);
    // The flag has to go before anything can delete these files, be it the next call's remove_all
    // or the fixture's cleanup.
    for (const auto& f : immutable) {
      orvane::testutil::RunShell("chattr -i '" + t_ / ("lower/" + f) + "'");
    }
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.err);
    // Times differ from run to run; the rest of each line may not.
    const std::regex kTime(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    for (std::string line; std::getline(in, line);) {
      // The closing line holds a duration that varies between runs, so it is dropped whole.
      if (line.find("Merge var upper done in ") == std::string::npos) {
        lines.push_back(std::regex_replace(line, kTime, ""));
      }
    }
    return std::pair{lines, BriefDump(t_ / "lower")};
  };
  auto [alone, alone_tree] = merge("0");
  auto [parallel, parallel_tree] = merge("4");
  EXPECT_EQ(parallel_tree, alone_tree);
  // Keeps two nearly empty logs from passing as equal. The upper layer has 324 entries (24 times
  // 13, plus 2 in each of six directories), so the bound asks for just over three lines per entry.
  ASSERT_GT(alone.size(), 1000u) << "debug lines missing";
  // Proves that the immutable files did cause failures, so the comparison below covers warnings
  // too.
  EXPECT_NE(
      std::find_if(alone.begin(), alone.end(),
                   [](const std::string& l) { return l.find("Failed to merge file") != l.npos; }),
      alone.end());
  // Going to the longer length makes a missing or surplus line show up as "(none)" against real
  // text.
  for (size_t i = 0; i < std::max(alone.size(), parallel.size()); ++i) {
    std::string want = i < alone.size() ? alone[i] : "(none)";
    std::string got = i < parallel.size() ? parallel[i] : "(none)";
    ASSERT_EQ(got, want) << "line " << i + 1;
  }
}

TEST_F(MergeVarUpperTest, RefusesOverlappingLayers) {
  ORVANE_REQUIRE_ROOT();
  BuildTree(t_ / "lower", "d sub\nf sub/x");
  ASSERT_EQ(::symlink((t_ / "lower").c_str(), (t_ / "alias").c_str()), 0);
  // The expected messages give absolute paths but keep the name the caller used: "alias" is
  // recognised as the same directory yet is not printed as "lower".
  struct Row {
    const char* name;
    const char* args;
    std::string out;
  } rows[] = {
      {"same", "lower lower",
       "Execute failed: failed to merge overlay: lowerDir " + t_ / "lower" + " and upperDir " +
           t_ / "lower" + " are the same directory\n"},
      {"same-through-a-link", "lower alias",
       "Execute failed: failed to merge overlay: lowerDir " + t_ / "lower" + " and upperDir " +
           t_ / "alias" + " are the same directory\n"},
      {"upper-inside-lower", "lower lower/sub",
       "Execute failed: failed to merge overlay: upperDir " + t_ / "lower/sub" +
           " lies inside lowerDir " + t_ / "lower" + "\n"},
      {"lower-inside-upper", "lower/sub lower",
       "Execute failed: failed to merge overlay: lowerDir " + t_ / "lower/sub" +
           " lies inside upperDir " + t_ / "lower" + "\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome run = Tool(r.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, r.out);
  }
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("d sub\nf sub/x"));
}

// A second run on a lower directory that a run is merging into fails at
// once and changes nothing; the lock is taken on the directory, whatever
// name reaches it.
TEST_F(MergeVarUpperTest, OneRunPerLowerDirectory) {
  ORVANE_REQUIRE_ROOT();
  BuildTree(t_ / "lower", "f a old");
  BuildTree(t_ / "upper", "f a new\nf b b");
  ASSERT_EQ(::symlink((t_ / "lower").c_str(), (t_ / "alias").c_str()), 0);
  int fd = ::open((t_ / "lower").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so the test's own descriptor can stand in for
  // another run. LOCK_NB makes a lock already held fail the assertion instead of hanging the test.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (const char* lower : {"lower", "alias"}) {
    SCOPED_TRACE(lower);
    Outcome run = Tool(std::string(lower) + " upper");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "Execute failed: failed to merge overlay: another merge-var-upper run is "
              "working on " +
                  t_ / lower + ": flock " + t_ / lower + ": resource temporarily unavailable\n");
    EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f a old"));
  }
  ::close(fd);
  // With the descriptor closed the same command succeeds, which shows that the lock alone caused
  // the refusals.
  Outcome run = Tool("lower upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f a new\nf b b"));
}

TEST_F(MergeVarUpperTest, MissingLowerFails) {
  ORVANE_REQUIRE_ROOT();
  BuildTree(t_ / "upper", "f x");
  // Unlike a missing upper layer, which counts as nothing to merge, a missing lower directory is
  // an error.
  Outcome run = Tool("nolower upper");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Execute failed: failed to merge overlay: failed to change directory to " +
                         t_ / "nolower" + ": chdir " + t_ / "nolower" +
                         ": no such file or directory\n");
}

}  // namespace
