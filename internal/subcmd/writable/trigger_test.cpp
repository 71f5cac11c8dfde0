// The boot trigger on temporary roots: real overlays, remounts, loop-device
// file systems, and a private /run for the booted marker.
#include "internal/subcmd/writable/trigger.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/subcmd/writable/boot_testutil.h"
#include "internal/subcmd/writable/config.h"
#include "internal/subcmd/writable/trees.h"
#include "pkg/log/logger.h"
#include "pkg/sys/lock.h"

namespace orvane::subcmd::writable {
namespace {

using boottest::Build;
using boottest::Exists;
using boottest::MountPointsBelow;
using boottest::Names;
using boottest::OverlayConfig;
using boottest::PrivateRun;
using boottest::TempRoot;
using boottest::UnmountBelow;
using boottest::WriteConfig;
using testutil::ReadFile;
using testutil::WriteFile;
using Strings = std::vector<std::string>;

constexpr const char* kMarker = "/run/orvane-writable/booted";

struct Boot {
  Status status;
  std::string out;  // standard output
  std::string err;  // log lines
};

// One boot of `r` as the command line runs it (a root other than "/", so
// the fstab is mounted first).
Boot RunTrigger(const std::string& root, const Strings& extra = {}) {
  log::SetVerbose(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Boot b;
  b.status = Trigger(root, root + "/etc/orvane-ctl/writable.json", true, extra);
  b.err = testing::internal::GetCapturedStderr();
  b.out = testing::internal::GetCapturedStdout();
  log::SetVerbose(false);
  return b;
}

// A root with its fstab and the configuration directory.
void BaseRoot(const TempRoot& r, std::string_view more = "") {
  Build(r.path(), "d etc/orvane-ctl\nf etc/fstab \"\"\n");
  if (!more.empty()) Build(r.path(), more);
}

bool ReadOnly(const std::string& path) {
  struct statvfs sv;
  return ::statvfs(path.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY) != 0;
}

TEST(UpperConfigTest, RelativePath) {
  EXPECT_EQ(upperConfigRelPath(kConfigPath), "etc/upper/orvane-ctl/writable.json");
  EXPECT_EQ(upperConfigRelPath("//a//b"), "a/upper/b");
  EXPECT_EQ(upperConfigRelPath("/a"), "a/upper");
}

TEST(TriggerTest, EmptyOrRelativeRootFailsBeforeAnyChange) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  // The relative root resolves against the working directory; the empty one
  // would name the system's own /etc, hidden here behind a tmpfs.
  Build(r.path(), "d rel/etc/orvane-ctl\nf rel/etc/fstab \"\"\n");
  testutil::MountTmpfs("/etc");
  std::filesystem::create_directories("/etc/orvane-ctl");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(r.path());
  struct Case {
    const char* name;
    std::string root;
    std::string config;
  } cases[] = {
      {"empty", "", "/etc/orvane-ctl/writable.json"},
      {"relative", "rel", "rel/etc/orvane-ctl/writable.json"},
  };
  for (const auto& c : cases) {
    auto st = Trigger(c.root, c.config, true, {});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(),
              "invalid root directory \"" + c.root + "\": it must be an absolute path")
        << c.name;
    EXPECT_FALSE(Exists(c.config)) << c.name;
  }
  std::filesystem::current_path(cwd);
  ::umount2("/etc", MNT_DETACH);
  EXPECT_FALSE(Exists(kMarker));
}

TEST(TriggerTest, FirstBootWithoutAFile) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(ReadFile(r / "etc/orvane-ctl/writable.json"), DefaultConfig().toJSON());
  EXPECT_NE(b.err.find("No available configuration files were found, creating with default "
                       "settings"),
            std::string::npos)
      << b.err;
  EXPECT_NE(b.err.find("Upper config file: etc/upper/orvane-ctl/writable.json"), std::string::npos);
  EXPECT_NE(b.err.find("Found available config file: " + (r / "etc/orvane-ctl/writable.json")),
            std::string::npos);
  EXPECT_FALSE(Exists(kMarker));
  EXPECT_FALSE(Exists(r / ".orvane-writable"));
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{});
}

TEST(TriggerTest, NoFileCanBeCreated) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  Build(r.path(), "f etc/fstab \"\"\n");  // no etc/orvane-ctl
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_NE(b.err.find("<warning> "), std::string::npos);
  EXPECT_NE(b.err.find("Failed to save config: "), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("No available configuration files were found\n"), std::string::npos)
      << b.err;
  EXPECT_FALSE(Exists(kMarker));
}

TEST(TriggerTest, UpperCopyWinsEvenWhenDisabled) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr\nd .orvane-writable/usr/upper\nf .orvane-writable/usr/upper/x 1");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", false));
  Config disabled = DefaultConfig();
  disabled.Conf.OverlayAllDirs = false;
  disabled.Conf.OverlayDirs = Strings{"/usr"};
  Build(r.path(), "d .orvane-writable/etc/upper/orvane-ctl");
  WriteFile(r / ".orvane-writable/etc/upper/orvane-ctl/writable.json", disabled.toJSON());
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_NE(b.err.find("Found available config file: " +
                       (r / ".orvane-writable/etc/upper/orvane-ctl/writable.json")),
            std::string::npos)
      << b.err;
  EXPECT_EQ(ReadFile(r / "etc/orvane-ctl/writable.json"), disabled.toJSON());
  // Disabled: the layers are discarded, nothing is mounted, no marker.
  EXPECT_EQ(Names(r / ".orvane-writable"), Strings{});
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{});
  EXPECT_FALSE(Exists(kMarker));
}

TEST(TriggerTest, AllDirectoriesSkipReservedAndLinks) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r,
           "d usr/bin\nl bin -> usr/bin\nd dev\nd proc\nd run\nd sys\nd tmp\nd var\nd "
           ".orvane-writable\nf file 1\nd boot\n");
  WriteConfig(r.path(), OverlayConfig("[]", "[]", false, true));
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"boot", "etc", "usr", "var"}));
  EXPECT_NE(b.err.find("Overlay dirs: [" + (r / "boot") + " " + (r / "etc") + " " + (r / "usr") +
                       " " + (r / "var") + "]"),
            std::string::npos)
      << b.err;
  EXPECT_EQ(ReadFile(kMarker), "overlay");
}

TEST(TriggerTest, OverlayWithClearingAcrossBoots) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr/share/fonts\nf usr/share/fonts/a 1\nd usr/lib\nd opt\nd var\nf top 1");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr","/opt"])", R"(["/usr/share/fonts"])", true));

  // First boot: the list is recorded, nothing is removed.
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  const std::string list = ".orvane-writable\netc\nopt\ntop\nusr\nvar";
  EXPECT_EQ(ReadFile(r / ".orvane-writable/.files"), list);
  EXPECT_NE(b.out.find("Processing directory: " + r.path() + "/top\n"), std::string::npos);
  EXPECT_EQ(b.out.find("Removing"), std::string::npos) << b.out;
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"usr", "opt"}));
  EXPECT_EQ(ReadFile(kMarker), "overlay");
  struct stat st;
  ASSERT_EQ(::stat(kMarker, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~boottest::CurrentUmask());
  ASSERT_EQ(::stat("/run/orvane-writable", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~boottest::CurrentUmask());

  // The running system changes things.
  Build(r.path(),
        "f usr/share/fonts/new 1\nf usr/share/other 1\nd usr/lib/new\nf opt/new 1\nd newtop/x\n"
        "f newfile 1");
  EXPECT_EQ(ReadFile(r / ".orvane-writable/usr/upper/share/fonts/new"), "1");

  // Next boot: new top-level entries go, the layers keep only the whitelist.
  UnmountBelow(r.path());
  b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(b.out, "Removing directory: " + (r / "newfile") +
                       "\nRemoving directory: " + (r / "newtop") + "\n");
  EXPECT_EQ(Names(r.path()), (Strings{".orvane-writable", "etc", "opt", "top", "usr", "var"}));
  EXPECT_EQ(ReadFile(r / ".orvane-writable/.files"), list);
  testutil::ReadOptions no_overlay_attrs;
  no_overlay_attrs.drop_overlay_xattrs = true;
  EXPECT_EQ(testutil::DumpTree(r / ".orvane-writable/usr/upper", no_overlay_attrs),
            testutil::CanonicalTree("d share\nd share/fonts\nf share/fonts/new 1"));
  EXPECT_EQ(Names(r / ".orvane-writable/opt/upper"), Strings{});
  EXPECT_EQ(Names(r / "usr/share/fonts"), (Strings{"a", "new"}));
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"usr", "opt"}));

  // A third boot with the same list removes nothing more.
  UnmountBelow(r.path());
  b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(Names(r / "usr/share/fonts"), (Strings{"a", "new"}));
}

TEST(TriggerTest, OverlayWithoutClearingKeepsEverything) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", false));
  ASSERT_TRUE(RunTrigger(r.path()).status);
  Build(r.path(), "f usr/changed 1\nf newtop 1");
  UnmountBelow(r.path());
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_TRUE(Exists(r / "newtop"));
  EXPECT_EQ(ReadFile(r / "usr/changed"), "1");
  EXPECT_FALSE(Exists(r / ".orvane-writable/.files"));
  EXPECT_EQ(ReadFile(kMarker), "overlay");
}

TEST(TriggerTest, WhitelistHoldingTheRootKeepsEveryLayer) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string whitelist;  // relative to the root directory
  } cases[] = {{"the root", "/"}, {"the layer's own directory", "/usr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRun run;
    TempRoot r;
    BaseRoot(r, "d usr");
    WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[\"" + c.whitelist + "\"]", true));
    ASSERT_TRUE(RunTrigger(r.path()).status);
    Build(r.path(), "f usr/changed 1\nd usr/dir/sub");
    UnmountBelow(r.path());
    Boot b = RunTrigger(r.path());
    ASSERT_TRUE(b.status) << b.status.error().Text();
    EXPECT_EQ(Names(r / "usr"), (Strings{"changed", "dir"}));
  }
}

TEST(TriggerTest, RemountMethod) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr\nd opt");
  // /usr a read-only mount of its own, /opt a plain directory.
  ASSERT_EQ(::mount((r / "usr").c_str(), (r / "usr").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(
      ::mount(nullptr, (r / "usr").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  ASSERT_TRUE(ReadOnly(r / "usr"));
  WriteConfig(r.path(), R"({"version":5,"conf":{"enable":true,"overlayDirs":["/usr","/opt"],
    "clearAfterReboot":false,"cleanData":false}})");
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_FALSE(ReadOnly(r / "usr"));
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  EXPECT_EQ(ReadFile(kMarker), "remount");
  EXPECT_FALSE(Exists(r / ".orvane-writable"));
}

TEST(TriggerTest, DisabledDiscardsEveryLayerStore) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r,
           "d usr\nd .orvane-writable/usr/upper/a\nd .orvane-writable/etc/work\n"
           "f .orvane-writable/.files x\nf .orvane-writable/note 1\n");
  boottest::Ext4Mount home(r.scratch("home.img"), r / "home");
  ASSERT_TRUE(home.ok());
  Build(r / "home", "d alice\nd .orvane-writable/alice/upper/x\nf .orvane-writable/.files x");
  // A store that is a symbolic link leads to data that is not ours.
  const std::string elsewhere = r.scratch("elsewhere");
  Build(elsewhere, "d precious/x\nf .files keep");
  Build(r.path(), "d persistent");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (r / "persistent/.orvane-writable").c_str()), 0);
  WriteConfig(r.path(), DefaultConfig().toJSON());
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(Names(r / ".orvane-writable"), Strings{"note"});
  EXPECT_EQ(Names(r / "home/.orvane-writable"), Strings{});
  EXPECT_EQ(Names(r / "home"), (Strings{".orvane-writable", "alice", "lost+found"}));
  EXPECT_EQ(Names(elsewhere), (Strings{".files", "precious"}));
  EXPECT_NE(b.err.find("Layer store " + (r / "persistent/.orvane-writable") +
                       " is not a directory, it is left alone"),
            std::string::npos)
      << b.err;
  EXPECT_FALSE(Exists(kMarker));
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"home"});
}

TEST(TriggerTest, BindEntriesGoOnTopOfTheLayers) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr/data\nd srv/data\nf srv/data/in 1");
  WriteFile(r / "etc/fstab", "/srv/data /usr/data none bind 0 0\n");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", false));
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  // Mounted by the fstab step first, then covered by the layer, then again
  // on top of it.
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"usr/data", "usr", "usr/data"}));
  EXPECT_EQ(ReadFile(r / "usr/data/in"), "1");
}

// The bind entries mounted again over the layers pass the checks of the fstab
// reader: nothing outside the root becomes visible inside it, no field
// becomes an option, and an entry visible on its target is not stacked.
TEST(TriggerTest, BindEntriesOverTheLayersStayInsideTheRoot) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string fstab;  // "OUT" stands for the directory beside the root
    Strings mounted;
    std::string data;     // what usr/data/in reads afterwards ("" when absent)
    std::string warning;  // a line the log must hold
  } cases[] = {
      {"source an absolute link leading out",
       "/link /usr/data none bind 0 0\n",
       {"usr"},
       "",
       "Cannot mount bind mount point ROOT/link: not a directory or regular file"},
      {"source with ..",
       "/../outside /usr/data none bind 0 0\n",
       {"usr/data", "usr", "usr/data"},
       "inside",
       ""},
      {"source starting with -",
       "-o /usr/data none bind 0 0\n",
       {"usr"},
       "",
       "Cannot mount \"-o\" on \"/usr/data\": a source or mount point must not start with "
       "\"-\""},
      {"target outside every layer",
       "/srv/data /opt/data none bind 0 0\n",
       {"opt/data", "usr"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRun run;
    TempRoot r;
    BaseRoot(r,
             "d usr/data\nd opt/data\nd srv/data\nf srv/data/in 1\nd outside\nf outside/in inside");
    const std::string out = r.scratch("outside");
    Build(out, "f in secret");
    ASSERT_EQ(::symlink(out.c_str(), (r / "link").c_str()), 0);
    WriteFile(r / "etc/fstab", c.fstab);
    WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", false));
    Boot b = RunTrigger(r.path());
    ASSERT_TRUE(b.status) << b.status.error().Text();
    EXPECT_EQ(MountPointsBelow(r.path()), c.mounted) << b.err;
    EXPECT_EQ(Exists(r / "usr/data/in") ? ReadFile(r / "usr/data/in") : "", c.data);
    if (!c.warning.empty()) {
      std::string want = c.warning;
      if (auto at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, r.path());
      EXPECT_NE(b.err.find(want), std::string::npos) << b.err;
    }
    EXPECT_EQ(ReadFile(kMarker), "overlay");
  }
}

// A second trigger in one boot (a restarted unit, a manual run) finds the
// layers mounted and changes nothing: the live upper directories keep this
// boot's changes, new top-level entries stay, no second overlay is stacked.
TEST(TriggerTest, SecondRunInOneBootChangesNothing) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr\nd var");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  Build(r.path(), "f usr/made-this-boot 1\nd newtop");
  b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_NE(b.err.find("<info> "), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("Writable layers of " + r.path() +
                       " are mounted already at this boot, nothing to do\n"),
            std::string::npos)
      << b.err;
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(ReadFile(r / "usr/made-this-boot"), "1");
  EXPECT_EQ(ReadFile(r / ".orvane-writable/usr/upper/made-this-boot"), "1");
  EXPECT_TRUE(Exists(r / "newtop"));
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  EXPECT_EQ(ReadFile(kMarker), "overlay");
}

TEST(TriggerTest, LockOfTheRootIsExclusive) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  auto held = sys::LockDir(r.path(), 0);
  ASSERT_TRUE(held) << held.error().Text();
  auto second = lockRoot(r.path(), 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "another trigger is running for " + r.path() + ": flock " +
                                       r.path() + ": resource temporarily unavailable");
  held = sys::TreeLock();
  EXPECT_TRUE(lockRoot(r.path(), 0));
}

TEST(TriggerTest, MissingBindSourceFailsAfterTheLayers) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr/data");
  WriteFile(r / "etc/fstab", "/nothere /usr/data none bind 0 0\n");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", false));
  Boot b = RunTrigger(r.path());
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().Text().rfind(
                "failed to trigger overlay: failed to mount \"/nothere\": command { "
                "/usr/bin/mount -t none -o bind " +
                    (r / "nothere") + " " + (r / "usr/data") + " } failed, error: exit status ",
                0),
            0u)
      << b.status.error().Text();
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  EXPECT_FALSE(Exists(kMarker));
}

TEST(TriggerTest, CleaningFailureStillMountsTheLayers) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr\nd .orvane-writable\nf elsewhere-list .orvane-writable");
  ASSERT_EQ(::symlink((r / "elsewhere-list").c_str(), (r / ".orvane-writable/.files").c_str()), 0);
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  Boot b = RunTrigger(r.path());
  // The run was not whole: its status says so, after the rest was done.
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().Text().rfind(
                "writable layers set up incompletely: failed to read file: open " +
                    (r / ".orvane-writable/.files"),
                0),
            0u)
      << b.status.error().Text();
  EXPECT_NE(b.err.find("<error> "), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("failed to clean writable layer: failed to read file: open " +
                       (r / ".orvane-writable/.files")),
            std::string::npos)
      << b.err;
  EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
  EXPECT_EQ(ReadFile(kMarker), "overlay");
}

// A file list that cannot be read (a link, a directory, a FIFO, one far too
// long): nothing at the top level is removed on a guess, the upper
// directories are still emptied down to the whitelist, the layers mounted
// and the marker written, and the run ends with a failure that says so.
TEST(TriggerTest, UnreadableFileListStillCleansTheLayers) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> make;
    std::string cause;  // the end of the error
  } cases[] = {
      {"a symbolic link",
       [](const TempRoot& r) {
         Build(r.path(), "f elsewhere .orvane-writable\nd .orvane-writable");
         ASSERT_EQ(::symlink((r / "elsewhere").c_str(), (r / ".orvane-writable/.files").c_str()),
                   0);
       },
       "too many levels of symbolic links"},
      {"a directory", [](const TempRoot& r) { Build(r.path(), "d .orvane-writable/.files"); },
       "not a regular file"},
      {"a FIFO", [](const TempRoot& r) { Build(r.path(), "p .orvane-writable/.files"); },
       "not a regular file"},
      {"far too long",
       [](const TempRoot& r) {
         WriteFile(r / ".orvane-writable/.files",
                   ".orvane-writable\n" + std::string(kFileListMaxSize, 'x'));
       },
       "larger than " + std::to_string(kFileListMaxSize) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRun run;
    TempRoot r;
    BaseRoot(r,
             "d usr/share/fonts\nd .orvane-writable/usr/upper/share/fonts\n"
             "f .orvane-writable/usr/upper/stale 1\nf .orvane-writable/usr/upper/share/fonts/f 1\n"
             "d newtop");
    c.make(r);
    WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", R"(["/usr/share/fonts"])", true));
    Boot b = RunTrigger(r.path());
    ASSERT_FALSE(b.status);
    const std::string text = b.status.error().Text();
    EXPECT_EQ(text.rfind("writable layers set up incompletely: failed to read file: ", 0), 0u)
        << text;
    EXPECT_TRUE(text.ends_with(c.cause)) << text;
    EXPECT_TRUE(Exists(r / "newtop"));
    EXPECT_FALSE(Exists(r / ".orvane-writable/usr/upper/stale"));
    EXPECT_EQ(ReadFile(r / "usr/share/fonts/f"), "1");
    EXPECT_EQ(MountPointsBelow(r.path()), Strings{"usr"});
    EXPECT_EQ(ReadFile(kMarker), "overlay");
  }
}

// /home a block file system that cannot be listed: its own layers are
// missing, every other layer is cleaned and mounted, and the run fails.
TEST(TriggerTest, UnlistableBlockHomeLosesOnlyItsOwnLayers) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr\nd .orvane-writable/usr/upper\nf .orvane-writable/usr/upper/stale 1");
  boottest::Ext4Mount home(r.scratch("home.img"), r / "home",
                           [](const std::string& image) { boottest::BreakExt4RootDir(image); });
  ASSERT_TRUE(home.ok());
  WriteConfig(r.path(), OverlayConfig(R"(["/usr","/home"])", "[]", true));
  Boot b = RunTrigger(r.path());
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().Text().rfind(
                "writable layers set up incompletely: failed to list block directory " +
                    (r / "home") + ": ",
                0),
            0u)
      << b.status.error().Text();
  EXPECT_NE(b.err.find("<warning> "), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("Failed to list block directory " + (r / "home") +
                       ", its writable layers are not set up: "),
            std::string::npos)
      << b.err;
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"home", "usr"}));
  EXPECT_FALSE(Exists(r / ".orvane-writable/usr/upper/stale"));
  EXPECT_EQ(ReadFile(kMarker), "overlay");
}

// A directory made on the running system inside a layer (so present only in
// its upper directory) and then whitelisted survives the next boot's clean.
TEST(TriggerTest, WhitelistedPathOnlyInTheLayerIsKept) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr/share");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", "[]", true));
  ASSERT_TRUE(RunTrigger(r.path()).status);
  Build(r.path(), "d usr/share/made\nf usr/share/made/work 1\nf usr/share/other 1");
  WriteConfig(r.path(), OverlayConfig(R"(["/usr"])", R"(["/usr/share/made"])", true));
  UnmountBelow(r.path());
  ASSERT_FALSE(Exists(r / "usr/share/made"));  // only in the layer now
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(ReadFile(r / "usr/share/made/work"), "1");
  EXPECT_FALSE(Exists(r / "usr/share/other"));
}

// Overlay directories of a deployment's configuration are taken inside the
// root: ".." stops at it and a symbolic link is followed as if it were "/".
TEST(TriggerTest, OverlayDirectoriesStayInsideTheRoot) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string dirs;
    bool ok;
    Strings mounted;
  } cases[] = {
      {"dot-dot", R"(["/../../outside"])", true, {"outside"}},
      {"absolute link to a place inside", R"(["/inlink"])", true, {"usr"}},
      {"absolute link to a place outside", R"(["/outlink"])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRun run;
    TempRoot r;
    BaseRoot(r, "d usr\nd outside");
    const std::string outside = r.scratch("outside");
    Build(outside, "f mine 1");
    ASSERT_EQ(::symlink("/usr", (r / "inlink").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (r / "outlink").c_str()), 0);
    WriteConfig(r.path(), OverlayConfig(c.dirs, "[]", false));
    Boot b = RunTrigger(r.path());
    EXPECT_EQ(static_cast<bool>(b.status), c.ok) << b.err;
    EXPECT_EQ(MountPointsBelow(r.path()), c.mounted) << b.err;
    EXPECT_TRUE(boottest::MountsBelow(outside).empty());
    EXPECT_FALSE(Exists(outside + "/.orvane-writable"));
  }
}

TEST(TriggerTest, BlockHomeKeepsPrivateHomesPrivate) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  TempRoot r;
  BaseRoot(r, "d usr");
  boottest::Ext4Mount home(r.scratch("home.img"), r / "home");
  ASSERT_TRUE(home.ok());
  Build(r / "home", "d alice\nf alice/secret 1");
  ASSERT_EQ(::chown((r / "home/alice").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod((r / "home/alice").c_str(), 0700), 0);
  WriteConfig(r.path(), OverlayConfig(R"(["/usr","/home"])", R"(["/home/alice/keep"])", true));
  Build(r / "home", "d alice/keep");
  Boot b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(ReadFile(r / "home/.orvane-writable/.files"), ".orvane-writable\nalice\nlost+found");
  EXPECT_EQ(MountPointsBelow(r.path()), (Strings{"home", "usr", "home/alice", "home/lost+found"}));
  struct stat st;
  ASSERT_EQ(::stat((r / "home/alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 1000u);
  // Next boot: the layer is emptied down to the whitelist.
  Build(r / "home", "f alice/keep/k 1\nf alice/tmp 1");
  ::umount2((r / "usr").c_str(), MNT_DETACH);
  ::umount2((r / "home/alice").c_str(), MNT_DETACH);
  ::umount2((r / "home/lost+found").c_str(), MNT_DETACH);
  b = RunTrigger(r.path());
  ASSERT_TRUE(b.status) << b.status.error().Text();
  EXPECT_EQ(Names(r / "home/alice"), (Strings{"keep", "secret"}));
  EXPECT_EQ(Names(r / "home/alice/keep"), Strings{"k"});
}

}  // namespace
}  // namespace orvane::subcmd::writable
