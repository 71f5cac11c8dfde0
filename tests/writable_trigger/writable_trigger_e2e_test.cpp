// `orvane-writable trigger` through the executable on temporary roots:
// standard output, log lines, exit status, mounts and layer stores. Every
// run happens inside the test process's private mount namespace, with a
// tmpfs over /run for the booted marker.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/sys/lock.h"
#include "tests/testutil/module_param.h"
#include "tests/writable_trigger/fixture.h"

namespace {

using orvane::boottest::BaseRoot;
using orvane::boottest::Build;
using orvane::boottest::Exists;
using orvane::boottest::kMarker;
using orvane::boottest::MountPointsBelow;
using orvane::boottest::Names;
using orvane::boottest::Outcome;
using orvane::boottest::OverlayConfig;
using orvane::boottest::PrivateRun;
using orvane::boottest::TempRoot;
using orvane::boottest::UnmountBelow;
using orvane::boottest::WriteConfig;
using orvane::testutil::kOverlayIndexParam;
using orvane::testutil::kOverlayMetacopyParam;
using orvane::testutil::ParamGuard;
using orvane::testutil::ReadFile;
using orvane::testutil::WriteFile;
using Strings = std::vector<std::string>;

class TriggerE2ETest : public orvane::boottest::WritableToolTest {
 protected:
  Outcome Trigger(const TempRoot& root, const std::string& env = "QEL_DEBUG=1") {
    return ToolLine("trigger --rootdir '" + root.path() + "'", env);
  }
};

TEST_F(TriggerE2ETest, FirstBootCreatesTheDefaultFileAndEndsDisabled) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  Outcome o = Trigger(r);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  // Each line is searched for on its own, so their order in the log is not checked.
  for (const std::string& want : {
           std::string("No available configuration files were found, creating with default "
                       "settings\n"),
           std::string("Upper config file: etc/upper/orvane-ctl/writable.json\n"),
           "Found available config file: " + (r / "etc/orvane-ctl/writable.json") + "\n",
           std::string("Writable is disabled\n"),
       }) {
    EXPECT_NE(o.err.find(want), std::string::npos) << want << "\n---\n" << o.err;
  }
  // The default file stays behind although the boot ends disabled, and a disabled boot writes no
  // marker.
  EXPECT_TRUE(Exists(r / "etc/orvane-ctl/writable.json"));
  EXPECT_FALSE(Exists(kMarker));
}

TEST_F(TriggerE2ETest, RootDirectoryMustBeAbsolute) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  // An empty root would name the system's own /etc: hide it behind a tmpfs
  // so that even a failing check changes nothing real.
  orvane::testutil::MountTmpfs("/etc");
  std::filesystem::create_directories("/etc/orvane-ctl");
  Build(bin_.path(), "d rel/etc/orvane-ctl\nf rel/etc/fstab \"\"\n");
  struct Case {
    const char* name;
    std::string arg;
    std::string shown;
    std::string config;
  } cases[] = {
      {"empty", "''", "", "/etc/orvane-ctl/writable.json"},
      {"relative", "rel", "rel", bin_ / "rel/etc/orvane-ctl/writable.json"},
      {"dot", ".", ".", bin_ / "etc/orvane-ctl/writable.json"},
  };
  for (const auto& c : cases) {
    Outcome o = ToolLine("trigger --rootdir " + c.arg);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, "Execute failed: failed to trigger writable: invalid root directory \"" +
                         c.shown + "\": it must be an absolute path\n")
        << c.name;
    EXPECT_FALSE(Exists(c.config)) << c.name;
  }
  ::umount2("/etc", MNT_DETACH);
}

TEST_F(TriggerE2ETest, NeedsRoot) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  BaseRoot(r);
  Outcome o = ToolLine("trigger --rootdir '" + r.path() + "'", "",
                       "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out,
            "Execute failed: failed to trigger writable: this operation requires root "
            "privileges\n");
  EXPECT_FALSE(Exists(r / "etc/orvane-ctl/writable.json"));
}

TEST_F(TriggerE2ETest, OverlayBootsWithClearing) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr/share/doc\nd var");
  // /usr is overlaid and cleared at each boot, except for /usr/share/doc, whose contents must
  // survive.
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", R"(["/usr/share/doc"])", true));
  Outcome o = Trigger(r);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string p = "Processing directory: " + r.path() + "/";
  // The first boot has no file list yet, so it reports every top-level entry, including the store
  // it has just created. Nothing is removed.
  EXPECT_EQ(o.out, p + ".orvane-writable\n" + p + "etc\n" + p + "usr\n" + p + "var\n");
  EXPECT_EQ(ReadFile(kMarker), "overlay");
  EXPECT_NE(o.err.find("Overlay dirs: [" + (r / "usr") + "]\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Mounting writable layer : mount -t overlay -o lowerdir=" + (r / "usr") +
                       ",upperdir=" + (r / ".orvane-writable/usr/upper") + ",workdir=" +
                       (r / ".orvane-writable/usr/work") + " overlay " + (r / "usr") + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});

  // Written while the overlay is mounted, so the two files under usr land in its upper layer,
  // while scratch goes straight into the root. After unmounting first, they would land in the
  // lower directory instead. The unmount then stands in for a reboot.
  Build(r.path(), "f usr/share/doc/kept 1\nf usr/gone 1\nd scratch");
  UnmountBelow(r.path());
  o = Trigger(r);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // Only scratch is missing from the list recorded by the first boot, so it alone is removed and
  // reported.
  EXPECT_EQ(o.out, "Removing directory: " + (r / "scratch") + "\n");
  EXPECT_EQ(Names(r / "usr"), Strings{"share"});
  EXPECT_EQ(Names(r / "usr/share/doc"), Strings{"kept"});
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
}

// A damaged file list must never turn into removing the whole top level; the
// error line shows where it was logged and the callers that led there.
TEST_F(TriggerE2ETest, DamagedFileListRemovesNothingAndLogsAnErrorWithItsCallers) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string list;
  } cases[] = {{"truncated to empty", ""}, {"without the store's name", "usr\nvar"}};
  // Each case gets its own /run and root, so a marker or list left by the first cannot satisfy the
  // second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRun run;
    TempRoot r;
    BaseRoot(r, "d usr\nd var\nd home/alice\nf home/alice/thesis 1\nd .orvane-writable");
    // Taken at face value, either list would make home a new entry to delete: the empty one names
    // nothing, the other just usr and var.
    WriteFile(r / ".orvane-writable/.files", c.list);
    WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
    Outcome o = Trigger(r, "");
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out.find("Removing"), std::string::npos) << o.out;
    EXPECT_EQ(ReadFile(r / "home/alice/thesis"), "1");
    EXPECT_EQ(Names(r.path()), (Strings{".orvane-writable", "etc", "home", "usr", "var"}));
    // The list is rebuilt from what is really there, sorted and without a final newline, so the
    // next boot has a sound one to compare with.
    EXPECT_EQ(ReadFile(r / ".orvane-writable/.files"), ".orvane-writable\netc\nhome\nusr\nvar");
    // Line numbers are matched as digits so that edits to the sources don't break the test. After
    // the trigger.cpp caller at least one more must follow.
    EXPECT_TRUE(std::regex_search(
        o.err, std::regex("<error> trees\\.cpp:[0-9]+: File list " + r.path() +
                          "/\\.orvane-writable/\\.files is damaged[^\n]*\n"
                          "  ->  trigger\\.cpp:[0-9]+\n(  ->  [^\n]+:[0-9]+\n)+")))
        << o.err;
    EXPECT_EQ(ReadFile(kMarker), "overlay");
  }
}

// A second trigger while the first one holds the root waits for it, then
// finds the layers mounted and leaves them alone.
TEST_F(TriggerE2ETest, ConcurrentTriggerWaitsThenChangesNothing) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  auto held = orvane::sys::LockDir(r.path(), 0);
  ASSERT_TRUE(held) << held.error().Text();
  Outcome first;
  // Trigger blocks until the tool exits, so it needs its own thread. `first` may be read only
  // after the join.
  std::thread t([&] { first = Trigger(r); });
  // Held: the run has not started its work.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(Exists(kMarker));
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{});
  // Assigning an empty lock releases the held one. This has to precede the join, or the join would
  // wait for a tool that is itself waiting for the lock.
  held = orvane::sys::TreeLock();
  t.join();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  // Clearing is on, so a second run that cleaned the layers again would delete this file.
  WriteFile(r / "usr/live", "1");
  Outcome again = Trigger(r, "");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("Writable layers of " + r.path() +
                           " are mounted already at this boot, nothing to do"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(ReadFile(r / "usr/live"), "1");
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
}

// The file list a directory: the layers are still cleaned and mounted, the
// marker written, and the exit status says the boot was not whole.
TEST_F(TriggerE2ETest, UnreadableFileListExitsOneAfterTheRest) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  // Making .files a directory causes the read to fail. The stale file shows whether the upper
  // layer was still cleaned, and newtop whether anything was removed without a usable list.
  BaseRoot(r,
           "d usr\nd .orvane-writable/.files\nd .orvane-writable/usr/upper\n"
           "f .orvane-writable/usr/upper/stale 1\nd newtop");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  Outcome o = Trigger(r, "");
  // Unlike a damaged list, which is rebuilt with status 0, an unreadable one gives status 1, yet
  // the marker and mount are in place.
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out,
            "Execute failed: failed to trigger writable: writable layers set up incompletely: "
            "failed to read file: open " +
                (r / ".orvane-writable/.files") + ": not a regular file\n");
  EXPECT_EQ(ReadFile(kMarker), "overlay");
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  EXPECT_TRUE(Exists(r / "newtop"));
  EXPECT_FALSE(Exists(r / ".orvane-writable/usr/upper/stale"));
}

TEST_F(TriggerE2ETest, RemountBoot) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  // Binding usr onto itself makes it a mount point with its own read-only flag. Linux ignores
  // MS_RDONLY on the first bind, hence the separate remount.
  ASSERT_EQ(::mount((r / "usr").c_str(), (r / "usr").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(
      ::mount(nullptr, (r / "usr").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  WriteConfig(r.path(), R"({"version":5,"conf":{"enable":true,"overlayDirs":["/usr"]}})");
  Outcome o = Trigger(r);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ReadFile(kMarker), "remount");
  // On a mount that was still read-only this write would fail, so reading it back proves the
  // remount.
  WriteFile(r / "usr/now-writable", "1");
  EXPECT_EQ(ReadFile(r / "usr/now-writable"), "1");
}

TEST_F(TriggerE2ETest, MountFailureEndsTheBootWithoutMarker) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r,
           "d usr\nd .orvane-writable\nf .orvane-writable/usr x");  // a file where the layer goes
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", false));
  Outcome o = Trigger(r, "");
  EXPECT_EQ(o.status, 1);
  // The whole message is compared, so each layer's prefix counts, including the repeated "failed
  // to mount writable layer".
  EXPECT_EQ(o.out,
            "Execute failed: failed to trigger writable: failed to trigger overlay: failed "
            "to mount writable layer: failed to mount writable layer: failed to create "
            "directory \"" +
                (r / ".orvane-writable/usr") + "\": open " + (r / ".orvane-writable/usr") +
                ": not a directory\n");
  // Without a mounted layer there is no marker, in contrast to the incomplete boot above, which
  // also exits with 1 but writes it.
  EXPECT_FALSE(Exists(kMarker));
}

// The options of a mount point's record in the calling thread's table.
std::string SuperOptionsOf(const std::string& point) {
  std::ifstream in("/proc/thread-self/mountinfo");
  std::string found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, p;
    f >> id >> parent >> dev >> root >> p;
    if (p != point) continue;
    const size_t dash = line.find(" - ");
    found = line.substr(dash + 3);
  }
  return found;
}

// The layers do not inherit the overlay module's defaults: a kernel whose
// module turns the index or metadata copies on would tie each upper to the
// lower it was made over. Both defaults are switched on for the test (and
// only while the layer is mounted and its options read; the test runs
// alone).
TEST_F(TriggerE2ETest, LayersTurnIndexAndMetacopyOff) {
  ORVANE_REQUIRE_ROOT();
  for (const std::string& param : {kOverlayIndexParam, kOverlayMetacopyParam}) {
    if (::access(param.c_str(), W_OK) != 0) {
      GTEST_SKIP() << param << " is missing or not writable: the overlay module's defaults "
                   << "cannot be switched on here";
    }
  }
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  std::string super;
  {
    ParamGuard index(kOverlayIndexParam, "Y");
    ParamGuard metacopy(kOverlayMetacopyParam, "Y");
    ASSERT_EQ(ReadFile(kOverlayIndexParam).substr(0, 1), "Y");
    ASSERT_EQ(ReadFile(kOverlayMetacopyParam).substr(0, 1), "Y");
    Outcome o = Trigger(r, "");
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    // The kernel shows an option only where it differs from the module's
    // default at the time it is shown.
    super = SuperOptionsOf(r / "usr");
  }
  ASSERT_NE(super.find("overlay"), std::string::npos) << super;
  EXPECT_NE(super.find(",index=off"), std::string::npos) << super;
  EXPECT_NE(super.find(",metacopy=off"), std::string::npos) << super;
}

// Entries the boot must not mount: noauto, and what systemd mounts on first
// use.
TEST_F(TriggerE2ETest, NoautoEntriesStayUnmounted) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr\nd a\nd b\nd c\nd src\nf src/in 1\nd d");
  WriteFile(r / "etc/fstab",
            "tmpfs /a tmpfs noauto 0 0\n"
            "tmpfs /b tmpfs defaults,x-systemd.automount 0 0\n"
            "tmpfs /c tmpfs defaults 0 0\n"
            "/src /d none bind,noauto 0 0\n");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", false));
  Outcome o = Trigger(r, "");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"c", "usr"}));
}

// A file system mounted below a configured directory before the boot work
// stays visible and writable over the new layer.
TEST_F(TriggerE2ETest, SubmountsStayVisibleOverTheLayer) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr/local\nd usr/lib\nd opt/bound\nd src\nf src/in 1");
  orvane::testutil::MountTmpfs(r / "usr/local");
  WriteFile(r / "usr/local/mine", "1");
  ASSERT_EQ(::mount((r / "src").c_str(), (r / "opt/bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  WriteConfig(r.path(), OverlayConfig(R"(["/usr","/opt"])", "[]", true));
  Outcome o = Trigger(r, "");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(ReadFile(r / "usr/local/mine"), "1");
  EXPECT_EQ(ReadFile(r / "opt/bound/in"), "1");
  WriteFile(r / "usr/local/new", "2");
  WriteFile(r / "opt/bound/new", "3");
  WriteFile(r / "usr/lib/layered", "4");
  // The writes went to the submounts themselves, not to the layers.
  EXPECT_EQ(ReadFile(r / "src/new"), "3");
  EXPECT_FALSE(Exists(r / ".orvane-writable/usr/upper/local/new"));
  EXPECT_FALSE(Exists(r / ".orvane-writable/opt/upper/bound/new"));
  EXPECT_TRUE(Exists(r / ".orvane-writable/usr/upper/lib/layered"));
}

// A second trigger from another mount namespace does not see the first
// one's overlays in its own table; the mark in the layer store tells it, and
// it leaves the live upper directories alone.
TEST_F(TriggerE2ETest, SecondTriggerFromAnotherNamespaceChangesNothing) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  const std::string ready = r.scratch("ready");
  const std::string pidfile = r.scratch("pid");
  // The first boot in a namespace of its own, kept alive after it.
  ASSERT_EQ(orvane::testutil::RunShell(
                "unshare -m --propagation private sh -c \"'" + tool_ + "' trigger --rootdir '" +
                r.path() + "' >/dev/null 2>&1; echo $? > '" + ready +
                "'; exec sleep 120\" </dev/null >/dev/null 2>&1 & echo $! > '" + pidfile + "'"),
            0);
  for (int i = 0; i < 600 && !Exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const pid_t first = std::stoi(ReadFile(pidfile));
  ASSERT_TRUE(Exists(ready));
  EXPECT_EQ(ReadFile(ready), "0\n");
  // Not in this namespace's table, but live in the other one.
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{});
  WriteFile(r / ".orvane-writable/usr/upper/live", "1");
  WriteFile(r / "newtop", "1");
  Outcome again = Trigger(r, "");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("Writable layers of " + r.path() +
                           " are mounted already at this boot in another mount namespace, "
                           "nothing to do"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(ReadFile(r / ".orvane-writable/usr/upper/live"), "1");
  EXPECT_TRUE(Exists(r / "newtop"));
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{});
  ::kill(first, SIGKILL);
  // With the other namespace gone its layers are no longer in use: the next
  // trigger is a boot again.
  for (int i = 0; i < 200 && ::kill(first, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Outcome boot = Trigger(r, "");
  EXPECT_EQ(boot.status, 0) << boot.out << boot.err;
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  EXPECT_FALSE(Exists(r / "newtop"));
}

// Concurrent configuration commands on a root that has no configuration
// yet: the creation of the file and every edit are serialised, so every
// acknowledged change is kept.
TEST_F(TriggerE2ETest, HundredConcurrentEnablesKeepEveryAcknowledgedChange) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr\nd opt");
  const std::string outs = r.scratch("outs");
  std::filesystem::create_directories(outs);
  // Enables, whitelist edits and boots at once, from nothing.
  std::string script;
  for (int i = 0; i < 100; ++i) {
    const std::string out = "'" + outs + "/" + std::to_string(i) + "'";
    const std::string rd = " --rootdir '" + r.path() + "'";
    if (i % 4 == 1) {
      script += "'" + tool_ + "' set whitelist /opt" + rd + " >" + out + " 2>&1 &\n";
    } else if (i % 4 == 3) {
      script += "'" + tool_ + "' status" + rd + " >" + out + " 2>&1 &\n";
    } else {
      script += "'" + tool_ + "' enable -y -d /usr" + rd + " >" + out + " 2>&1 &\n";
    }
  }
  script += "wait\n";
  WriteFile(r.scratch("run.sh"), script);
  ASSERT_EQ(orvane::testutil::RunShell("sh '" + r.scratch("run.sh") + "'"), 0);
  bool enabled_acked = false, whitelist_acked = false;
  for (int i = 0; i < 100; ++i) {
    const std::string out = ReadFile(outs + "/" + std::to_string(i));
    EXPECT_EQ(out.find("Execute failed"), std::string::npos) << i << ": " << out;
    enabled_acked |= out.find("Writable layer has been enabled") != std::string::npos;
    whitelist_acked |= out.find("Writable layer whitelist has been set") != std::string::npos;
  }
  const std::string cfg = ReadFile(r / "etc/orvane-ctl/writable.json");
  if (enabled_acked) {
    EXPECT_NE(cfg.find("\"enable\": true"), std::string::npos) << cfg;
  }
  if (whitelist_acked) {
    EXPECT_NE(cfg.find("\"/opt\""), std::string::npos) << cfg;
  }
}

// A run that finds the layers mounted puts back a missing marker: the
// marker says what is mounted whenever layers are.
TEST_F(TriggerE2ETest, RunOverMountedLayersRestoresTheMarker) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  Outcome o = Trigger(r, "");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  ASSERT_EQ(::unlink(kMarker.c_str()), 0);
  o = Trigger(r, "");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(ReadFile(kMarker), "overlay");
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
}

// The marker's directory holding a link where the marker goes: the link is
// replaced, not followed.
TEST_F(TriggerE2ETest, MarkerIsWrittenWithoutFollowingALink) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  const std::string victim = r.scratch("victim");
  WriteFile(victim, "mine");
  std::filesystem::create_directories(kMarker.substr(0, kMarker.rfind('/')));
  ASSERT_EQ(::symlink(victim.c_str(), kMarker.c_str()), 0);
  Outcome o = Trigger(r, "");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(ReadFile(victim), "mine");
  EXPECT_EQ(ReadFile(kMarker), "overlay");
}

}  // namespace
