// `enable --now` and `disable --now` through the executable on temporary
// roots, inside the test process's private mount namespace with a tmpfs
// over /run: the layers they mount and unmount, what a write through the
// directory reaches, open files, and the boot that follows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/writable_trigger/fixture.h"

namespace {

const std::string kNowRecord = "/run/orvane-writable/now";

using orvane::boottest::BaseRoot;
using orvane::boottest::Build;
using orvane::boottest::Exists;
using orvane::boottest::kMarker;
using orvane::boottest::MountPointsBelow;
using orvane::boottest::Names;
using orvane::boottest::Outcome;
using orvane::boottest::PrivateRun;
using orvane::boottest::TempRoot;
using orvane::boottest::UnmountBelow;
using orvane::boottest::WriteConfig;
using orvane::testutil::ReadFile;
using orvane::testutil::WriteFile;
using Strings = std::vector<std::string>;

// Each layer of a root as the kernel shows it: mount point (relative to the
// root), type and the options of its file system. "uuid=on" is left out: the
// kernel shows it once an earlier mount of the same upper directory stored
// its identity there, whichever command mounted it.
std::vector<std::string> LayerTable(const std::string& root) {
  std::ifstream in("/proc/thread-self/mountinfo");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, r, point;
    f >> id >> parent >> dev >> r >> point;
    if (!point.starts_with(root + "/")) continue;
    std::string fs = line.substr(line.find(" - ") + 3);
    if (const size_t at = fs.find(",uuid=on"); at != std::string::npos) fs.erase(at, 8);
    out.push_back(point.substr(root.size() + 1) + " " + fs);
  }
  return out;
}

// The usr and opt of the roots below.
constexpr std::string_view kUsrAndOpt = "d usr/lib\nf usr/lib/base base\nd opt\n";

class NowE2ETest : public orvane::boottest::WritableToolTest {};

TEST_F(NowE2ETest, EnableNowMountsTheLayerAndASecondRunChangesNothing) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, kUsrAndOpt);
  Outcome o = Tool(r, {"enable", "-y", "-C", "-d", "/usr", "--now"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out,
            "Writable layer has been enabled\nMounted writable layer on " + (r / "usr") + "\n");
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  EXPECT_EQ(ReadFile(kMarker), "overlay");
  EXPECT_EQ(ReadFile(kNowRecord), "overlay " + (r / "usr") + "\n");
  // A write through the directory lands in its layer, the lower stays.
  WriteFile(r / "usr/lib/new", "1");
  EXPECT_EQ(ReadFile(r / ".orvane-writable/usr/upper/lib/new"), "1");
  EXPECT_EQ(ReadFile(r / "usr/lib/base"), "base");
  EXPECT_FALSE(Exists(r / ".orvane-writable/usr/upper/lib/base"));

  const auto before = LayerTable(r.path());
  o = Tool(r, {"enable", "-y", "-C", "-d", "/usr", "--now"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, r / "usr" + " is writable already\n");
  EXPECT_EQ(LayerTable(r.path()), before);
  EXPECT_EQ(ReadFile(r / "usr/lib/new"), "1");
  // New settings add a layer and leave the one in use alone.
  o = Tool(r, {"enable", "-y", "-C", "-d", "/usr,/opt", "--now"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "Writable layer settings have been changed\n" + (r / "usr") +
                       " is writable already\nMounted writable layer on " + (r / "opt") + "\n");
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"usr", "opt"}));
  EXPECT_EQ(ReadFile(r / "usr/lib/new"), "1");
}

// A process keeps the file it had open; what is opened afterwards is the
// file of the layer.
TEST_F(NowE2ETest, OpenFilesKeepWhatTheyHad) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, kUsrAndOpt);
  const int before = ::open((r / "usr/lib/base").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  Outcome o = Tool(r, {"enable", "-y", "-C", "-d", "/usr", "--now"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  WriteFile(r / "usr/lib/base", "changed");
  char buf[16] = {};
  EXPECT_EQ(::pread(before, buf, sizeof buf - 1, 0), 4);
  EXPECT_EQ(std::string(buf), "base");
  EXPECT_EQ(ReadFile(r / "usr/lib/base"), "changed");
  ::close(before);
}

TEST_F(NowE2ETest, DisableNowKeepsABusyLayerAndUnmountsAnIdleOne) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, kUsrAndOpt);
  // A file system mounted below the directory is put back on top of its
  // layer; taking the layer down must leave it visible either way.
  Build(r.path(), "d usr/local\n");
  orvane::testutil::MountTmpfs(r / "usr/local");
  WriteFile(r / "usr/local/mine", "1");
  Outcome o = Tool(r, {"enable", "-y", "-C", "-d", "/usr,/opt", "--now"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  WriteFile(r / "usr/lib/new", "1");
  const int held = ::open((r / "usr/lib/new").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  o = Tool(r, {"disable", "-y", "--now"});
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string usr = r / "usr";
  EXPECT_EQ(o.out, "Writable layer has been disabled\nUnmounted writable layer from " +
                       (r / "opt") + "\n" + usr +
                       " stays writable until the next boot: it is busy (a process "
                       "has a file or its working directory below it): umount " +
                       usr +
                       ": device or resource busy\nExecute failed: failed to disable writable now "
                       "(the configuration is saved): still writable until the next boot: " +
                       usr + "\n");
  EXPECT_NE(ReadFile(r / "etc/orvane-ctl/writable.json").find("\"enable\": false"),
            std::string::npos);
  // Still the layer with the file system on top of it.
  std::string table;
  for (const auto& m : orvane::boottest::MountsBelow(r.path()))
    table += m.point + " " + m.type + "\n";
  EXPECT_EQ(MountPointsBelow(r.path()).size(), 3u) << table;
  WriteFile(r / "usr/local/other", "2");
  EXPECT_FALSE(Exists(r / ".orvane-writable/usr/upper/local/other")) << table;
  EXPECT_EQ(ReadFile(r / "usr/lib/new"), "1");
  EXPECT_EQ(ReadFile(r / "usr/local/mine"), "1");
  EXPECT_EQ(ReadFile(kMarker), "overlay");
  EXPECT_EQ(ReadFile(kNowRecord), "overlay " + usr + "\n");

  ::close(held);
  o = Tool(r, {"disable", "-y", "--now"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "Unmounted writable layer from " + usr + "\n");
  // The lower shows again, with what is mounted below it; the layer's data
  // stays (the next boot discards it).
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr/local"});
  EXPECT_EQ(Names(r / "usr/lib"), Strings{"base"});
  EXPECT_EQ(ReadFile(r / "usr/local/mine"), "1");
  EXPECT_EQ(ReadFile(r / ".orvane-writable/usr/upper/lib/new"), "1");
  EXPECT_FALSE(Exists(kMarker));
  EXPECT_FALSE(Exists(kNowRecord));
  EXPECT_FALSE(Exists(r / ".orvane-writable/.mounted"));
}

// disable --now takes a layer down only with the file systems its mount put
// back on top of it, which are clones of ones it covers. A file system
// mounted on top of the layer later has files of its own: the layer stays,
// and so does that file system with its files.
TEST_F(NowE2ETest, DisableNowKeepsALayerWithAFileSystemMountedOnTopLater) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string point;  // where the new tmpfs goes, below the root
    bool replace;       // the tmpfs put back there is unmounted first
  } cases[] = {
      // The same mount point, type, source and root as the tmpfs the layer
      // covers there: only its device tells it from a clone of that one.
      {"fresh tmpfs in place of the one put back", "usr/local", true},
      {"fresh tmpfs over the one put back", "usr/local", false},
      {"fresh tmpfs where nothing was mounted", "usr/lib", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRun run;
    TempRoot r;
    BaseRoot(r, kUsrAndOpt);
    Build(r.path(), "d usr/local\n");
    orvane::testutil::MountTmpfs(r / "usr/local");
    WriteFile(r / "usr/local/mine", "1");
    Outcome o = Tool(r, {"enable", "-y", "-C", "-d", "/usr", "--now"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const std::string point = r / c.point;
    if (c.replace) {
      ASSERT_EQ(::umount2(point.c_str(), UMOUNT_NOFOLLOW), 0);
    }
    orvane::testutil::MountTmpfs(point);
    WriteFile(point + "/fresh", "2");
    const Strings mounts = MountPointsBelow(r.path());

    o = Tool(r, {"disable", "-y", "--now"});
    EXPECT_EQ(o.status, 1) << o.err;
    const std::string usr = r / "usr";
    EXPECT_EQ(o.out, "Writable layer has been disabled\n" + usr +
                         " stays writable until the next boot: " + point +
                         " is mounted on top of its writable layer\nExecute failed: failed to "
                         "disable writable now (the configuration is saved): still writable "
                         "until the next boot: " +
                         usr + "\n");
    EXPECT_EQ(MountPointsBelow(r.path()), mounts);
    EXPECT_EQ(ReadFile(point + "/fresh"), "2");
    // The layer is still the directory.
    WriteFile(r / "usr/written", "3");
    EXPECT_EQ(ReadFile(r / ".orvane-writable/usr/upper/written"), "3");
    EXPECT_EQ(ReadFile(kMarker), "overlay");
    EXPECT_EQ(ReadFile(kNowRecord), "overlay " + usr + "\n");
  }
}

// What --now mounts is what the next boot mounts.
TEST_F(NowE2ETest, BootAfterwardsMountsTheSameLayers) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    Strings enable;
  } cases[] = {
      {"kept", {"enable", "-y", "-C", "-d", "/usr,/opt"}},
      {"cleared", {"enable", "-y", "-c", "-d", "/usr"}},
      {"every directory", {"enable", "-y", "-C", "-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRun run;
    TempRoot r;
    BaseRoot(r, kUsrAndOpt);
    Strings args = c.enable;
    args.push_back("--now");
    Outcome o = Tool(r, args);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const auto now = LayerTable(r.path());
    EXPECT_FALSE(now.empty());
    UnmountBelow(r.path());
    ::unlink(kMarker.c_str());
    o = Tool(r, {"trigger"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(LayerTable(r.path()), now);
    EXPECT_EQ(ReadFile(kMarker), "overlay");
  }
}

// A layer the boot mounted stays as it is; status tells a boot's layer from
// one of --now.
TEST_F(NowE2ETest, StatusTellsBootFromNow) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, kUsrAndOpt);
  WriteConfig(r.path(), orvane::boottest::OverlayConfig(R"(["/usr"])", "[]", false));
  Outcome o = Tool(r, {"trigger"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  WriteFile(r / "usr/lib/new", "12345");
  o = Tool(r, {"enable", "-y", "-C", "-d", "/usr,/opt", "--now"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  o = Tool(r, {"status"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string store = r / ".orvane-writable";
  EXPECT_NE(o.out.find("\n\nDirectories:\n" + (r / "usr") +
                       ": writable since boot (overlay), layer store " + store +
                       ", upper 2 entries, 5 bytes\n" + (r / "opt") +
                       ": writable since --now (overlay), layer store " + store +
                       ", upper 0 entries, 0 bytes\n"),
            std::string::npos)
      << o.out;
  o = Tool(r, {"status", "--json"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto j = nlohmann::json::parse(o.out);
  const auto& dirs = j.at("data").at("dirs");
  ASSERT_EQ(dirs.size(), 2u) << o.out;
  EXPECT_EQ(dirs[0].at("path"), r / "usr");
  EXPECT_EQ(dirs[0].at("writable"), true);
  EXPECT_EQ(dirs[0].at("method"), "overlay");
  EXPECT_EQ(dirs[0].at("since"), "boot");
  EXPECT_EQ(dirs[0].at("layerStore"), store);
  EXPECT_EQ(dirs[0].at("upper"), store + "/usr/upper");
  EXPECT_EQ(dirs[0].at("upperEntries"), 2);
  EXPECT_EQ(dirs[0].at("upperBytes"), 5);
  EXPECT_EQ(dirs[1].at("since"), "now");
  o = Tool(r, {"disable", "-y", "--now"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  o = Tool(r, {"status", "-j"});
  const auto after = nlohmann::json::parse(o.out).at("data").at("dirs");
  EXPECT_EQ(after[0].at("writable"), false);
  EXPECT_TRUE(after[0].at("since").is_null());
  EXPECT_EQ(after[0].at("upperEntries"), 2);
}

// A directory that cannot be made writable fails the run with the reason,
// and the configuration stays saved for the next boot.
TEST_F(NowE2ETest, EnableNowFailureSaysTheConfigurationIsSaved) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, kUsrAndOpt);
  Build(r.path(), "d .orvane-writable\nf .orvane-writable/usr x\n");
  Outcome o = Tool(r, {"enable", "-y", "-C", "-d", "/usr,/opt", "--now"});
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string layer = r / ".orvane-writable/usr";
  EXPECT_EQ(o.out, "Writable layer has been enabled\nMounted writable layer on " + (r / "opt") +
                       "\nExecute failed: failed to enable writable now (the configuration is "
                       "saved and takes effect at the next boot): not writable now: " +
                       (r / "usr") + " stays read-only: failed to create directory \"" + layer +
                       "\": open " + layer + ": not a directory\n");
  EXPECT_NE(ReadFile(r / "etc/orvane-ctl/writable.json").find("\"enable\": true"),
            std::string::npos);
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"opt"});
}

// The remount method: a read-only mount point is remounted read-write at
// once; only a boot makes it read-only again.
TEST_F(NowE2ETest, RemountMethodNow) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, kUsrAndOpt);
  const std::string usr = r / "usr";
  ASSERT_EQ(::mount(usr.c_str(), usr.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, usr.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  Outcome o = Tool(r, {"status"});
  EXPECT_NE(o.out.find("\n" + usr + ": read-only\n"), std::string::npos) << o.out;
  o = Tool(r, {"enable", "-y", "-d", "/usr", "--now"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "Writable layer has been enabled\nRemounted " + usr + " read-write\n");
  WriteFile(usr + "/now-writable", "1");
  EXPECT_EQ(ReadFile(usr + "/now-writable"), "1");
  EXPECT_EQ(ReadFile(kMarker), "remount");
  o = Tool(r, {"status"});
  EXPECT_NE(o.out.find("Directories:\n" + usr + ": writable since --now (remount)\n"),
            std::string::npos)
      << o.out;
  o = Tool(r, {"enable", "-y", "-d", "/usr", "--now"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, usr + " is writable already\n");
  o = Tool(r, {"disable", "-y", "--now"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "Writable layer has been disabled\n" + usr +
                       " stays writable until the next boot: it was remounted read-write, and "
                       "only a boot makes it read-only again\nExecute failed: failed to disable "
                       "writable now (the configuration is saved): still writable until the "
                       "next boot: " +
                       usr + "\n");
}

// Layers that another mount namespace holds (a container, a rescue shell)
// are neither mounted a second time here, which would put two overlays on
// one upper directory, nor forgotten by their mark.
TEST_F(NowE2ETest, LayersHeldByAnotherNamespaceAreLeftAlone) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, kUsrAndOpt);
  WriteConfig(r.path(), orvane::boottest::OverlayConfig(R"(["/usr"])", "[]", false));
  const std::string ready = r.scratch("ready");
  const std::string pidfile = r.scratch("pid");
  ASSERT_EQ(orvane::testutil::RunShell(
                "unshare -m --propagation private sh -c \"'" + tool_ + "' trigger --rootdir '" +
                r.path() + "' >/dev/null 2>&1; echo $? > '" + ready +
                "'; exec sleep 120\" </dev/null >/dev/null 2>&1 & echo $! > '" + pidfile + "'"),
            0);
  for (int i = 0; i < 600 && !Exists(ready); ++i) ::usleep(50000);
  ASSERT_EQ(ReadFile(ready), "0\n");
  const pid_t other = std::stoi(ReadFile(pidfile));
  const std::string mark = ReadFile(r / ".orvane-writable/.mounted");
  ASSERT_FALSE(mark.empty());

  Outcome o = Tool(r, {"enable", "-y", "-C", "-d", "/usr", "--now"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find(r / "usr" + " stays read-only: its layer is in use on another mount "
                                   "namespace"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{});
  o = Tool(r, {"disable", "-y", "--now"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("The layer " + (r / ".orvane-writable/usr/upper") +
                       " stays mounted until the next boot: another mount namespace holds it"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(ReadFile(r / ".orvane-writable/.mounted"), mark);
  ::kill(other, SIGKILL);
}

}  // namespace
