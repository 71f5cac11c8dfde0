// The swaps of mergeModification under injected failures of the calls that
// decide durability and atomicity, and the order of those calls.
#include "internal/subcmd/init/merge_modification.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::subcmd::init {
namespace {

using testutil::DumpTree;
using testutil::TempDir;

std::string FdPath(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, n);
}

// Records every call, relative to the test's root, and fails the one whose
// record equals `fail` with `err`.
class Recorder : public SwapOps {
 public:
  Recorder(std::string root, std::string fail = "", int err = EIO)
      : root_(std::move(root)), fail_(std::move(fail)), err_(err) {}
  int Syncfs(int fd) override { return Note("syncfs " + Rel(FdPath(fd))) ?: SwapOps::Syncfs(fd); }
  int Fsync(int fd) override { return Note("fsync " + Rel(FdPath(fd))) ?: SwapOps::Fsync(fd); }
  int Exchange(const std::string& a, const std::string& b) override {
    return Note("exchange " + Rel(a) + " " + Rel(b)) ?: SwapOps::Exchange(a, b);
  }
  int Rename(const std::string& a, const std::string& b) override {
    return Note("rename " + Rel(a) + " " + Rel(b)) ?: SwapOps::Rename(a, b);
  }
  std::string calls;

 private:
  std::string Rel(std::string p) const {
    if (p.starts_with(root_)) p = "R" + p.substr(root_.size());
    auto pos = p.find("tmp-upper-");
    if (pos != std::string::npos) p = p.substr(0, pos) + "SIBLING";
    return p;
  }
  int Note(const std::string& call) {
    calls += call + "\n";
    if (call != fail_) return 0;
    errno = err_;
    return -1;
  }
  std::string root_, fail_;
  int err_;
};

class Swaps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HavePrivateRootNamespace()) return;
    testutil::MountTmpfs("/run", "mode=0755");
    mounted_ = true;
  }
  // A new deployment in a new temporary directory.
  void Fresh() {
    t_ = std::make_unique<TempDir>();
    root_ = t_->path();
    for (const char* d : {"sysroot/usr", "sysroot/etc", "overlay/usr-upper", "overlay/etc-upper",
                          "data/usr", "sys/usr"}) {
      ASSERT_EQ(testutil::RunShell("mkdir -p '" + At(d) + "'"), 0);
    }
    testutil::BuildTree(At("sysroot/usr"), "f a \"old\"\n");
    testutil::BuildTree(At("sysroot/etc"), "f e \"old\"\n");
    testutil::BuildTree(At("overlay/usr-upper"), "f a \"new\"\n");
    testutil::BuildTree(At("overlay/etc-upper"), "f e \"new\"\n");
    ASSERT_EQ(testutil::RunShell("cd '" + root_ +
                                 "' && cp -a sysroot/usr sysroot/usr.bak && cp -a sysroot/etc "
                                 "sysroot/etc.bak"),
              0);
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  void TearDown() override {
    SetSwapOpsForTesting(nullptr);
    if (mounted_) ::umount2("/run", MNT_DETACH);
  }
  Status Run(overlay::MergeMode mode = overlay::MergeMode::Copy) {
    return mergeModification(At("sysroot/usr") + ":" + At("data/x") + ":" + At("sys/x"),
                             At("overlay/usr-upper"), "", "", mode, false);
  }
  std::string Fill(std::string s) const {
    for (size_t p = 0; (p = s.find("R/", p)) != std::string::npos; p += root_.size()) {
      s.replace(p, 1, root_);
    }
    return s;
  }
  std::unique_ptr<TempDir> t_;
  std::string root_;
  bool mounted_ = false;
};

// Each sync stands between the steps it orders: the merged data before the
// lower exchange, the lower exchange before the upper one, the upper exchange
// before success.
TEST_F(Swaps, SyncsComeBetweenTheSteps) {
  ORVANE_REQUIRE_ROOT();
  Fresh();
  Recorder rec(root_);
  SetSwapOpsForTesting(&rec);
  ASSERT_TRUE(Run()) << "merge failed";
  EXPECT_EQ(rec.calls,
            "syncfs R/sysroot/usr.bak\n"
            "exchange R/sysroot/usr.bak R/sysroot/usr\n"
            "fsync R/sysroot\n"
            "rename R/sysroot/usr.bak R/sysroot/usr.trash\n"
            "exchange R/overlay/usr-upper R/overlay/SIBLING\n"
            "fsync R/overlay\n"
            "syncfs R/sysroot/etc.bak\n"
            "exchange R/sysroot/etc.bak R/sysroot/etc\n"
            "fsync R/sysroot\n"
            "rename R/sysroot/etc.bak R/sysroot/etc.trash\n"
            "exchange R/overlay/etc-upper R/overlay/SIBLING\n"
            "fsync R/overlay\n");
}

TEST_F(Swaps, FailuresTable) {
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    const char* fail;
    int err;
    const char* message;  // "" for success
    const char* usr;      // dump of the usr lower afterwards: "old" or "new"
    const char* upper;    // "old" (the old upper) or "empty"
    const char* sysroot;  // names in sysroot afterwards
  } rows[] = {
      {"syncfs fails", "syncfs R/sysroot/usr.bak", EIO,
       "failed to merge usr: failed to flush merged tree R/sysroot/usr.bak: syncfs "
       "R/sysroot/usr.bak: input/output error",
       "old", "old", "etc\netc.bak\nusr\nusr.bak\n"},
      {"lower exchange fails", "exchange R/sysroot/usr.bak R/sysroot/usr", EINVAL,
       "failed to merge usr: failed to exchange lower bak R/sysroot/usr.bak with R/sysroot/usr: "
       "renameat2 R/sysroot/usr.bak: invalid argument",
       "old", "old", "etc\netc.bak\nusr\nusr.bak\n"},
      {"lower directory sync fails", "fsync R/sysroot", EIO,
       "failed to merge usr: failed to flush exchange of R/sysroot/usr: fsync R/sysroot: "
       "input/output error",
       "new", "old", "etc\netc.bak\nusr\nusr.bak\n"},
      {"rename fails", "rename R/sysroot/usr.bak R/sysroot/usr.trash", EIO, "", "new", "empty",
       "etc\netc.trash\nusr\nusr.bak\n"},
      {"upper exchange fails", "exchange R/overlay/usr-upper R/overlay/SIBLING", EINVAL,
       "failed to merge usr: failed to exchange upper R/overlay/usr-upper with R/overlay/SIBLING: "
       "renameat2 R/overlay/usr-upper: invalid argument",
       "new", "old", "etc\netc.bak\nusr\nusr.trash\n"},
      {"upper directory sync fails", "fsync R/overlay", EIO,
       "failed to merge usr: failed to flush exchange of R/overlay/usr-upper: fsync R/overlay: "
       "input/output error",
       "new", "empty", "etc\netc.bak\nusr\nusr.trash\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fresh();
    Recorder rec(root_, r.fail, r.err);
    SetSwapOpsForTesting(&rec);
    auto s = Run();
    SetSwapOpsForTesting(nullptr);
    if (*r.message == '\0') {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      std::string text = s.error().Text();
      auto pos = text.find("tmp-upper-");
      if (pos != std::string::npos) text.replace(pos, text.find(':', pos) - pos, "SIBLING");
      EXPECT_EQ(text, Fill(r.message));
    }
    EXPECT_EQ(DumpTree(At("sysroot/usr")),
              testutil::CanonicalTree(std::string("f a \"") + r.usr + "\"\n"));
    EXPECT_EQ(DumpTree(At("overlay/usr-upper")),
              std::string(r.upper) == "old" ? testutil::CanonicalTree("f a \"new\"\n") : "");
    std::string names;
    EXPECT_EQ(testutil::RunShell("ls '" + At("sysroot") + "'", &names), 0);
    EXPECT_EQ(names, r.sysroot);
  }
}

// A run that fails at a swap, then the next runs on what it left (the boots
// after). The changes are never lost: either the next run finishes the merge
// from the backup that holds them, or it moves the old lower tree left under
// the backup name to the trash instead of swapping it back in, and the run
// after it merges from a new copy.
TEST_F(Swaps, NextRunAfterAFailedSwap) {
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    overlay::MergeMode mode;
    const char* fail;
    const char* next;     // the next run's error, "" for success
    const char* usr;      // the usr lower after the next run
    const char* sysroot;  // names in sysroot after the next run
  } rows[] = {
      {"move mode, lower exchange fails", overlay::MergeMode::Move,
       "exchange R/sysroot/usr.bak R/sysroot/usr", "", "new", "etc\netc.trash\nusr\nusr.trash\n"},
      {"copy mode, lower exchange fails", overlay::MergeMode::Copy,
       "exchange R/sysroot/usr.bak R/sysroot/usr", "", "new", "etc\netc.trash\nusr\nusr.trash\n"},
      {"move mode, flush after the exchange fails", overlay::MergeMode::Move, "fsync R/sysroot",
       "failed to merge usr: failed to stat lower backup dir R/sysroot/usr.bak: stat "
       "R/sysroot/usr.bak: no such file or directory",
       "new", "etc\netc.bak\nusr\nusr.trash\n"},
      {"move mode, rename to trash fails", overlay::MergeMode::Move,
       "rename R/sysroot/usr.bak R/sysroot/usr.trash",
       "failed to merge usr: failed to stat lower backup dir R/sysroot/usr.bak: stat "
       "R/sysroot/usr.bak: no such file or directory",
       "new", "etc\netc.bak\netc.trash\nusr\nusr.trash\n"},
  };
  // The boot scripts prepare a copy only where none is left.
  auto prepare = [this] {
    for (const char* sub : {"usr", "etc"}) {
      ASSERT_EQ(testutil::RunShell("cd '" + At("sysroot") + "' && { [ -e " + sub +
                                   ".bak ] || cp -a " + sub + " " + sub + ".bak; }"),
                0);
    }
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fresh();
    Recorder rec(root_, r.fail, EIO);
    SetSwapOpsForTesting(&rec);
    (void)Run(r.mode);
    SetSwapOpsForTesting(nullptr);
    prepare();
    auto s = Run(r.mode);
    if (*r.next == '\0') {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), Fill(r.next));
    }
    EXPECT_EQ(DumpTree(At("sysroot/usr")),
              testutil::CanonicalTree(std::string("f a \"") + r.usr + "\"\n"));
    std::string names;
    EXPECT_EQ(testutil::RunShell("ls '" + At("sysroot") + "'", &names), 0);
    EXPECT_EQ(names, r.sysroot);
    if (*r.next != '\0') {
      prepare();
      auto third = Run(r.mode);
      EXPECT_TRUE(third) << "the run after the one that finished the swap: "
                         << third.error().Text();
      EXPECT_EQ(DumpTree(At("sysroot/usr")),
                testutil::CanonicalTree(std::string("f a \"") + r.usr + "\"\n"));
    }
  }
}

}  // namespace
}  // namespace orvane::subcmd::init
