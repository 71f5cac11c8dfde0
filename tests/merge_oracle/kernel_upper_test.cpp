// The kernel oracle over uppers the kernel itself wrote: random lower layers
// mounted as an overlay with each set of overlay features, random changes made
// through it (modes, owners and attributes of lower entries changed, files
// written, renamed and removed, directories renamed and replaced, one name of
// a hard-linked lower file written, the root changed), the overlay's view of
// the result recorded, and the merge run in every mode. A merge that succeeds
// must leave B (over A) showing that view, with none of the overlay's
// bookkeeping in B; a merge that refuses must leave every layer as it was.
//
// ORVANE_KERNEL_UPPER_SEEDS sets the seeds per combination of features, mode
// and layer count (default 20, 5 under AddressSanitizer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "internal/overlay/merger.h"
#include "tests/merge_oracle/generator.h"
#include "tests/merge_oracle/oracle.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::oracle {
namespace {

using testutil::EntryKind;
using testutil::TreeEntry;

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultSeeds = 5;
#else
constexpr uint64_t kDefaultSeeds = 20;
#endif

struct Feature {
  const char* name;
  const char* options;  // added to the overlay's mount options
  bool must_fold;       // an upper of this kind is never refused
};
const Feature kFeatures[] = {
    {"plain", "index=off,metacopy=off,redirect_dir=off", true},
    {"index", "index=on", false},
    {"metacopy", "metacopy=on,redirect_dir=on", false},
    {"redirect", "redirect_dir=on", false},
    {"userxattr", "userxattr", false},
    {"nfs_export", "index=on,nfs_export=on", false},
};

void PrintTo(const Feature& f, std::ostream* os) { *os << f.name; }

// The overlay's own records, which mean nothing in a merged lower layer.
bool IsBookkeeping(const std::string& name) {
  for (const char* n : {"origin", "impure", "nlink", "uuid", "upper", "metacopy", "redirect"}) {
    if (name == std::string("trusted.overlay.") + n) return true;
  }
  return name.starts_with("user.overlay.");
}

// The root directory itself as an entry ".": mode, owner and attributes
// (without the overlay's own when `drop_overlay`).
TreeEntry RootEntry(const std::string& root, bool drop_overlay) {
  TreeEntry e;
  e.kind = EntryKind::kDir;
  e.path = ".";
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << root << ": " << std::strerror(errno);
    return e;
  }
  e.mode = st.st_mode & 07777;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  char names[8192];
  ssize_t n = ::llistxattr(root.c_str(), names, sizeof(names));
  for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    std::string name = names + i;
    if (drop_overlay && name.starts_with("trusted.overlay.")) continue;
    char value[4096];
    ssize_t v = ::lgetxattr(root.c_str(), name.c_str(), value, sizeof(value));
    e.xattrs[name] = v >= 0 ? std::string(value, static_cast<size_t>(v)) : "?";
  }
  return e;
}

// A layer as it lies on disk, its root included.
std::vector<TreeEntry> Raw(const std::string& root) {
  std::vector<TreeEntry> out{RootEntry(root, false)};
  testutil::ReadOptions options;
  options.whiteout_metadata = false;
  for (auto& e : testutil::ReadTree(root, options)) out.push_back(std::move(e));
  return out;
}

// What an overlay mounted with `options` shows, its root included; empty
// (with a failure added) when it cannot be mounted.
std::vector<TreeEntry> View(const Workspace& ws, const std::string& options, bool read_only) {
  if (::mount("overlay", ws.view.c_str(), "overlay", read_only ? MS_RDONLY : 0, options.c_str()) !=
      0) {
    ADD_FAILURE() << "mounting overlay " << options << ": " << std::strerror(errno);
    return {};
  }
  testutil::ReadOptions read;
  read.opaque_as_kind = false;
  read.drop_overlay_xattrs = true;
  std::vector<TreeEntry> out{RootEntry(ws.view, true)};
  for (auto& e : testutil::ReadTree(ws.view, read)) out.push_back(std::move(e));
  if (::umount2(ws.view.c_str(), 0) != 0) {
    ADD_FAILURE() << "unmounting " << ws.view << ": " << std::strerror(errno);
  }
  return out;
}

std::string Diff(const std::vector<TreeEntry>& before, const std::vector<TreeEntry>& after) {
  std::map<std::string, std::pair<const TreeEntry*, const TreeEntry*>> all;
  for (const TreeEntry& e : before) all[e.path].first = &e;
  for (const TreeEntry& e : after) all[e.path].second = &e;
  std::string out;
  for (const auto& [path, pair] : all) {
    auto [x, y] = pair;
    if (x && y && *x == *y) continue;
    if (x) out += "  - " + testutil::FormatEntry(*x) + "\n";
    if (y) out += "  + " + testutil::FormatEntry(*y) + "\n";
  }
  return out;
}

// Changes made through the overlay mounted at `m`, chosen by `rng` among the
// entries it shows.
void Change(const std::string& m, std::mt19937_64& rng) {
  auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
  std::vector<TreeEntry> shown = testutil::ReadTree(m);
  // Deepest first: a directory is renamed or replaced after its content
  // changed.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    const TreeEntry& e = *it;
    const std::string p = m + "/" + e.path;
    if (e.path.starts_with("zz-")) continue;  // the hard-link group, below
    if (e.IsDir()) {
      if (chance(10)) (void)::chmod(p.c_str(), 0700);
      if (chance(8)) (void)::lchown(p.c_str(), 1000, 1000);
      // Renamed in its directory, or moved to the root (EXDEV without
      // redirects).
      if (chance(12)) {
        (void)::rename(p.c_str(), (p + ".ren").c_str());
      } else if (chance(6) && e.path.find('/') != std::string::npos) {
        (void)::rename(p.c_str(), (m + "/" + e.path.substr(e.path.rfind('/') + 1) + ".up").c_str());
      }
      if (chance(5)) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        if (::mkdir(p.c_str(), 0750) == 0) testutil::WriteFile(p + "/fresh", "fresh");
      }
      continue;
    }
    if (e.kind == EntryKind::kSymlink) {
      if (chance(10)) (void)::lchown(p.c_str(), 7, 8);
      continue;
    }
    if (e.kind != EntryKind::kFile) {
      if (chance(10)) (void)::unlink(p.c_str());
      continue;
    }
    if (chance(25)) (void)::chmod(p.c_str(), 0600);  // a metadata-only copy with metacopy=on
    if (chance(10)) (void)::lchown(p.c_str(), 1000, 100);
    if (chance(8)) (void)::lsetxattr(p.c_str(), "user.changed", "1", 1, 0);
    if (chance(15)) {
      int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "+", 1);
        ::close(fd);
      }
    }
    if (chance(8)) {
      (void)::rename(p.c_str(), (p + ".mv").c_str());
    } else if (chance(8)) {
      (void)::unlink(p.c_str());
    }
  }
  // One name of a lower file with two is written: an index keeps the other
  // in step.
  if (chance(60)) {
    int fd = ::open((m + "/zz-link-a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "new", 3);
      ::close(fd);
    }
  }
  if (chance(50)) (void)::chmod(m.c_str(), 0700);
  if (chance(30)) (void)::lchown(m.c_str(), 5, 6);
  if (chance(30)) (void)::lsetxattr(m.c_str(), "user.root", "r", 1, 0);
  if (chance(50)) testutil::WriteFile(m + "/zz-new", "new file");
}

struct Tally {
  size_t folded = 0;
  size_t refused = 0;
};

// Sets or clears the immutable flag of the regular file or directory at `p`;
// false when it cannot.
bool SetImmutable(const std::string& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// One case: empty when it passes, else a report. With `faults`, random
// entries of B are made immutable while the merge runs, so that some of its
// changes fail: a merge that still reports success must have left the view.
std::string RunKernelCase(Workspace& ws, const Feature& f, uint64_t seed, bool three, Mode mode,
                          Tally& tally, bool faults = false) {
  ws.Reset();
  const std::string work = ws.base + "/W";
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  ::mkdir(work.c_str(), 0755);
  Layers layers = GenerateLayers(seed, three);
  if (three) testutil::BuildTree(ws.a, layers.a);
  testutil::BuildTree(ws.b, layers.b);
  // A lower file with two names.
  testutil::WriteFile(ws.b + "/zz-link-a", "old");
  if (::link((ws.b + "/zz-link-a").c_str(), (ws.b + "/zz-link-b").c_str()) != 0) {
    return std::string("link: ") + std::strerror(errno);
  }
  const std::string lowers = three ? ws.b + ":" + ws.a : ws.b;
  const std::string rw =
      "lowerdir=" + lowers + ",upperdir=" + ws.c + ",workdir=" + work + "," + f.options;
  if (::mount("overlay", ws.view.c_str(), "overlay", 0, rw.c_str()) != 0) {
    return "mounting overlay " + rw + ": " + std::strerror(errno);
  }
  std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(three) * 7 +
                      static_cast<uint64_t>(mode));
  Change(ws.view, rng);
  if (::umount2(ws.view.c_str(), 0) != 0) return std::string("umount: ") + std::strerror(errno);

  std::vector<TreeEntry> before = View(ws, rw, false);
  std::vector<TreeEntry> raw_a = Raw(ws.a), raw_b = Raw(ws.b), raw_c = Raw(ws.c);

  std::vector<std::string> immutable;
  if (faults) {
    for (const TreeEntry& e : raw_b) {
      if ((e.kind == EntryKind::kFile || e.IsDir()) && e.path != "." && rng() % 100 < 15 &&
          SetImmutable(ws.b + "/" + e.path, true)) {
        immutable.push_back(ws.b + "/" + e.path);
      }
    }
  }
  MergeOutcome outcome = Confined(ws, RunMerger)(three ? ws.a : "", ws.b, ws.c, mode);
  if (!immutable.empty()) {
    // Wherever the merge left them (a directory set aside under a temporary
    // name included).
    SetImmutable(ws.b, false);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(ws.b, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_directory(ec) || it->is_regular_file(ec)) {
        if (!it->is_symlink(ec)) SetImmutable(it->path().string(), false);
      }
    }
  }
  std::string report;
  const bool ok = outcome.error.empty() && outcome.skipped == 0;
  if (faults) {
    // A failed merge may have changed B; only success promises the view.
    if (!ok) {
      ++tally.refused;
      return "";
    }
    immutable.clear();
  }
  if (Diff(raw_a, Raw(ws.a)) != "") report += "layer A changed:\n" + Diff(raw_a, Raw(ws.a));
  if (!ok) {
    ++tally.refused;
    if (f.must_fold) report += "an upper of kind " + std::string(f.name) + " was refused\n";
    if (!outcome.error.starts_with("cannot merge ") && !outcome.error.starts_with("cannot move ")) {
      report += "merge failed without refusing: " + outcome.error + " (" +
                std::to_string(outcome.skipped) + " skipped)\n";
    }
    std::string b_diff = Diff(raw_b, Raw(ws.b)), c_diff = Diff(raw_c, Raw(ws.c));
    if (!b_diff.empty()) report += "refused, but layer B changed:\n" + b_diff;
    if (!c_diff.empty()) report += "refused, but layer C changed:\n" + c_diff;
    return report;
  }
  ++tally.folded;
  const std::string ro = "lowerdir=" + (three ? ws.b + ":" + ws.a : ws.b + ":" + ws.empty);
  std::string view_diff = Diff(before, View(ws, ro, true));
  if (!view_diff.empty()) report += "view differs (- before the merge, + after):\n" + view_diff;
  for (const TreeEntry& e : Raw(ws.b)) {
    for (const auto& [name, value] : e.xattrs) {
      if (IsBookkeeping(name)) report += "merged " + e.path + " carries " + name + "\n";
    }
  }
  if (mode != Mode::kMove) {
    // The link mode takes the origin record off the files B shares with C.
    std::vector<TreeEntry> c_then = raw_c;
    if (mode == Mode::kHardLink) {
      for (TreeEntry& e : c_then) {
        if (!e.IsDir()) e.xattrs.erase("trusted.overlay.origin");
      }
    }
    std::string c_diff = Diff(c_then, Raw(ws.c));
    if (!c_diff.empty()) report += "layer C changed:\n" + c_diff;
  }
  return report;
}

uint64_t Seeds() { return EnvNumber("ORVANE_KERNEL_UPPER_SEEDS", kDefaultSeeds); }

class KernelUpperOracle : public ::testing::TestWithParam<Feature> {};

TEST_P(KernelUpperOracle, MergedViewEqualsOverlayOrRefusesUnchanged) {
  ORVANE_REQUIRE_ROOT();
  PrepareMergerLogger();
  const Feature& f = GetParam();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  Tally tally;
  const uint64_t seeds = Seeds();
  for (const auto& [mode, three, workers] : AllCombinations()) {
    const ScopedWorkers scoped(workers);
    for (uint64_t seed = 1; seed <= seeds; ++seed) {
      std::string report = RunKernelCase(ws, f, seed, three, mode, tally);
      if (!report.empty()) {
        ADD_FAILURE() << f.name << ", seed " << seed << ", mode " << ModeName(mode) << ", "
                      << (three ? "three" : "two") << " layers, " << workers << " workers:\n"
                      << report;
        return;
      }
    }
  }
  std::cout << f.name << ": " << tally.folded << " merges folded, " << tally.refused
            << " refused\n";
}

// The failure paths: whatever fails, a merge that reports success has left
// B (over A) showing what the overlay showed.
TEST(KernelUpperOracleFaults, SuccessMeansTheSameView) {
  ORVANE_REQUIRE_ROOT();
  PrepareMergerLogger();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  Tally tally;
  const uint64_t seeds = Seeds();
  for (const auto& [mode, three, workers] : AllCombinations()) {
    const ScopedWorkers scoped(workers);
    for (uint64_t seed = 1; seed <= seeds; ++seed) {
      std::string report = RunKernelCase(ws, kFeatures[0], seed, three, mode, tally, true);
      if (!report.empty()) {
        ADD_FAILURE() << "seed " << seed << ", mode " << ModeName(mode) << ", "
                      << (three ? "three" : "two") << " layers, " << workers
                      << " workers, reported success:\n"
                      << report;
        return;
      }
    }
  }
  std::cout << tally.folded << " merges succeeded, " << tally.refused << " failed\n";
}

// A metadata-only copy of a file that B shares with another tree (a lower
// copied with hard links) or whose data lies in A: the merged file is a new
// one with that data and C's metadata; the shared file and A stay as they
// were.
TEST(KernelUpperOracleMetacopy, SharedLowerFilesAreNeverChanged) {
  ORVANE_REQUIRE_ROOT();
  PrepareMergerLogger();
  testutil::TempDir tmp;
  Workspace ws(tmp / "ws");
  const std::string live = ws.base + "/live";
  for (Mode mode : {Mode::kHardLink, Mode::kCopy, Mode::kMove}) {
    SCOPED_TRACE(ModeName(mode));
    ws.Reset();
    const std::string work = ws.base + "/W";
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    std::filesystem::remove(live, ec);
    ::mkdir(work.c_str(), 0755);
    testutil::BuildTree(ws.a, "f ina in-a mode=0644\n");
    testutil::BuildTree(ws.b, "f shared content mode=0644 user.k=1\n");
    ASSERT_EQ(::link((ws.b + "/shared").c_str(), live.c_str()), 0);
    const std::string rw = "lowerdir=" + ws.b + ":" + ws.a + ",upperdir=" + ws.c +
                           ",workdir=" + work + ",metacopy=on,redirect_dir=on";
    ASSERT_EQ(::mount("overlay", ws.view.c_str(), "overlay", 0, rw.c_str()), 0)
        << std::strerror(errno);
    ASSERT_EQ(::chmod((ws.view + "/shared").c_str(), 0600), 0);
    ASSERT_EQ(::lchown((ws.view + "/shared").c_str(), 5, 6), 0);
    ASSERT_EQ(::chmod((ws.view + "/ina").c_str(), 0640), 0);
    ASSERT_EQ(::umount2(ws.view.c_str(), 0), 0);
    char v[8];
    ASSERT_GE(::lgetxattr((ws.c + "/shared").c_str(), "trusted.overlay.metacopy", v, sizeof(v)), 0)
        << "the overlay made no metadata-only copy";
    std::vector<TreeEntry> before = View(ws, rw, false);
    std::vector<TreeEntry> raw_a = Raw(ws.a);
    MergeOutcome outcome = Confined(ws, RunMerger)(ws.a, ws.b, ws.c, mode);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.skipped, 0u);
    EXPECT_EQ(Diff(before, View(ws, "lowerdir=" + ws.b + ":" + ws.a, true)), "");
    EXPECT_EQ(Diff(raw_a, Raw(ws.a)), "");
    struct stat st_live, st_b;
    ASSERT_EQ(::lstat(live.c_str(), &st_live), 0);
    ASSERT_EQ(::lstat((ws.b + "/shared").c_str(), &st_b), 0);
    EXPECT_EQ(st_live.st_mode & 07777, 0644u);
    EXPECT_EQ(st_live.st_uid, 0u);
    EXPECT_NE(st_live.st_ino, st_b.st_ino);
    EXPECT_EQ(testutil::ReadFile(live), "content");
    EXPECT_EQ(testutil::ReadFile(ws.b + "/shared"), "content");
    EXPECT_EQ(testutil::ReadFile(ws.b + "/ina"), "in-a");
  }
}

INSTANTIATE_TEST_SUITE_P(, KernelUpperOracle, ::testing::ValuesIn(kFeatures),
                         [](const ::testing::TestParamInfo<Feature>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvane::oracle
