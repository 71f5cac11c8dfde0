// The writable tool never reaches outside --rootdir: for every path it
// resolves from the root, a symbolic link planted at that path's last
// element or in its middle, absolute or climbing above the root, leads to a
// watched tree outside the root that mirrors what the tool would find there.
// Every command is run through the executable; afterwards the watched tree
// is unchanged byte for byte and nothing new is mounted outside the root.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pkg/utils/utils.h"
#include "tests/testutil/layertree.h"
#include "tests/writable_trigger/fixture.h"

namespace {

using orvane::boottest::Build;
using orvane::boottest::Outcome;
using orvane::boottest::OverlayConfig;
using orvane::boottest::PrivateRun;
using orvane::boottest::TempRoot;
using orvane::boottest::UnmountBelow;
using orvane::boottest::WriteConfig;
using orvane::testutil::WriteFile;
using Strings = std::vector<std::string>;

// The mount points of the calling thread's namespace.
std::multiset<std::string> MountPoints() {
  std::ifstream in("/proc/thread-self/mountinfo");
  std::multiset<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    out.insert(point);
  }
  return out;
}

// What the tool would find at each of its paths, for the bait outside.
constexpr std::string_view kTree =
    "d etc/orvane-ctl\n"
    "d usr/share/fonts\nf usr/share/fonts/a 1\nf usr/f 1\n"
    "d srv/data\nf srv/data/in 1\n"
    "d mnt/x/y\nd mnt/b\n"
    "d home/alice\nf home/alice/f 1\nd persistent/p\n"
    "d .orvane-writable/usr/upper/share\nf .orvane-writable/usr/upper/f 1\n"
    "d .orvane-writable/usr/work\n"
    "d .orvane-writable/etc/upper/orvane-ctl\n"
    "d home/.orvane-writable/alice/upper\nf home/.orvane-writable/alice/upper/f 1\n"
    "f home/.orvane-writable/.files x\n"
    "d persistent/.orvane-writable/p/upper\nf persistent/.orvane-writable/p/upper/f 1\n"
    "f persistent/.orvane-writable/.files x\n"
    "f newtop 1\n";
constexpr std::string_view kFstab =
    "tmpfs /mnt/x/y tmpfs defaults 0 0\n"
    "/srv/data /mnt/b none bind 0 0\n"
    "/srv/data /usr/share none bind,nofail 0 0\n";

struct Command {
  const char* name;
  std::string config;  // the configuration in the root before the run
  Strings args;        // after the program name, before --rootdir
  Strings then = {};   // a second run after it, when not empty
};

const std::string kEnabled = OverlayConfig(R"(["/usr","/home","/persistent"])",
                                           R"(["/usr/share/fonts","/home/alice"])", true);

const Command kCommands[] = {
    {"trigger overlay cleared", kEnabled, {"trigger"}},
    {"trigger overlay kept",
     OverlayConfig(R"(["/usr","/home"])", R"(["/usr/share/fonts"])", false),
     {"trigger"}},
    {"trigger remount",
     R"({"version":5,"conf":{"enable":true,"overlayDirs":["/usr","/home"]}})",
     {"trigger"}},
    {"trigger disabled",
     R"({"version":5,"conf":{"enable":false,"overlayDirs":["/usr"],"clearAfterReboot":true,)"
     R"("cleanData":true}})",
     {"trigger"}},
    {"enable",
     R"({"version":5,"conf":{"enable":false,"whitelist":["/usr/share/fonts"]}})",
     {"enable", "-y", "-d", "/usr,/home"}},
    {"disable", kEnabled, {"disable", "-y"}},
    {"set whitelist", kEnabled, {"set", "whitelist", "/usr/share/fonts,/home/alice"}},
    {"enable --now",
     R"({"version":5,"conf":{"enable":false,"whitelist":["/usr/share/fonts"]}})",
     {"enable", "-y", "-c", "-d", "/usr,/home,/persistent", "--now"}},
    {"enable --now, disable --now",
     R"({"version":5,"conf":{"enable":false,"whitelist":["/usr/share/fonts"]}})",
     {"enable", "-y", "-C", "-d", "/usr,/home", "--now"},
     {"disable", "-y", "--now"}},
};

// The paths the tool resolves from the root, each with the index of the
// element that becomes a link in the middle (-1: only the last one).
struct Place {
  std::string path;
  int middle;
};
const Place kPlaces[] = {
    {"usr", -1},                                                 // an overlay directory
    {"home/alice", 0},                                           // a layer of the home tree
    {".orvane-writable", -1},                                    // the root's layer store
    {".orvane-writable/usr/upper", 1},                           // a layer, its upper
    {".orvane-writable/.files", -1},                             // the file list
    {"home/.orvane-writable", 0},                                // the home store
    {"persistent/.orvane-writable/.files", 1},                   // the persistent store
    {"usr/share/fonts", 1},                                      // a whitelist entry
    {"mnt/x/y", 1},                                              // an fstab mount point
    {"mnt/b", 0},                                                // a bind target
    {"srv/data", 0},                                             // a bind source
    {".orvane-writable/etc/upper/orvane-ctl/writable.json", 2},  // the upper copy
    {"etc/orvane-ctl", 0},                                       // the configuration's home
    {"etc/fstab", -1},                                           // the fstab
};

class ConfinedTest : public orvane::boottest::WritableToolTest {};

TEST_F(ConfinedTest, LinksNeverLeadOutOfTheRoot) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  for (const Place& place : kPlaces) {
    // The elements of the path, and where a link goes.
    Strings elems;
    for (const auto& e : std::filesystem::path(place.path)) elems.push_back(e.string());
    std::vector<int> at = {static_cast<int>(elems.size()) - 1};
    if (place.middle >= 0) at.push_back(place.middle);
    for (int k : at) {
      for (bool relative : {false, true}) {
        for (const Command& c : kCommands) {
          std::string link_rel;
          for (int i = 0; i <= k; ++i) link_rel += (i ? "/" : "") + elems[i];
          const std::string row = std::string(c.name) + ", " + link_rel +
                                  (relative ? " relative" : " absolute") + " link of " + place.path;
          SCOPED_TRACE(row);
          TempRoot r;
          const std::string outside = r.scratch("outside");
          Build(outside, kTree);
          WriteFile(outside + "/etc/fstab", std::string(kFstab));
          WriteConfig(outside, kEnabled);
          WriteFile(outside + "/.orvane-writable/.files", "x");
          WriteFile(outside + "/.orvane-writable/etc/upper/orvane-ctl/writable.json", kEnabled);
          Build(r.path(), kTree);
          WriteFile(r / "etc/fstab", std::string(kFstab));
          WriteConfig(r.path(), c.config);
          // The link: absolute to the same place outside, or relative with
          // more ".." than the root is deep.
          const std::string target_abs = outside + "/" + link_rel;
          std::string target = target_abs;
          if (relative) {
            target.clear();
            for (int i = 0; i < 40; ++i) target += "../";
            target += target_abs.substr(1);
          }
          std::filesystem::remove_all(r / link_rel);
          ASSERT_EQ(::symlink(target.c_str(), (r / link_rel).c_str()), 0) << link_rel;
          const std::string before = orvane::testutil::DumpTree(outside);
          const auto mounts_before = MountPoints();
          Outcome o = Tool(r, c.args);
          std::string out = o.out + o.err;
          if (!c.then.empty()) {
            o = Tool(r, c.then);
            out += o.out + o.err;
          }
          EXPECT_EQ(orvane::testutil::DumpTree(outside), before) << out;
          auto mounts_after = MountPoints();
          for (const std::string& m : mounts_before) {
            if (auto it = mounts_after.find(m); it != mounts_after.end()) mounts_after.erase(it);
          }
          for (const std::string& m : mounts_after) {
            EXPECT_TRUE(m == r.path() || m.starts_with(r.path() + "/"))
                << "mounted outside the root: " << m << "\n"
                << out;
          }
          UnmountBelow(r.path());
          ::umount2("/run", MNT_DETACH);
          orvane::testutil::MountTmpfs("/run");
        }
      }
    }
  }
}

}  // namespace
