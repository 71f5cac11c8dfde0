// The kernel oracle for the three-layer boot merge, through the executable:
// for usr, etc and opt, the view of the overlay U over L over data over
// system before the run must equal the view of the new L over data over
// system after it; the deploy layers stay unchanged, the old trees sit under
// their trash names and every U is left empty.
//
// Layers come from the merge oracle's seeded generator; each upper is then
// worked on through a real read-write overlay mount, as at run time.
// ORVANE_MM_ORACLE_SEEDS (default 5) seeds run per mode.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/merge_modification/fixture.h"
#include "tests/merge_oracle/generator.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::mmtest {
namespace {

using testutil::EntryKind;
using testutil::TreeEntry;

const std::string kID(64, 'a');

struct Sub {
  std::string name, lower, upper, work;
};

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::vector<TreeEntry> View(const std::string& target, const std::vector<std::string>& lowers,
                            const char* options = "metacopy=off") {
  std::string opts = "lowerdir=";
  for (size_t i = 0; i < lowers.size(); ++i) opts += (i ? ":" : "") + lowers[i];
  opts += std::string(",") + options;
  if (::mount("overlay", target.c_str(), "overlay", MS_RDONLY, opts.c_str()) != 0) {
    ADD_FAILURE() << "mount overlay " << opts << ": " << std::strerror(errno);
    return {};
  }
  testutil::ReadOptions o;
  o.opaque_as_kind = false;
  o.drop_overlay_xattrs = true;
  // The root's mode and owner first: the overlay shows the upper's.
  std::vector<TreeEntry> v(1);
  v[0].kind = EntryKind::kDir;
  v[0].path = ".";
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    v[0].mode = st.st_mode & 07777;
    v[0].uid = st.st_uid;
    v[0].gid = st.st_gid;
  }
  for (auto& e : testutil::ReadTree(target, o)) v.push_back(std::move(e));
  ::umount2(target.c_str(), 0);
  return v;
}

// An overlay feature set an upper is written with; `may_refuse` when the
// merge refuses what the changes may make of an upper (the run then fails
// with every tree as it was).
struct Feature {
  const char* name;
  const char* options;
  bool may_refuse;
  bool index;                         // the run is given the work directories
  bool rename_dir = true;             // a lower directory is renamed
  const char* view = "metacopy=off";  // the options of the overlay that shows the layers
};
const Feature kPlain = {"plain", "metacopy=off,redirect_dir=off,index=off", false, false};

struct Param {
  const char* mode;
  Feature feature;
  uint64_t seeds;
};

std::string Diff(const std::vector<TreeEntry>& before, const std::vector<TreeEntry>& after,
                 const std::vector<TreeEntry>* copied_upper) {
  std::map<std::string, std::pair<const TreeEntry*, const TreeEntry*>> all;
  for (const auto& e : before) all[e.path].first = &e;
  for (const auto& e : after) all[e.path].second = &e;
  auto special_in_opaque = [&](const std::string& path, const TreeEntry* x) {
    // Copy mode leaves the device files, pipes and sockets of an opaque
    // directory of the upper behind (as the merger's own oracle excuses).
    if (copied_upper == nullptr) return false;
    if (x->kind != EntryKind::kFifo && x->kind != EntryKind::kCharDev &&
        x->kind != EntryKind::kBlockDev && x->kind != EntryKind::kSocket) {
      return false;
    }
    for (const auto& e : *copied_upper) {
      if (e.kind == EntryKind::kOpaqueDir && path.starts_with(e.path + "/")) return true;
    }
    return false;
  };
  std::string out;
  for (auto& [path, p] : all) {
    auto [x, y] = p;
    if (x && y && *x == *y) continue;
    if (x && !y && special_in_opaque(path, x)) continue;
    if (x) out += "  - " + testutil::FormatEntry(*x) + "\n";
    if (y) out += "  + " + testutil::FormatEntry(*y) + "\n";
  }
  return out;
}

// Changes made through a read-write overlay of the sub-tree, as a running
// system would: new files, appends to lower files (copy-up), removals
// (whiteouts) and a directory removed and made again (opaque).
void WorkThroughOverlay(const std::string& mnt, const Sub& s, const std::string& data,
                        const std::string& sys, uint64_t seed, const Feature& feature) {
  std::string opts = "lowerdir=" + s.lower + ":" + data + "/" + s.name + ":" + sys + "/" + s.name +
                     ",upperdir=" + s.upper + ",workdir=" + s.work + "," + feature.options;
  ASSERT_EQ(::mount("overlay", mnt.c_str(), "overlay", 0, opts.c_str()), 0)
      << opts << ": " << std::strerror(errno);
  std::string script =
      "cd " + Quote(mnt) +
      " && n=0; for f in $(find . -type f | sort); do n=$((n+1)); "
      "case $(( (n + " +
      std::to_string(seed) +
      ") % 5 )) in "
      "0) echo appended >> \"$f\";; 1) rm -f \"$f\";; esac; done; "
      "for d in $(find . -mindepth 1 -type d | sort | head -2); do "
      "rm -rf \"$d\" && mkdir -p \"$d\" && echo again > \"$d/again\"; done; "
      "mkdir -p brand/new && echo fresh > brand/new/file; ln -sf target brand/link; "
      // Metadata of lower files (metadata-only copies with metacopy=on), a
      // lower directory renamed (a redirect with redirect_dir=on, else a
      // copy), and the root.
      "for f in $(find . -type f | sort | tail -3); do chmod 0600 \"$f\"; done; "
      "d=$(find . -mindepth 1 -maxdepth 1 -type d ! -name brand | sort | tail -1); "
      "if [ -n \"$d\" ] && " +
      std::string(feature.rename_dir ? "true" : "false") +
      "; then mv \"$d\" \"$d.ren\"; fi; chmod 0700 .";
  std::string err;
  int rc = testutil::RunShell(script, nullptr, &err);
  ::umount2(mnt.c_str(), 0);
  ASSERT_EQ(rc, 0) << err;
}

class MergeModificationOracle : public ::testing::TestWithParam<Param> {};

TEST_P(MergeModificationOracle, ThreeLayers) {
  ORVANE_REQUIRE_ROOT();
  const std::string mode = GetParam().mode;
  const Feature& feature = GetParam().feature;
  uint64_t seeds = GetParam().seeds;
  if (const char* v = std::getenv("ORVANE_MM_ORACLE_SEEDS"); v != nullptr && *v != '\0') {
    seeds = std::strtoull(v, nullptr, 10);
  }
  PrivateRun run;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " mode " + mode);
    testutil::TempDir t;
    const std::string base = t / "ws";
    testutil::MountTmpfs(base, "mode=0755");  // one file system: links and renames work
    const std::string data = base + "/data", sys = base + "/sys", mnt = base + "/mnt";
    const std::string odata = base + "/persistent/overlay/data";
    std::vector<Sub> subs = {
        {"usr", base + "/sysroot/usr", base + "/overlay/usr-upper", base + "/work/usr"},
        {"etc", base + "/sysroot/etc", base + "/overlay/etc-upper", base + "/work/etc"},
        {"opt", odata + "/layer-base/opt", odata + "/" + kID + "/opt-upper", base + "/work/opt"},
    };
    ASSERT_EQ(testutil::RunShell("mkdir -p " + Quote(mnt) + " " +
                                 Quote(base + "/persistent/ostree/data/" + kID)),
              0);
    testutil::WriteFile(base + "/persistent/ostree/data/" + kID + "/config", "lower = base\n");
    std::map<std::string, std::vector<TreeEntry>> before, lower_raw, upper_raw;
    for (size_t i = 0; i < subs.size(); ++i) {
      const Sub& s = subs[i];
      uint64_t sseed = seed * 10 + i;
      oracle::Layers sys_layers = oracle::GenerateLayers(sseed, true);
      oracle::Layers data_layers = oracle::GenerateLayers(sseed + 5000, true);
      for (const auto& d : {s.lower, s.upper, s.work, data + "/" + s.name, sys + "/" + s.name}) {
        ASSERT_EQ(testutil::RunShell("mkdir -p " + Quote(d)), 0);
      }
      testutil::BuildTree(sys + "/" + s.name, sys_layers.a);
      testutil::BuildTree(data + "/" + s.name, data_layers.a);
      testutil::BuildTree(s.lower, sys_layers.b);
      testutil::BuildTree(s.upper, sys_layers.c);
      WorkThroughOverlay(mnt, s, data, sys, sseed, feature);
      if (HasFatalFailure()) return;
      ASSERT_EQ(testutil::RunShell("cp -a " + Quote(s.lower) + " " + Quote(s.lower + ".bak")), 0);
      before[s.name] =
          View(mnt, {s.upper, s.lower, data + "/" + s.name, sys + "/" + s.name}, feature.view);
      lower_raw[s.name] = testutil::ReadTree(s.lower);
      upper_raw[s.name] = testutil::ReadTree(s.upper);
    }
    if (std::string(feature.name) == "metacopy") {
      bool made = false;
      for (const auto& [name, tree] : upper_raw) {
        for (const auto& e : tree) made = made || e.xattrs.count("trusted.overlay.metacopy") != 0;
      }
      ASSERT_TRUE(made) << "the overlay made no metadata-only copy";
    }
    auto data_raw = testutil::ReadTree(data);
    auto sys_raw = testutil::ReadTree(sys);

    const std::string work_flag = feature.index ? " --work-dir " + Quote(subs[0].work) : "";
    Outcome r =
        RunMergeModification(t.path(), "-m " + mode + work_flag + " --deploy-dir " +
                                           Quote(base + "/persistent/ostree/data/" + kID) + " " +
                                           Quote(subs[0].lower + ":" + data + "/x:" + sys + "/x") +
                                           " " + Quote(subs[0].upper));
    auto unchanged = [&](const Sub& s) {
      SCOPED_TRACE(s.name + " left as it was");
      EXPECT_EQ(Diff(lower_raw[s.name], testutil::ReadTree(s.lower), nullptr), "");
      EXPECT_EQ(Diff(lower_raw[s.name], testutil::ReadTree(s.lower + ".bak"), nullptr), "");
      EXPECT_EQ(Diff(upper_raw[s.name], testutil::ReadTree(s.upper), nullptr), "");
    };
    if (feature.may_refuse && r.status != 0) {
      // Refused before any tree changed.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("cannot merge "), std::string::npos) << r.out;
      for (const Sub& s : subs) unchanged(s);
      ::umount2(base.c_str(), MNT_DETACH);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // An opt that is refused is left out, as it was: its overlay's work
    // directory is not known (index), or its upper holds what the merge
    // refuses.
    const bool opt_left_out = r.err.find("failed to merge opt (non-fatal): ") != std::string::npos;
    if (feature.index) {
      EXPECT_TRUE(opt_left_out) << r.err;
    }
    if (opt_left_out) {
      EXPECT_TRUE(feature.index || feature.may_refuse) << r.err;
      unchanged(subs[2]);
      subs.pop_back();
    } else {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }

    EXPECT_EQ(Diff(data_raw, testutil::ReadTree(data), nullptr), "") << "data layer changed";
    EXPECT_EQ(Diff(sys_raw, testutil::ReadTree(sys), nullptr), "") << "system layer changed";
    for (const Sub& s : subs) {
      SCOPED_TRACE(s.name);
      auto after = View(mnt, {s.lower, data + "/" + s.name, sys + "/" + s.name});
      std::string d = Diff(before[s.name], after, mode == "copy" ? &upper_raw[s.name] : nullptr);
      EXPECT_EQ(d, "") << "view differs (- before, + after)";
      EXPECT_EQ(Diff(lower_raw[s.name], testutil::ReadTree(s.lower + ".trash"), nullptr), "")
          << "old lower not under its trash name";
      EXPECT_EQ(testutil::DumpTree(s.upper), "") << "upper not empty";
      struct stat st;
      EXPECT_NE(::lstat((s.lower + ".bak").c_str(), &st), 0) << "backup name still there";
      // The old upper sits under the sibling's name (what a move left of it).
      std::string parent = s.upper.substr(0, s.upper.rfind('/'));
      std::string names = Names(parent), sibling;
      for (size_t p = 0, e; (e = names.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string n = names.substr(p, e - p);
        if (n.starts_with("tmp-upper-" + s.name + "-") && n.ends_with(".trash")) sibling = n;
      }
      ASSERT_NE(sibling, "") << names;
      // The link and move modes share the upper's files with the merged
      // lower and take the overlay's origin record off them first.
      auto upper_then = upper_raw[s.name];
      if (mode != "copy") {
        for (auto& e : upper_then) {
          if (!e.IsDir()) e.xattrs.erase("trusted.overlay.origin");
        }
      }
      EXPECT_EQ(Diff(upper_then, testutil::ReadTree(parent + "/" + sibling), nullptr), "")
          << "old upper not under the sibling's name";
      // The overlay's bookkeeping never reaches the merged lower.
      for (const auto& e : testutil::ReadTree(s.lower)) {
        for (const auto& [name, value] : e.xattrs) {
          EXPECT_TRUE(!name.starts_with("trusted.overlay.") || name == "trusted.overlay.opaque")
              << e.path << " carries " << name;
        }
      }
    }
    // The deployment's overlay mounts over the swapped trees as before.
    for (const Sub& s : subs) {
      std::string opts = "lowerdir=" + s.lower + ":" + data + "/" + s.name + ":" + sys + "/" +
                         s.name + ",upperdir=" + s.upper + ",workdir=" + s.work + "," +
                         feature.options;
      EXPECT_EQ(::mount("overlay", mnt.c_str(), "overlay", 0, opts.c_str()), 0)
          << s.name << ": " << opts << ": " << std::strerror(errno);
      ::umount2(mnt.c_str(), 0);
    }
    ::umount2(base.c_str(), MNT_DETACH);
  }
}

std::vector<Param> Params() {
  const Feature kFeatures[] = {
      {"index", "index=on", false, true},
      {"metacopy", "metacopy=on,redirect_dir=on", false, false, false,
       "metacopy=on,redirect_dir=on"},
      {"metacopy_renamed", "metacopy=on,redirect_dir=on", true, false, true,
       "metacopy=on,redirect_dir=on"},
      {"redirect", "redirect_dir=on", true, false, true, "redirect_dir=on"},
      {"userxattr", "userxattr", true, false, true, "userxattr"},
      {"nfs_export", "index=on,nfs_export=on", true, true},
  };
  std::vector<Param> out;
  for (const char* mode : {"link", "copy", "move"}) {
    out.push_back({mode, kPlain, 5});
    for (const Feature& f : kFeatures) out.push_back({mode, f, 2});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, MergeModificationOracle, ::testing::ValuesIn(Params()),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           if (std::string(info.param.feature.name) != "plain") {
                             name += std::string("_") + info.param.feature.name;
                           }
                           return name;
                         });

void PrintTo(const Param& p, std::ostream* os) { *os << p.mode << ", " << p.feature.name; }

}  // namespace
}  // namespace orvane::mmtest
