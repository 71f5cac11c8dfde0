// The layer diff and the vacuum against the kernel's overlay, on random
// layer trees (two and three layers) whose upper the kernel itself then
// changes through a writable overlay: copies that change nothing (a chown
// to the same owner), new data, modes, attributes and times, removals
// (whiteouts) and directories made anew (opaque ones).
//
// For each seed: every path the diff lists differs between the view and
// the layers below in the way it says, every other path is equal; the vacuum
// leaves the view as it was and removes exactly the entries listed as
// same-as-below. ORVANE_DIFF_SEEDS sets the number of seeds per layer count
// (default 40).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "internal/layerdiff/layerdiff.h"
#include "tests/layer_diff/kernel_check.h"
#include "tests/merge_oracle/generator.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::layerdiff {
namespace {

uint64_t Seeds() {
  const char* v = std::getenv("ORVANE_DIFF_SEEDS");
  if (v == nullptr || *v == '\0') return 40;
  return std::strtoull(v, nullptr, 10);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }

 private:
  uint64_t s_;
};

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Changes made through a writable overlay of `upper` over `lowers`, on the
// paths of `names` (the view's entries before).
void ChangeThroughKernel(const std::string& mnt, const std::string& work, const std::string& upper,
                         const std::vector<std::string>& lowers, const std::string& features,
                         const View& names, Rng& rng) {
  std::string opts = "lowerdir=";
  for (size_t i = 0; i < lowers.size(); ++i) opts += (i ? ":" : "") + lowers[i];
  opts += ",upperdir=" + upper + ",workdir=" + work + "," + features;
  if (::mount("overlay", mnt.c_str(), "overlay", 0, opts.c_str()) != 0) {
    ADD_FAILURE() << "mounting " << opts << ": " << std::strerror(errno);
    return;
  }
  for (const auto& [rel, e] : names.entries) {
    const std::string p = mnt + "/" + rel;
    switch (rng.Below(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
        // A copy that changes nothing.
        (void)::lchown(p.c_str(), e.uid, e.gid);
        break;
      case 4:
        if (e.kind == testutil::EntryKind::kFile) {
          int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
          if (fd >= 0) {
            (void)!::write(fd, "+", 1);
            ::close(fd);
          }
        }
        break;
      case 5:
        if (e.kind != testutil::EntryKind::kSymlink) (void)::chmod(p.c_str(), e.mode ^ 0010);
        break;
      case 6:
        (void)::lsetxattr(p.c_str(), "user.diff", "1", 1, 0);
        break;
      case 7: {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 5}};
        (void)::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
        break;
      }
      case 8:
        RemoveAll(p);
        break;
      case 9:
        if (e.IsDir()) {
          RemoveAll(p);
          (void)::mkdir(p.c_str(), 0750);
        }
        break;
      case 10:
        // A directory of the layers below renamed: refused (EXDEV) unless
        // the overlay records redirects.
        if (e.IsDir()) (void)::rename(p.c_str(), (p + ".moved").c_str());
        break;
      default:
        break;
    }
  }
  if (::umount2(mnt.c_str(), 0) != 0) ADD_FAILURE() << "unmounting " << mnt;
}

// One form of the writable overlay that changes the upper: its options, the
// options a read-only overlay needs to show such an upper as it does, and
// the features of its upper that diff does not work out (none: it folds
// them).
struct Form {
  const char* name;
  const char* options;
  const char* view_options;
  std::vector<std::string> unfolded;
};

const Form kForms[] = {
    {"Plain", "metacopy=off,redirect_dir=off,index=off", "", {}},
    {"Index", "metacopy=off,redirect_dir=nofollow,index=on,nfs_export=on", "", {}},
    {"Metacopy",
     "metacopy=on,redirect_dir=on,index=off",
     "metacopy=on,redirect_dir=follow",
     {"metacopy", "redirect_dir"}},
    {"RedirectDir",
     "metacopy=off,redirect_dir=on,index=off",
     "redirect_dir=follow",
     {"redirect_dir"}},
    // The generated layers mark opaque directories the trusted way, which an
    // overlay with userxattr ignores: an upper without user.overlay.*
    // attributes is one of the trusted kind, and shown as such.
    {"Userxattr", "userxattr,metacopy=off,redirect_dir=off,index=off", "", {"userxattr"}},
};

bool Unfolded(const Form& f, const std::string& feature) {
  return std::find(f.unfolded.begin(), f.unfolded.end(), feature) != f.unfolded.end();
}

class LayerDiffKernelTest : public ::testing::TestWithParam<std::tuple<bool, Form>> {};

// A form whose upper diff does not work out: the rest of the report still
// holds; vacuum refuses the upper and changes nothing.
TEST_P(LayerDiffKernelTest, RandomTrees) {
  ORVANE_REQUIRE_ROOT();
  const bool three = std::get<0>(GetParam());
  const Form& form = std::get<1>(GetParam());
  const bool folded = form.unfolded.empty();
  size_t refused = 0;
  testutil::TempDir t;
  testutil::MountTmpfs(t.path(), "mode=0755");
  const std::string a = t / "A", b = t / "B", c = t / "C", w = t / "W", mnt = t / "mnt",
                    empty = t / "empty";
  ::mkdir(mnt.c_str(), 0755);
  ::mkdir(empty.c_str(), 0755);
  const uint64_t seeds = Seeds();
  size_t same_total = 0, listed_total = 0;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (three ? " three layers" : " two layers"));
    for (const std::string* d : {&a, &b, &c, &w}) {
      RemoveAll(*d);
      ::mkdir(d->c_str(), 0755);
    }
    const oracle::Layers layers = oracle::GenerateLayers(seed, three);
    if (three) testutil::BuildTree(a, layers.a);
    testutil::BuildTree(b, layers.b);
    testutil::BuildTree(c, layers.c);
    const std::vector<std::string> lowers =
        three ? std::vector<std::string>{b, a} : std::vector<std::string>{b};
    std::vector<std::string> stack_layers = lowers;
    stack_layers.insert(stack_layers.begin(), c);
    Rng rng(seed);
    ChangeThroughKernel(mnt, w, c, lowers, form.options,
                        RecordView(mnt, empty, stack_layers, form.view_options), rng);

    Stack stack{"", c, {{b, "lower"}}};
    if (three) stack.lowers.push_back({a, "base"});
    Report report;
    auto s = Diff(stack, report);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    const View view = RecordView(mnt, empty, stack_layers, form.view_options);
    const View below = RecordView(mnt, empty, lowers, form.view_options);
    std::string faults = CheckReport(report, view, below, !folded);
    EXPECT_EQ(faults, "") << oracle::FormatLayers(layers) << "\n" << FormatText(report);
    const Summary sum = Summarize(report);
    if (sum.by_kind[static_cast<size_t>(Kind::kUnsupported)] > 0) {
      EXPECT_FALSE(folded) << FormatText(report);
      for (const Change& ch : report.changes) {
        if (ch.kind == Kind::kUnsupported) {
          EXPECT_TRUE(Unfolded(form, ch.feature)) << ch.path;
        }
      }
      const std::string before = testutil::DumpTree(c);
      auto vac = Vacuum(stack, false);
      ASSERT_FALSE(vac.has_value());
      bool named = false;
      for (const auto& f : form.unfolded) named = named || vac.error().Text().ends_with(f);
      EXPECT_TRUE(named) << vac.error().Text();
      EXPECT_EQ(testutil::DumpTree(c), before);
      ++refused;
      continue;
    }

    // The vacuum removes exactly the same-as-below entries, and the view stays.
    std::set<std::string> flagged;
    for (const Change& ch : report.changes) {
      if (ch.same_as_below) flagged.insert(ch.path);
    }
    std::set<std::string> before_paths;
    for (const auto& e : testutil::ReadTree(c)) before_paths.insert(e.path);
    auto vac = Vacuum(stack, false);
    ASSERT_TRUE(vac.has_value()) << vac.error().Text();
    EXPECT_TRUE(vac->kept.empty());
    std::set<std::string> after_paths;
    for (const auto& e : testutil::ReadTree(c)) after_paths.insert(e.path);
    std::set<std::string> gone;
    for (const auto& p : before_paths) {
      if (after_paths.count(p) == 0) gone.insert(p);
    }
    EXPECT_EQ(gone, flagged);
    EXPECT_EQ(CompareViews(view, RecordView(mnt, empty, stack_layers, form.view_options)), "")
        << FormatText(report);
    // Nothing is left to vacuum.
    Report again;
    ASSERT_TRUE(Diff(stack, again).has_value());
    EXPECT_EQ(Summarize(again).same_as_below, 0u) << FormatText(again);
    same_total += flagged.size();
    listed_total += report.changes.size();
    if (HasFailure()) break;
  }
  // The seeds must exercise what they claim to.
  if (folded) {
    EXPECT_GT(same_total, 0u);
    EXPECT_GT(listed_total, same_total);
  } else {
    EXPECT_GT(refused, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LayerDiffKernelTest,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::ValuesIn(kForms)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) ? "Three" : "Two");
                         });

}  // namespace
}  // namespace orvane::layerdiff
