// The boot trigger on temporary roots: real overlays, remounts, loop-device
// file systems, and a private /run for the booted marker.
#include "internal/subcmd/writable/trigger.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "internal/subcmd/writable/config.h"
#include "internal/subcmd/writable/trees.h"
#include "pkg/sys/lock.h"
#include "tests/testutil/boot.h"
#include "tests/testutil/log_capture.h"

namespace orvane::subcmd::writable {
namespace {

using boottest::Build;
using boottest::Exists;
using boottest::MountPointsBelow;
using boottest::Names;
using boottest::OverlayConfig;
using boottest::PrivateRun;
using boottest::TempRoot;
using boottest::WriteConfig;
using testutil::ReadFile;
using testutil::WriteFile;
using Strings = std::vector<std::string>;

const std::string kMarker(kBootedMarker);

struct Boot {
  Status status;
  std::string out;  // standard output
  std::string err;  // log lines
};

// One boot of `r` as the command line runs it (a root other than "/", so
// the fstab is mounted first).
Boot RunTrigger(const std::string& root) {
  testutil::StderrCapture log(/*verbose=*/true);
  testing::internal::CaptureStdout();
  Boot b;
  b.status = Trigger(root, root + "/etc/orvane-ctl/writable.json", true, {});
  b.out = testing::internal::GetCapturedStdout();
  b.err = log.Finish();
  return b;
}

bool ReadOnly(const std::string& path) {
  struct statvfs sv;
  return ::statvfs(path.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY) != 0;
}

// In the texts of a scenario, "ROOT" stands for the root directory and
// "OUT/" for the directory beside it (where links lead out of the root).
std::string Fill(std::string text, const TempRoot& r) {
  const std::pair<std::string, std::string> subst[] = {{"ROOT", r.path()}, {"OUT/", r.scratch("")}};
  for (const auto& [from, to] : subst) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// A path of a scenario: below the root, or beside it when it starts with "OUT/".
std::string PathOf(const std::string& path, const TempRoot& r) {
  return path.starts_with("OUT/") ? Fill(path, r) : r / path;
}

// What a file of a scenario holds: its content, or one of these.
const std::string kGone = "<gone>";  // nothing there
const std::string kDir = "<dir>";    // a directory
using Files = std::vector<std::pair<std::string, std::string>>;

void CheckFiles(const TempRoot& r, const Files& files) {
  for (const auto& [rel, want] : files) {
    const std::string path = PathOf(rel, r);
    if (want == kGone) {
      EXPECT_FALSE(Exists(path)) << path;
    } else if (want == kDir) {
      EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
    } else {
      EXPECT_EQ(ReadFile(path), want) << path;
    }
  }
}

// What one boot must have done.
struct Expect {
  bool ok = true;
  std::string error{};      // when it fails: the start of the error's text
  std::string error_end{};  // and its end
  Strings mounts{};         // the mount points below the root, in table order
  std::string marker{};     // the booted marker's content; "" when there is none
  Files files{};
  std::vector<std::pair<std::string, Strings>> names{};  // a directory's sorted names
  Strings log{};                                         // pieces the log holds
  std::optional<std::string> out{};                      // standard output, exactly
  Strings out_has{};                                     // pieces standard output holds
};

void Check(const TempRoot& r, const Boot& b, const Expect& e) {
  if (e.ok) {
    ASSERT_TRUE(b.status) << b.status.error().Text() << "\n" << b.err;
  } else {
    ASSERT_FALSE(b.status) << b.err;
    const std::string text = b.status.error().Text();
    EXPECT_TRUE(text.starts_with(Fill(e.error, r))) << text;
    EXPECT_TRUE(text.ends_with(Fill(e.error_end, r))) << text;
  }
  EXPECT_EQ(MountPointsBelow(r.path()), e.mounts) << b.err;
  EXPECT_TRUE(boottest::MountsBelow(r.scratch("outside")).empty());  // never beside the root
  if (e.marker.empty()) {
    EXPECT_FALSE(Exists(kMarker));
  } else {
    EXPECT_EQ(ReadFile(kMarker), e.marker);
  }
  CheckFiles(r, e.files);
  for (const auto& [dir, want] : e.names) EXPECT_EQ(Names(PathOf(dir, r)), want) << dir;
  for (const auto& piece : e.log) {
    EXPECT_NE(b.err.find(Fill(piece, r)), std::string::npos) << Fill(piece, r) << "\n" << b.err;
  }
  if (e.out) {
    EXPECT_EQ(b.out, Fill(*e.out, r));
  }
  for (const auto& piece : e.out_has) {
    EXPECT_NE(b.out.find(Fill(piece, r)), std::string::npos) << Fill(piece, r) << "\n" << b.out;
  }
}

// A later boot of a scenario.
struct Next {
  std::string change{};  // what the running system adds (the layer-tree language)
  std::string config{};  // the configuration it writes ("" keeps it)
  Strings unmount{};     // mounts below the root that end with the running system
  Files before{};        // files right before this boot
  Expect expect{};
};

// A root with an empty fstab and the configuration directory, one boot, and
// what it must have done; then, optionally, further boots.
struct Scenario {
  const char* name = "";
  std::string tree{};    // more entries of the root (the layer-tree language)
  std::string fstab{};   // "" leaves it empty
  std::string config{};  // "" writes none
  // Further set-up; `keep` lives as long as the scenario (a mounted image).
  std::function<void(const TempRoot& r, std::shared_ptr<void>& keep)> prepare{};
  Expect first{};
  std::vector<Next> then{};
  // Checks beyond the table after boot `n` (0 for the first).
  std::function<void(const TempRoot& r, const Boot& b, size_t n)> check{};
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string DisabledUsrConfig() {
  Config c = DefaultConfig();
  c.Conf.OverlayAllDirs = false;
  c.Conf.OverlayDirs = Strings{"/usr"};
  return c.toJSON();
}

// A mounted ext4 image as the root's /home, kept for the scenario.
void MountHome(const TempRoot& r, std::shared_ptr<void>& keep,
               const std::function<void(const std::string&)>& before_mount = {}) {
  auto home =
      std::make_shared<boottest::Ext4Mount>(r.scratch("home.img"), r / "home", before_mount);
  ASSERT_TRUE(home->ok());
  keep = home;
}

// The directory "OUT/outside" with a file of its own, and the links "link"
// (absolute, to it), "inlink" (to /usr) and "outlink" (to it) in the root.
void LinksOut(const TempRoot& r, std::shared_ptr<void>&) {
  const std::string out = r.scratch("outside");
  Build(out, "f in secret");
  for (const auto& [name, to] :
       {std::pair<std::string, std::string>{"link", out}, {"inlink", "/usr"}, {"outlink", out}}) {
    ASSERT_EQ(::symlink(to.c_str(), (r / name).c_str()), 0) << name;
  }
}

const std::string kBindTree =
    "d usr/data\nd opt/data\nd srv/data\nf srv/data/in 1\nd outside\nf outside/in inside";
const std::string kUsr = OverlayConfig(R"(["/usr"])", "[]", false);
const std::string kUsrCleared = OverlayConfig(R"(["/usr"])", "[]", true);
const std::string kFileListTree =
    "d usr/share/fonts\nd .orvane-writable/usr/upper/share/fonts\n"
    "f .orvane-writable/usr/upper/stale 1\nf .orvane-writable/usr/upper/share/fonts/f 1\n"
    "d newtop\n";
const std::string kFontsCleared = OverlayConfig(R"(["/usr"])", R"(["/usr/share/fonts"])", true);
// A file list that cannot be read: nothing at the top level is removed on a
// guess, the upper directories are still emptied down to the whitelist, the
// layers mounted and the marker written, and the run ends with a failure
// that says so.
Expect UnreadableFileList(std::string cause) {
  return {.ok = false,
          .error = "writable layers set up incompletely: failed to read file: ",
          .error_end = std::move(cause),
          .mounts = {"usr"},
          .marker = "overlay",
          .files = {{"newtop", kDir},
                    {".orvane-writable/usr/upper/stale", kGone},
                    {"usr/share/fonts/f", "1"}}};
}

// A bind entry of the fstab mounted again over the /usr layer, the root
// holding kBindTree and the links of LinksOut.
Scenario BindEntryOverLayers(const char* name, std::string fstab, Expect first) {
  return {.name = name,
          .tree = kBindTree,
          .fstab = std::move(fstab),
          .config = kUsr,
          .prepare = LinksOut,
          .first = std::move(first)};
}

// One overlay directory `dirs` (a JSON list) of a root holding /usr,
// /outside and the links of LinksOut.
Scenario OverlayDirInRoot(const char* name, const char* dirs, Expect first) {
  return {.name = name,
          .tree = "d usr\nd outside",
          .config = OverlayConfig(dirs, "[]", false),
          .prepare = LinksOut,
          .first = std::move(first)};
}

const Scenario kScenarios[] = {
    {.name = "first boot without a configuration file",
     .tree = "d usr",
     .first = {.files = {{"etc/orvane-ctl/writable.json", DefaultConfig().toJSON()},
                         {".orvane-writable", kGone}},
               .log = {"No available configuration files were found, creating with default "
                       "settings",
                       "Upper config file: etc/upper/orvane-ctl/writable.json",
                       "Found available config file: ROOT/etc/orvane-ctl/writable.json"}}},
    {.name = "no configuration can be created",
     .prepare =
         [](const TempRoot& r, std::shared_ptr<void>&) {
           ASSERT_EQ(::rmdir((r / "etc/orvane-ctl").c_str()), 0);
         },
     .first = {.log = {"<warning> ", "Failed to save config: ",
                       "No available configuration files were found\n"}}},
    // Disabled in the upper copy: the layers are discarded, nothing is
    // mounted, no marker.
    {.name = "the upper copy wins even when disabled",
     .tree = "d usr\nd .orvane-writable/usr/upper\nf .orvane-writable/usr/upper/x 1\n"
             "d .orvane-writable/etc/upper/orvane-ctl",
     .config = kUsr,
     .prepare =
         [](const TempRoot& r, std::shared_ptr<void>&) {
           WriteFile(r / ".orvane-writable/etc/upper/orvane-ctl/writable.json",
                     DisabledUsrConfig());
         },
     .first = {.files = {{"etc/orvane-ctl/writable.json", DisabledUsrConfig()}},
               .names = {{".orvane-writable", {}}},
               .log = {"Found available config file: "
                       "ROOT/.orvane-writable/etc/upper/orvane-ctl/writable.json"}}},
    {.name = "every directory but reserved ones and links",
     .tree = "d usr/bin\nl bin -> usr/bin\nd dev\nd proc\nd run\nd sys\nd tmp\nd var\n"
             "d .orvane-writable\nf file 1\nd boot\n",
     .config = OverlayConfig("[]", "[]", false, true),
     .first = {.mounts = {"boot", "etc", "usr", "var"},
               .marker = "overlay",
               .log = {"Overlay dirs: [ROOT/boot ROOT/etc ROOT/usr ROOT/var]"}}},
    // The first boot records the list and removes nothing; the next removes
    // new top-level entries and keeps only the whitelist in the layers; a
    // third with the same list removes nothing more.
    {.name = "overlay with clearing across boots",
     .tree = "d usr/share/fonts\nf usr/share/fonts/a 1\nd usr/lib\nd opt\nd var\nf top 1",
     .config = OverlayConfig(R"(["/usr","/opt"])", R"(["/usr/share/fonts"])", true),
     .first = {.mounts = {"usr", "opt"},
               .marker = "overlay",
               .files = {{".orvane-writable/.files", ".orvane-writable\netc\nopt\ntop\nusr\nvar"}},
               .out_has = {"Processing directory: ROOT/top\n"}},
     .then = {{.change = "f usr/share/fonts/new 1\nf usr/share/other 1\nd usr/lib/new\n"
                         "f opt/new 1\nd newtop/x\nf newfile 1",
               .unmount = {"usr", "opt"},
               .before = {{".orvane-writable/usr/upper/share/fonts/new", "1"}},
               .expect = {.mounts = {"usr", "opt"},
                          .marker = "overlay",
                          .files = {{".orvane-writable/.files",
                                     ".orvane-writable\netc\nopt\ntop\nusr\nvar"}},
                          .names = {{".", {".orvane-writable", "etc", "opt", "top", "usr", "var"}},
                                    {".orvane-writable/opt/upper", {}},
                                    {"usr/share/fonts", {"a", "new"}}},
                          .out = "Removing directory: ROOT/newfile\n"
                                 "Removing directory: ROOT/newtop\n"}},
              {.unmount = {"usr", "opt"},
               .expect = {.mounts = {"usr", "opt"},
                          .marker = "overlay",
                          .names = {{"usr/share/fonts", {"a", "new"}}},
                          .out = ""}}},
     .check =
         [](const TempRoot& r, const Boot& b, size_t n) {
           if (n == 0) {
             EXPECT_EQ(b.out.find("Removing"), std::string::npos) << b.out;
             struct stat st;
             ASSERT_EQ(::stat(kMarker.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0644u & ~boottest::CurrentUmask());
             const std::string dir(kBootedMarker.substr(0, kBootedMarker.rfind('/')));
             ASSERT_EQ(::stat(dir.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0755u & ~boottest::CurrentUmask());
           } else if (n == 1) {
             testutil::ReadOptions no_overlay_attrs;
             no_overlay_attrs.drop_overlay_xattrs = true;
             EXPECT_EQ(testutil::DumpTree(r / ".orvane-writable/usr/upper", no_overlay_attrs),
                       testutil::CanonicalTree("d share\nd share/fonts\nf share/fonts/new 1"));
           }
         }},
    {.name = "overlay without clearing keeps everything",
     .tree = "d usr",
     .config = kUsr,
     .first = {.mounts = {"usr"}, .marker = "overlay"},
     .then = {{.change = "f usr/changed 1\nf newtop 1",
               .unmount = {"usr"},
               .expect = {.mounts = {"usr"},
                          .marker = "overlay",
                          .files = {{"newtop", "1"},
                                    {"usr/changed", "1"},
                                    {".orvane-writable/.files", kGone}}}}}},
    {.name = "a whitelist holding the root keeps every layer",
     .tree = "d usr",
     .config = OverlayConfig(R"(["/usr"])", R"(["/"])", true),
     .first = {.mounts = {"usr"}, .marker = "overlay"},
     .then = {{.change = "f usr/changed 1\nd usr/dir/sub",
               .unmount = {"usr"},
               .expect = {.mounts = {"usr"},
                          .marker = "overlay",
                          .names = {{"usr", {"changed", "dir"}}}}}}},
    {.name = "a whitelist of the layer's own directory keeps the layer",
     .tree = "d usr",
     .config = OverlayConfig(R"(["/usr"])", R"(["/usr"])", true),
     .first = {.mounts = {"usr"}, .marker = "overlay"},
     .then = {{.change = "f usr/changed 1\nd usr/dir/sub",
               .unmount = {"usr"},
               .expect = {.mounts = {"usr"},
                          .marker = "overlay",
                          .names = {{"usr", {"changed", "dir"}}}}}}},
    // /usr a read-only mount of its own, /opt a plain directory.
    {.name = "remount method",
     .tree = "d usr\nd opt",
     .config = R"({"version":5,"conf":{"enable":true,"overlayDirs":["/usr","/opt"],
    "clearAfterReboot":false,"cleanData":false}})",
     .prepare =
         [](const TempRoot& r, std::shared_ptr<void>&) {
           const std::string usr = r / "usr";
           ASSERT_EQ(::mount(usr.c_str(), usr.c_str(), nullptr, MS_BIND, nullptr), 0);
           ASSERT_EQ(
               ::mount(nullptr, usr.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
               0);
           ASSERT_TRUE(ReadOnly(usr));
         },
     .first = {.mounts = {"usr"}, .marker = "remount", .files = {{".orvane-writable", kGone}}},
     .check = [](const TempRoot& r, const Boot&, size_t) { EXPECT_FALSE(ReadOnly(r / "usr")); }},
    // The remount method on directories that are no mount points: nothing
    // became writable, and the boot says so.
    {.name = "remount with no mount point among the directories fails",
     .tree = "d usr\nd opt",
     .config = R"({"version":5,"conf":{"enable":true,"overlayDirs":["/usr","/opt"],
    "clearAfterReboot":false,"cleanData":false}})",
     .first = {.ok = false,
               .error = "no configured directory could be made writable: ROOT/usr, ROOT/opt",
               .log = {"<warning> ", "ROOT/usr stays read-only: it is not a mount point",
                       "ROOT/opt stays read-only: it is not a mount point"}}},
    // A bind entry that may fail: the layers and the marker stand.
    {.name = "a nofail bind entry whose source is missing is a warning",
     .tree = "d usr/data",
     .fstab = "/nothere /usr/data none bind,nofail 0 0\n",
     .config = kUsr,
     .first = {.mounts = {"usr"},
               .marker = "overlay",
               .log = {"Bind entry /nothere on /usr/data (nofail) is not mounted: failed to "
                       "mount \"/nothere\": stat ROOT/nothere: no such file or directory"}}},
    // A store that is a symbolic link leads to data that is not ours.
    {.name = "disabled discards every layer store",
     .tree = "d usr\nd .orvane-writable/usr/upper/a\nd .orvane-writable/etc/work\n"
             "f .orvane-writable/.files x\nf .orvane-writable/note 1\nd persistent\n",
     .config = DefaultConfig().toJSON(),
     .prepare =
         [](const TempRoot& r, std::shared_ptr<void>& keep) {
           MountHome(r, keep);
           if (::testing::Test::HasFatalFailure()) return;
           Build(r / "home",
                 "d alice\nd .orvane-writable/alice/upper/x\nf .orvane-writable/.files x");
           const std::string elsewhere = r.scratch("elsewhere");
           Build(elsewhere, "d precious/x\nf .files keep");
           ASSERT_EQ(::symlink(elsewhere.c_str(), (r / "persistent/.orvane-writable").c_str()), 0);
         },
     .first = {.mounts = {"home"},
               .names = {{".orvane-writable", {"note"}},
                         {"home/.orvane-writable", {}},
                         {"home", {".orvane-writable", "alice", "lost+found"}},
                         {"OUT/elsewhere", {".files", "precious"}}},
               .log = {"Layer store ROOT/persistent/.orvane-writable is not a directory, it is "
                       "left alone"}}},
    // Mounted by the fstab step first, then covered by the layer, then again
    // on top of it.
    {.name = "bind entries go on top of the layers",
     .tree = "d usr/data\nd srv/data\nf srv/data/in 1",
     .fstab = "/srv/data /usr/data none bind 0 0\n",
     .config = kUsr,
     // The bind the fstab made before the layers is put back on top of the
     // overlay (its clone, made before the overlay, comes first in the table).
     .first = {.mounts = {"usr/data", "usr/data", "usr"},
               .marker = "overlay",
               .files = {{"usr/data/in", "1"}}}},
    // The bind entries mounted again over the layers pass the checks of the
    // fstab reader: nothing outside the root becomes visible inside it, no
    // field becomes an option, and an entry visible on its target is not
    // stacked.
    BindEntryOverLayers(
        "a bind source that is an absolute link leading out", "/link /usr/data none bind 0 0\n",
        {.mounts = {"usr"},
         .marker = "overlay",
         .files = {{"usr/data/in", kGone}},
         .log = {"Cannot mount bind mount point ROOT/link: not a directory or regular "
                 "file"}}),
    BindEntryOverLayers("a bind source with ..", "/../outside /usr/data none bind 0 0\n",
                        {.mounts = {"usr/data", "usr/data", "usr"},
                         .marker = "overlay",
                         .files = {{"usr/data/in", "inside"}}}),
    BindEntryOverLayers(
        "a bind source starting with -", "-o /usr/data none bind 0 0\n",
        {.mounts = {"usr"},
         .marker = "overlay",
         .files = {{"usr/data/in", kGone}},
         .log = {"Cannot mount \"-o\" on \"/usr/data\": a source or mount point must not "
                 "start with \"-\""}}),
    BindEntryOverLayers(
        "a bind target outside every layer", "/srv/data /opt/data none bind 0 0\n",
        {.mounts = {"opt/data", "usr"}, .marker = "overlay", .files = {{"usr/data/in", kGone}}}),
    // A restarted unit or a manual run finds the layers mounted and changes
    // nothing: the live upper directories keep this boot's changes, new
    // top-level entries stay, no second overlay is stacked.
    {.name = "a second run in one boot changes nothing",
     .tree = "d usr\nd var",
     .config = kUsrCleared,
     .first = {.mounts = {"usr"}, .marker = "overlay"},
     .then = {{.change = "f usr/made-this-boot 1\nd newtop",
               .expect = {.mounts = {"usr"},
                          .marker = "overlay",
                          .files = {{"usr/made-this-boot", "1"},
                                    {".orvane-writable/usr/upper/made-this-boot", "1"},
                                    {"newtop", kDir}},
                          .log = {"<info> ",
                                  "Writable layers of ROOT are mounted already at this boot, "
                                  "nothing to do\n"},
                          .out = ""}}}},
    {.name = "a missing bind source fails after the layers",
     .tree = "d usr/data",
     .fstab = "/nothere /usr/data none bind 0 0\n",
     .config = kUsr,
     .first = {.ok = false,
               .error = "failed to trigger overlay: failed to mount \"/nothere\": stat "
                        "ROOT/nothere: no such file or directory",
               .mounts = {"usr"},
               .marker = "overlay"}},
    // The run was not whole: its status says so, after the rest was done.
    {.name = "a cleaning failure still mounts the layers",
     .tree = "d usr\nd .orvane-writable\nf elsewhere-list .orvane-writable\n"
             "l .orvane-writable/.files -> ROOT/elsewhere-list",
     .config = kUsrCleared,
     .first = {.ok = false,
               .error = "writable layers set up incompletely: failed to read file: open "
                        "ROOT/.orvane-writable/.files",
               .mounts = {"usr"},
               .marker = "overlay",
               .log = {"<error> ",
                       "failed to clean writable layer: failed to read file: open "
                       "ROOT/.orvane-writable/.files"}}},
    {.name = "a file list that is a symbolic link",
     .tree = kFileListTree + "f elsewhere .orvane-writable\nl .orvane-writable/.files -> "
                             "ROOT/elsewhere",
     .config = kFontsCleared,
     .first = UnreadableFileList("too many levels of symbolic links")},
    {.name = "a file list that is a directory",
     .tree = kFileListTree + "d .orvane-writable/.files",
     .config = kFontsCleared,
     .first = UnreadableFileList("not a regular file")},
    {.name = "a file list that is a FIFO",
     .tree = kFileListTree + "p .orvane-writable/.files",
     .config = kFontsCleared,
     .first = UnreadableFileList("not a regular file")},
    {.name = "a file list far too long",
     .tree = kFileListTree,
     .config = kFontsCleared,
     .prepare =
         [](const TempRoot& r, std::shared_ptr<void>&) {
           WriteFile(r / ".orvane-writable/.files",
                     ".orvane-writable\n" + std::string(kFileListMaxSize, 'x'));
         },
     .first = UnreadableFileList("larger than " + std::to_string(kFileListMaxSize) + " bytes")},
    // /home a block file system that cannot be listed: its own layers are
    // missing, every other layer is cleaned and mounted, and the run fails.
    {.name = "an unlistable block home loses only its own layers",
     .tree = "d usr\nd .orvane-writable/usr/upper\nf .orvane-writable/usr/upper/stale 1",
     .config = OverlayConfig(R"(["/usr","/home"])", "[]", true),
     .prepare =
         [](const TempRoot& r, std::shared_ptr<void>& keep) {
           MountHome(r, keep, [](const std::string& image) { boottest::BreakExt4RootDir(image); });
         },
     .first = {.ok = false,
               .error = "writable layers set up incompletely: failed to list block directory "
                        "ROOT/home: ",
               .mounts = {"home", "usr"},
               .marker = "overlay",
               .files = {{".orvane-writable/usr/upper/stale", kGone}},
               .log = {"<warning> ",
                       "Failed to list block directory ROOT/home, its writable "
                       "layers are not set up: "}}},
    // A directory made on the running system inside a layer (so present only
    // in its upper directory) and then whitelisted survives the next clean.
    {.name = "a whitelisted path only in the layer is kept",
     .tree = "d usr/share",
     .config = kUsrCleared,
     .first = {.mounts = {"usr"}, .marker = "overlay"},
     .then = {{.change = "d usr/share/made\nf usr/share/made/work 1\nf usr/share/other 1",
               .config = OverlayConfig(R"(["/usr"])", R"(["/usr/share/made"])", true),
               .unmount = {"usr"},
               .before = {{"usr/share/made", kGone}},
               .expect = {.mounts = {"usr"},
                          .marker = "overlay",
                          .files = {{"usr/share/made/work", "1"}, {"usr/share/other", kGone}}}}}},
    // Overlay directories of a deployment's configuration are taken inside
    // the root: ".." stops at it and a symbolic link is followed as if it
    // were "/"; nothing outside is mounted or written.
    OverlayDirInRoot("an overlay directory with ..", R"(["/../../outside"])",
                     {.mounts = {"outside"},
                      .marker = "overlay",
                      .files = {{"OUT/outside/.orvane-writable", kGone}}}),
    OverlayDirInRoot("an overlay directory that is a link to a place inside", R"(["/inlink"])",
                     {.mounts = {"usr"},
                      .marker = "overlay",
                      .files = {{"OUT/outside/.orvane-writable", kGone}}}),
    OverlayDirInRoot("an overlay directory that is a link to a place outside", R"(["/outlink"])",
                     {.ok = false, .files = {{"OUT/outside/.orvane-writable", kGone}}}),
    {.name = "a block home keeps private homes private",
     .tree = "d usr",
     .config = OverlayConfig(R"(["/usr","/home"])", R"(["/home/alice/keep"])", true),
     .prepare =
         [](const TempRoot& r, std::shared_ptr<void>& keep) {
           MountHome(r, keep);
           if (::testing::Test::HasFatalFailure()) return;
           Build(r / "home", "d alice\nf alice/secret 1\nd alice/keep");
           ASSERT_EQ(::chown((r / "home/alice").c_str(), 1000, 1000), 0);
           ASSERT_EQ(::chmod((r / "home/alice").c_str(), 0700), 0);
         },
     .first = {.mounts = {"home", "usr", "home/alice", "home/lost+found"},
               .marker = "overlay",
               .files = {{"home/.orvane-writable/.files", ".orvane-writable\nalice\nlost+found"}}},
     // The next boot empties the layer down to the whitelist.
     .then = {{.change = "f home/alice/keep/k 1\nf home/alice/tmp 1",
               .unmount = {"usr", "home/alice", "home/lost+found"},
               .expect = {.mounts = {"home", "usr", "home/alice", "home/lost+found"},
                          .marker = "overlay",
                          .names = {{"home/alice", {"keep", "secret"}},
                                    {"home/alice/keep", {"k"}}}}}},
     .check =
         [](const TempRoot& r, const Boot&, size_t n) {
           if (n != 0) return;
           struct stat st;
           ASSERT_EQ(::stat((r / "home/alice").c_str(), &st), 0);
           EXPECT_EQ(st.st_mode & 07777, 0700u);
           EXPECT_EQ(st.st_uid, 1000u);
         }},
};

class BootTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(BootTest, Boots) {
  ORVANE_REQUIRE_ROOT();
  const Scenario& s = GetParam();
  PrivateRun run;
  TempRoot r;
  Build(r.path(), "d etc/orvane-ctl\nf etc/fstab \"\"\n");
  Build(r.path(), Fill(s.tree, r));
  if (!s.fstab.empty()) WriteFile(r / "etc/fstab", s.fstab);
  std::shared_ptr<void> keep;
  if (s.prepare) s.prepare(r, keep);
  if (HasFatalFailure()) return;
  if (!s.config.empty()) WriteConfig(r.path(), s.config);
  Boot b = RunTrigger(r.path());
  {
    SCOPED_TRACE("boot 1");
    Check(r, b, s.first);
    if (s.check) s.check(r, b, 0);
  }
  for (size_t i = 0; i < s.then.size() && !HasFatalFailure(); ++i) {
    SCOPED_TRACE("boot " + std::to_string(i + 2));
    const Next& n = s.then[i];
    if (!n.change.empty()) Build(r.path(), n.change);
    if (!n.config.empty()) WriteConfig(r.path(), n.config);
    for (const auto& m : n.unmount) {
      ASSERT_EQ(::umount2((r / m).c_str(), MNT_DETACH), 0) << m;
    }
    CheckFiles(r, n.before);
    b = RunTrigger(r.path());
    Check(r, b, n.expect);
    if (s.check) s.check(r, b, i + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BootTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

TEST(UpperConfigTest, RelativePath) {
  EXPECT_EQ(UpperConfigRelPath(kConfigPath), "etc/upper/orvane-ctl/writable.json");
  EXPECT_EQ(UpperConfigRelPath("//a//b"), "a/upper/b");
  EXPECT_EQ(UpperConfigRelPath("/a"), "a/upper");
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

TEST(TriggerTest, LockOfTheRootIsExclusive) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  auto held = sys::LockDir(r.path(), 0);
  ASSERT_TRUE(held) << held.error().Text();
  auto second = LockRoot(r.path(), 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "another trigger is running for " + r.path() + ": flock " +
                                       r.path() + ": resource temporarily unavailable");
  held = sys::TreeLock();
  EXPECT_TRUE(LockRoot(r.path(), 0));
}

}  // namespace
}  // namespace orvane::subcmd::writable
