// `orvane-init merge-modification` through the executable: the names before
// and after, the flags, every failure with its exact text, and the overlay
// mount directory cleaned on every way out.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>
#include <regex>
#include <string>

#include "pkg/sys/lock.h"
#include "tests/merge_modification/fixture.h"
#include "tests/testutil/layertree.h"

namespace orvane::mmtest {
namespace {

using testutil::DumpTree;
using testutil::TempDir;

// The tree expected when kUsrU is merged into kUsrL. Each entry starts with its kind, then its
// path and, for a file, its content in quotes. A deleted file shows only by its absence: bin/gone
// has no entry here, so one left over would fail the comparison. The share directory keeps its
// opaque kind "o" after the merge and holds nothing but x.
const char* const kUsrMerged = "f bin/ls \"new-ls\"\nf bin/new \"n\"\no share\nf share/x \"x\"\n";
// passwd takes the upper's content, and hosts is absent because the upper deletes it.
const char* const kEtcMerged = "f passwd \"root+user\"\n";

// Cleaning checked after every test (RunDirTest): everything left under
// /run/orvane-ctl, and any mount there.
class MergeModificationTest : public RunDirTest {
 protected:
  // Used by the tests that need one deployment. Tests that loop over rows make a new TempDir for
  // each, because a run renames and empties directories and the next row needs them as Build
  // leaves them.
  TempDir t_;
};

// Trees are compared as text, so a hand-written tree must first take the form DumpTree prints. The
// literals in this file differ in small ways, such as a missing last newline, which would
// otherwise count as a difference.
std::string Canon(const char* text) { return testutil::CanonicalTree(text); }

// Follows one default run through to its final names: each merged .bak becomes the lower, each old
// lower becomes .trash, and each upper is replaced by an empty directory with its old tree kept
// aside.
TEST_F(MergeModificationTest, NamesAfterFullRun) {
  ORVANE_REQUIRE_ROOT();
  Deployment d(t_.path());
  d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
  // The debug level is passed in the environment so that the single steps appear in standard
  // error. Standard output must stay empty even then.
  Outcome r = RunMergeModification(t_.path(), d.Args(), "QEL_DEBUG_LEVEL=debug");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  for (const char* line :
       {"merged overlay for usr in", "merged overlay for etc in", "Merge modification done in",
        "Exchange " /* lower */, "Rename ", "Remove overlay mount dir: /run/orvane-ctl/"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  // These two steps belong together. The exchange puts the merged tree under the lower's name and
  // leaves the old lower under .bak, so the rename that follows retires the old tree and not the
  // merged one.
  EXPECT_NE(r.err.find("Exchange " + d.usrLower + ".bak with " + d.usrLower), std::string::npos);
  EXPECT_NE(r.err.find("Rename " + d.usrLower + ".bak to " + d.usrLower + ".trash"),
            std::string::npos);
  // The names of "after upper exchange".
  EXPECT_EQ(Names(t_ / "sysroot"), "etc\netc.trash\nusr\nusr.trash\n");
  // The old uppers get names with a varying part, hence the pattern. regex_match has to cover the
  // whole listing, so any further entry left in overlay fails the test too.
  std::string overlay = Names(t_ / "overlay");
  EXPECT_TRUE(std::regex_match(overlay, std::regex("etc-upper\ntmp-upper-etc-[0-9a-z]+\\.trash\n"
                                                   "tmp-upper-usr-[0-9a-z]+\\.trash\nusr-upper\n")))
      << overlay;
  EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
  EXPECT_EQ(DumpTree(d.etcLower), Canon(kEtcMerged));
  // The trash must hold the lower as it was before the run, which shows that the merge worked on
  // the .bak copy and not on the live tree.
  EXPECT_EQ(DumpTree(d.usrLower + ".trash"), Canon(kUsrL));
  EXPECT_EQ(DumpTree(d.etcLower + ".trash"), Canon(kEtcL));
  // For both uppers: the directory now under the upper's name is empty, and the old content is
  // found whole under the matching tmp-upper name.
  for (const auto& [upper, old] : {std::pair{d.usrUpper, kUsrU}, {d.etcUpper, kEtcU}}) {
    EXPECT_EQ(DumpTree(upper), "");
    struct stat st;
    ASSERT_EQ(::stat(upper.c_str(), &st), 0);
    // The upper is now a newly made directory, so its mode has to be set by the run. The mask
    // drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::smatch m;
    std::string name = upper == d.usrUpper ? "usr" : "etc";
    // Picks the name that belongs to this upper out of the listing, for example
    // tmp-upper-usr-<letters and digits>.trash. The match points into overlay, which must stay
    // unchanged while m is in use.
    ASSERT_TRUE(
        std::regex_search(overlay, m, std::regex("tmp-upper-" + name + "-[0-9a-z]+\\.trash")));
    EXPECT_EQ(DumpTree(t_ / ("overlay/" + m.str())), Canon(old));
  }
}

// Both spellings of the flag must stop the run after the merge, and the explicit false value must
// give a full run.
TEST_F(MergeModificationTest, OnlyMerge) {
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    const char* flag;
    bool only;
  } rows[] = {
      {"short", "-o", true},
      {"long", "--only-merge", true},
      {"explicit false", "--only-merge=false", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    Deployment d(t.path());
    d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
    Outcome r = RunMergeModification(t.path(), std::string(row.flag) + " " + d.Args());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (row.only) {
      // Without the swap the .bak names remain and no .trash appears. The merged result stays in
      // .bak, while the lowers and both uppers keep their content.
      EXPECT_EQ(Names(t / "sysroot"), "etc\netc.bak\nusr\nusr.bak\n");
      EXPECT_EQ(Names(t / "overlay"), "etc-upper\nusr-upper\n");
      EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrL));
      EXPECT_EQ(DumpTree(d.usrLower + ".bak"), Canon(kUsrMerged));
      EXPECT_EQ(DumpTree(d.etcLower + ".bak"), Canon(kEtcMerged));
      EXPECT_EQ(DumpTree(d.usrUpper), Canon(kUsrU));
      EXPECT_EQ(DumpTree(d.etcUpper), Canon(kEtcU));
    } else {
      // The value given with the flag counts, not its mere presence, so this row ends with the
      // names of a full run.
      EXPECT_EQ(Names(t / "sysroot"), "etc\netc.trash\nusr\nusr.trash\n");
      EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
    }
  }
}

// The etc directories are found beside the usr ones, by the last element.
TEST_F(MergeModificationTest, EtcNaming) {
  ORVANE_REQUIRE_ROOT();
  // A last element that ends in "-upper" gives etc-upper, any other gives etc, and the lower and
  // upper paths are judged separately. So u/my-upper leads to u/etc-upper and u/up leads to u/etc.
  // A trailing slash is not part of the name: l/usr-upper/ leads to l/etc-upper.
  struct Row {
    const char* name;
    const char* usrL;
    const char* usrU;
    const char* etcL;
    const char* etcU;
  } rows[] = {
      {"usr and usr-upper", "l/usr", "u/usr-upper", "l/etc", "u/etc-upper"},
      {"both -upper", "l/usr-upper", "u/usr-upper", "l/etc-upper", "u/etc-upper"},
      {"any -upper", "l/sys-upper", "u/my-upper", "l/etc-upper", "u/etc-upper"},
      {"neither", "l/usr", "u/up", "l/etc", "u/etc"},
      {"trailing slash", "l/usr-upper/", "u/usr/", "l/etc-upper", "u/etc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    for (const char* dir : {row.usrL, row.usrU, row.etcL, row.etcU}) {
      ASSERT_EQ(testutil::RunShell("mkdir -p '" + t / dir + "'"), 0);
    }
    // The two uppers hold files of different names, so a merge that read the wrong directory would
    // show in the result.
    testutil::BuildTree(t / row.usrU, "f u \"1\"");
    testutil::BuildTree(t / row.etcU, "f e \"1\"");
    // With the slash kept, appending ".bak" would name an entry inside the directory instead of
    // the copy beside it.
    std::string usrBak = std::string(row.usrL);
    if (usrBak.back() == '/') usrBak.pop_back();
    // The lowers are still empty when they are copied, so each .bak will hold just the file from
    // its upper. The d/x and s/x passed below are not created; what exists is usr and etc beside
    // them.
    ASSERT_EQ(testutil::RunShell("cd '" + t.path() +
                                 "' && mkdir -p d/usr d/etc s/usr s/etc && cp -a " + usrBak + " " +
                                 usrBak + ".bak && cp -a " + row.etcL + " " + row.etcL + ".bak"),
              0);
    // Relative paths, as a boot script may pass them.
    Outcome r =
        RunMergeModification(t.path(), std::string("-o ") + row.usrL + ":d/x:s/x " + row.usrU);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The run uses -o, so the merged trees are still under the .bak names.
    EXPECT_EQ(DumpTree(t / (usrBak + ".bak")), Canon("f u \"1\""));
    EXPECT_EQ(DumpTree(t / (std::string(row.etcL) + ".bak")), Canon("f e \"1\""));
  }
}

// One run with its expected outcome. The table also holds runs that succeed with a warning or skip
// part of the work, so status can be 0.
struct FailRow {
  const char* name;
  std::function<void(Deployment&)> prepare;  // may be empty
  // Called after prepare, on the same deployment, so the arguments can name paths that prepare
  // created.
  std::function<std::string(const Deployment&)> args;
  int status;
  // Standard output with "R" standing for the deployment's root.
  std::string out;
  // Each string needs to occur somewhere in standard error, while out is compared as a whole.
  std::vector<std::string> err;                  // lines expected in standard error ("R" as above)
  std::function<void(const Deployment&)> check;  // after the run; may be empty
};

// Replaces the R in each "R/" by the root and keeps the slash: with root /tmp/a, "R/sysroot/usr"
// becomes "/tmp/a/sysroot/usr". The search goes on after the inserted text, so a root that itself
// contains "R/" is not expanded again. Any other text with a capital R before a slash would be
// replaced as well.
std::string Fill(std::string s, const std::string& root) {
  for (size_t p = 0; (p = s.find("R/", p)) != std::string::npos; p += root.size()) {
    s.replace(p, 1, root);
  }
  return s;
}

// The arguments of a plain run.
std::string Std(const Deployment& d) { return d.Args(); }

// Checks the live lowers, the uppers and the names in overlay, where a leftover tmp-upper
// directory would show. The .bak trees are not compared, since a merge that fails midway may
// already have changed them. It reads all four trees, so a row that removes or renames one needs
// its own check.
void Unchanged(const Deployment& d) {
  EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrL));
  EXPECT_EQ(DumpTree(d.usrUpper), Canon(kUsrU));
  EXPECT_EQ(DumpTree(d.etcLower), Canon(kEtcL));
  EXPECT_EQ(DumpTree(d.etcUpper), Canon(kEtcU));
  EXPECT_EQ(Names(d.root + "/overlay"), "etc-upper\nusr-upper\n");
}

// The same name is used for the deploy directory under ostree/data and for its directory under
// overlay/data, so MakeOpt and WithDeployDir must agree on it.
const std::string kID(64, 'c');

// Adds an opt lower, an opt upper and a deploy config to a built deployment. The config chooses
// the lower: "lower = base" selects layer-base/opt, and "lower = default" selects the deployment's
// own opt-upper. With bak false the prepared copy is left out. A failed assertion here returns
// from this function alone; the loop in Outcomes stops the test.
void MakeOpt(Deployment& d, const std::string& config, bool bak) {
  std::string ostree = d.root + "/persistent/ostree/data/" + kID;
  std::string data = d.root + "/persistent/overlay/data";
  ASSERT_EQ(testutil::RunShell("mkdir -p '" + ostree + "' '" + data + "/layer-base/opt' '" + data +
                               "/" + kID + "/opt-upper'"),
            0);
  testutil::WriteFile(ostree + "/config", config);
  testutil::BuildTree(data + "/layer-base/opt", "f app/bin \"1\"\nf app/conf \"c\"\n");
  // The upper replaces app/bin and deletes app/conf through a whiteout, so a full merge leaves
  // app/bin with "2" and nothing else.
  testutil::BuildTree(data + "/" + kID + "/opt-upper", "f app/bin \"2\"\nw app/conf\n");
  if (bak) {
    // Copied after the lower is filled, because the merge is applied to this copy and needs the
    // lower's content in it.
    ASSERT_EQ(
        testutil::RunShell("cp -a '" + data + "/layer-base/opt' '" + data + "/layer-base/opt.bak'"),
        0);
  }
}

std::string WithDeployDir(const Deployment& d) {
  return "--deploy-dir '" + d.root + "/persistent/ostree/data/" + kID + "' " + d.Args();
}

// For each row: build a new deployment, let prepare disturb it, run the tool, then compare status,
// output and the trees left on disk. The rows pin the order of the tool's checks as well as their
// texts, since most failures must leave the live trees as they were.
TEST_F(MergeModificationTest, Outcomes) {
  ORVANE_REQUIRE_ROOT();
  // The start of errors raised by the merge itself. A bad mode is reported without it, because the
  // mode is parsed before the merge begins.
  const std::string kFailed = "Execute failed: failed to merge modification: ";
  FailRow rows[] = {
      {"two pieces",
       {},
       [](const Deployment&) { return std::string("a:b up"); },
       1,
       kFailed + "invalid lowerDir format: expected 3 colon-separated paths, got 2: [a b]\n",
       {"Merge modification done in"},
       [](const Deployment&) {
         // The path format must be checked before the runtime directory is made. This holds only
         // while no earlier run has created that directory, so the row stands first, ahead of
         // those that get as far as mounting.
         struct stat st;
         EXPECT_NE(::stat("/run/orvane-ctl", &st), 0) << "runtime directory created";
       }},
      {"four pieces",
       {},
       [](const Deployment&) { return std::string("a:b:c:d up"); },
       1,
       kFailed + "invalid lowerDir format: expected 3 colon-separated paths, got 4: [a b c d]\n",
       {"Merge modification done in"},
       Unchanged},
      {"bad mode",
       {},
       [](const Deployment& d) { return "-m hardlink " + d.Args(); },
       1,
       "Execute failed: failed to parse merge mode: invalid merge mode: hardlink, available modes: "
       "link, copy, move\n",
       {},
       Unchanged},
      {"mode in capitals",
       {},
       [](const Deployment& d) { return "--mode COPY " + d.Args(); },
       0,
       "",
       {"Merge modification done in"},
       [](const Deployment& d) { EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged)); }},
      {"missing usr backup",
       [](Deployment& d) { testutil::RunShell("rm -rf '" + d.usrLower + ".bak'"); },
       Std,
       1,
       kFailed + "failed to merge usr: failed to stat lower backup dir R/sysroot/usr.bak: stat "
                 "R/sysroot/usr.bak: no such file or directory\n",
       {"Merge modification done in"},
       Unchanged},
      {"missing etc backup",
       [](Deployment& d) { testutil::RunShell("rm -rf '" + d.etcLower + ".bak'"); },
       Std,
       1,
       kFailed + "failed to merge etc: failed to stat lower backup dir R/sysroot/etc.bak: stat "
                 "R/sysroot/etc.bak: no such file or directory\n",
       {"Merge modification done in"},
       // Checked before usr is merged: nothing changes.
       [](const Deployment& d) {
         Unchanged(d);
         // usr.bak is still under its own name: the missing etc copy stopped the run before usr
         // was swapped.
         EXPECT_EQ(Names(d.root + "/sysroot"), "etc\nusr\nusr.bak\n");
       }},
      {"data deploy dir missing",
       [](Deployment& d) { testutil::RunShell("rm -rf '" + d.data + "'"); },
       Std,
       1,
       kFailed + "failed to mount overlay: failed to mount overlay filesystem: no such file or "
                 "directory\n",
       {"Merge modification done in"},
       Unchanged},
      {"entry skipped by the merger",
       [](Deployment& d) {
         // An immutable lower file that the upper deletes cannot be removed.
         testutil::WriteFile(d.usrLower + ".bak/bin/gone", "g");
         // The immutable flag makes the removal fail even for root, which file permissions would
         // not do.
         ASSERT_EQ(testutil::RunShell("chattr +i '" + d.usrLower + ".bak/bin/gone'"), 0);
       },
       Std,
       1,
       kFailed + "failed to merge usr: failed to merge overlay for usr: 1 entries failed, first: "
                 "bin/gone: failed to remove file R/sysroot/usr.bak/bin/gone: unlinkat "
                 "R/sysroot/usr.bak/bin/gone: operation not permitted\n",
       {"Failed to merge file"},
       [](const Deployment& d) {
         // The flag must be cleared before the TempDir goes, or the file could not be deleted.
         testutil::RunShell("chattr -i '" + d.usrLower + ".bak/bin/gone'");
         Unchanged(d);
         // One failed entry is enough to prevent both swaps, so the .bak names are still there and
         // no .trash exists.
         EXPECT_EQ(Names(d.root + "/sysroot"), "etc\netc.bak\nusr\nusr.bak\n");
       }},
      {"upper is the lower",
       {},
       [](const Deployment& d) { return "'" + d.LowerArg() + "' '" + d.usrLower + "'"; },
       1,
       kFailed + "failed to merge usr: refusing to merge usr: lowerDir R/sysroot/usr and upperDir "
                 "R/sysroot/usr are the same directory\n",
       {},
       Unchanged},
      {"upper inside the backup",
       [](Deployment& d) { testutil::RunShell("mkdir '" + d.usrLower + ".bak/up'"); },
       [](const Deployment& d) { return "'" + d.LowerArg() + "' '" + d.usrLower + ".bak/up'"; },
       1,
       kFailed + "failed to merge usr: refusing to merge usr: upperDir R/sysroot/usr.bak/up lies "
                 "inside lowerDir R/sysroot/usr.bak\n",
       {},
       Unchanged},
      {"upper reached through a link to the lower",
       [](Deployment& d) {
         // The target is relative to overlay, so the link resolves to R/sysroot/usr. The two paths
         // differ as text, and only comparing the directories themselves shows that they are one.
         testutil::RunShell("ln -s ../sysroot/usr '" + d.root + "/overlay/link'");
       },
       [](const Deployment& d) { return "'" + d.LowerArg() + "' '" + d.root + "/overlay/link'"; },
       1,
       kFailed + "failed to merge usr: refusing to merge usr: lowerDir R/sysroot/usr and upperDir "
                 "R/overlay/link are the same directory\n",
       {},
       [](const Deployment& d) { EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrL)); }},
      {"backup is a link to the lower",
       [](Deployment& d) {
         // This link resolves to the lower itself, and the expected error is the one about the
         // same directory. A link that leads elsewhere gets the error about symbolic links
         // instead, as a later row shows.
         testutil::RunShell("rm -rf '" + d.usrLower + ".bak' && ln -s usr '" + d.usrLower +
                            ".bak'");
       },
       Std,
       1,
       kFailed +
           "failed to merge usr: refusing to merge usr: lowerDir R/sysroot/usr.bak and upperDir "
           "R/sysroot/usr are the same directory\n",
       {},
       Unchanged},
      {"trash name taken",
       [](Deployment& d) { testutil::BuildTree(d.root + "/sysroot", "f usr.trash/old \"o\""); },
       Std,
       0,
       "",
       {"failed to rename R/sysroot/usr.bak to R/sysroot/usr.trash: rename R/sysroot/usr.bak: "
        "directory not empty"},
       [](const Deployment& d) {
         // A directory cannot be renamed onto one that is not empty, so the move to the trash
         // fails. By then the merged tree is in place, so the run goes on and succeeds, with the
         // old lower left under .bak.
         EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
         EXPECT_EQ(DumpTree(d.usrLower + ".bak"), Canon(kUsrL));
         EXPECT_EQ(DumpTree(d.usrUpper), "");
       }},
      {"opt merged from the deploy config",
       [](Deployment& d) { MakeOpt(d, "lower = base\n", true); },
       WithDeployDir,
       0,
       "",
       {"merged overlay for opt in"},
       [](const Deployment& d) {
         // opt goes through the same steps as usr and etc: merged tree live, old lower in .trash,
         // upper emptied.
         std::string data = d.root + "/persistent/overlay/data";
         EXPECT_EQ(DumpTree(data + "/layer-base/opt"), Canon("f app/bin \"2\""));
         EXPECT_EQ(DumpTree(data + "/layer-base/opt.trash"),
                   Canon("f app/bin \"1\"\nf app/conf \"c\""));
         EXPECT_EQ(DumpTree(data + "/" + kID + "/opt-upper"), "");
       }},
      {"opt backup missing",
       [](Deployment& d) { MakeOpt(d, "lower = base\n", false); },
       WithDeployDir,
       0,
       "",
       {"failed to merge opt (non-fatal): failed to stat lower backup dir "
        "R/persistent/overlay/data/layer-base/opt.bak: stat "
        "R/persistent/overlay/data/layer-base/opt.bak: no such file or directory"},
       [](const Deployment& d) { EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged)); }},
      {"opt lower is the opt upper",
       [](Deployment& d) { MakeOpt(d, "lower = default\n", true); },
       WithDeployDir,
       0,
       "",
       {"opt lower R/persistent/overlay/data/" + kID +
        "/opt-upper and opt upper R/persistent/overlay/data/" + kID +
        "/opt-upper are the same directory or lie one inside the other, skipping opt merge"},
       [](const Deployment& d) {
         // The whiteout is still in the upper, so nothing was merged or exchanged. The run still
         // succeeds, because opt is optional.
         EXPECT_EQ(DumpTree(d.root + "/persistent/overlay/data/" + kID + "/opt-upper"),
                   Canon("f app/bin \"2\"\nw app/conf\n"));
       }},
      // A deployment's trees are never followed out through a link, and
      // every check comes before the first change.
      {"backup a link to a directory elsewhere",
       [](Deployment& d) {
         testutil::RunShell("mv '" + d.usrLower + ".bak' '" + d.root + "/elsewhere' && ln -s '" +
                            d.root + "/elsewhere' '" + d.usrLower + ".bak'");
       },
       Std,
       1,
       kFailed + "failed to merge usr: refusing to merge usr: lower backup dir R/sysroot/usr.bak "
                 "is a symbolic link, not a plain directory\n",
       {},
       [](const Deployment& d) {
         Unchanged(d);
         // The directory behind the link held a copy of the lower and must still match it: the
         // merge must not write through the link.
         EXPECT_EQ(DumpTree(d.root + "/elsewhere"), Canon(kUsrL));
       }},
      {"backup a file",
       [](Deployment& d) {
         testutil::RunShell("rm -r '" + d.usrLower + ".bak' && touch '" + d.usrLower + ".bak'");
       },
       Std,
       1,
       kFailed + "failed to merge usr: refusing to merge usr: lower backup dir R/sysroot/usr.bak "
                 "is a regular file, not a plain directory\n",
       {},
       Unchanged},
      {"etc backup a link",
       [](Deployment& d) {
         testutil::RunShell("mv '" + d.etcLower + ".bak' '" + d.root + "/elsewhere' && ln -s '" +
                            d.root + "/elsewhere' '" + d.etcLower + ".bak'");
       },
       Std,
       1,
       kFailed + "failed to merge etc: refusing to merge etc: lower backup dir R/sysroot/etc.bak "
                 "is a symbolic link, not a plain directory\n",
       {},
       [](const Deployment& d) {
         Unchanged(d);
         // usr is in order here, yet it must not be swapped: a bad etc has to be found before the
         // first change, or the deployment would end up half updated.
         EXPECT_EQ(Names(d.root + "/sysroot"), "etc\netc.bak\nusr\nusr.bak\n");
       }},
      {"lower a link",
       [](Deployment& d) {
         testutil::RunShell("mv '" + d.usrLower + "' '" + d.root + "/elsewhere' && ln -s '" +
                            d.root + "/elsewhere' '" + d.usrLower + "'");
       },
       Std,
       1,
       kFailed + "failed to merge usr: refusing to merge usr: lower dir R/sysroot/usr is a "
                 "symbolic link, not a plain directory\n",
       {},
       [](const Deployment& d) { EXPECT_EQ(DumpTree(d.root + "/elsewhere"), Canon(kUsrL)); }},
      {"etc upper missing",
       [](Deployment& d) { testutil::RunShell("rm -r '" + d.etcUpper + "'"); },
       Std,
       1,
       kFailed + "failed to merge etc: refusing to merge etc: upper dir R/overlay/etc-upper: "
                 "statx R/overlay/etc-upper: no such file or directory\n",
       {},
       [](const Deployment& d) {
         // Unchanged would also read etc-upper, which this row removed, so just the usr trees and
         // the names are checked.
         EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrL));
         EXPECT_EQ(DumpTree(d.usrUpper), Canon(kUsrU));
         EXPECT_EQ(Names(d.root + "/sysroot"), "etc\netc.bak\nusr\nusr.bak\n");
       }},
      {"etc upper on its own mount",
       [](Deployment& d) {
         // The new mount hides what Build wrote, so the tree is built again on it. Then Unchanged
         // can still expect kEtcU, and the mount is the one thing that differs from a good
         // deployment.
         testutil::MountTmpfs(d.etcUpper, "mode=0755");
         testutil::BuildTree(d.etcUpper, kEtcU);
       },
       Std,
       1,
       kFailed + "failed to merge etc: refusing to merge etc: upper dir R/overlay/etc-upper is a "
                 "mount point, which cannot be exchanged\n",
       {},
       [](const Deployment& d) {
         // The checks come before the unmount, since they are about the tree on the mount. The
         // unmount is needed so that the TempDir can be removed.
         Unchanged(d);
         EXPECT_EQ(Names(d.root + "/sysroot"), "etc\netc.bak\nusr\nusr.bak\n");
         ::umount2(d.etcUpper.c_str(), MNT_DETACH);
       }},
      {"usr backup on its own mount",
       [](Deployment& d) {
         testutil::MountTmpfs(d.usrLower + ".bak", "mode=0755");
         testutil::BuildTree(d.usrLower + ".bak", kUsrL);
       },
       Std,
       1,
       kFailed + "failed to merge usr: refusing to merge usr: lower backup dir R/sysroot/usr.bak "
                 "is a mount point, which cannot be exchanged\n",
       {},
       [](const Deployment& d) {
         Unchanged(d);
         ::umount2((d.usrLower + ".bak").c_str(), MNT_DETACH);
       }},
      // The old lower tree left under the backup name by a failed rename:
      // the next run must not take it for a prepared copy, or it would swap
      // the first run's changes out again. It finishes the move to the trash
      // (beside the trash tree that blocked it) and finds no prepared copy.
      {"old lower left as the backup",
       [](Deployment& d) {
         // A filled usr.trash makes the first run's rename fail, so that run succeeds but leaves
         // the old lower as usr.bak.
         testutil::BuildTree(d.root + "/sysroot", "f usr.trash/old \"o\"");
         Outcome first = RunMergeModification(d.root, d.Args());
         ASSERT_EQ(first.status, 0) << first.err;
         // The first run left an empty upper. This file is a change made after it, which the
         // second run must not lose.
         testutil::BuildTree(d.usrUpper, "f bin/late \"l\"");
       },
       Std,
       1,
       kFailed + "failed to merge usr: failed to stat lower backup dir R/sysroot/usr.bak: stat "
                 "R/sysroot/usr.bak: no such file or directory\n",
       {"lower backup dir R/sysroot/usr.bak was the old lower tree of an interrupted run (the "
        "merged tree is in place): moved it to R/sysroot/usr."},
       [](const Deployment& d) {
         EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
         std::string out;
         // The pattern needs two dots around the middle part, so it finds the extra trash name and
         // not usr.trash itself.
         ASSERT_EQ(testutil::RunShell("cd '" + d.root + "/sysroot' && ls -d usr.*.trash", &out), 0);
         EXPECT_EQ(DumpTree(d.root + "/sysroot/" + out.substr(0, out.find('\n'))), Canon(kUsrL));
         EXPECT_EQ(DumpTree(d.root + "/sysroot/usr.trash"), Canon("f old \"o\""));
         // The refused run leaves the late change in the upper, where a run with a proper copy can
         // still pick it up.
         EXPECT_EQ(DumpTree(d.usrUpper), Canon("f bin/late \"l\""));
       }},
      // The same tree copied with its attributes is a prepared copy.
      {"copy of a marked tree",
       [](Deployment& d) {
         // Starts like the row before, so that usr.bak is again an old lower that carries the
         // mark.
         testutil::BuildTree(d.root + "/sysroot", "f usr.trash/old \"o\"");
         Outcome first = RunMergeModification(d.root, d.Args());
         ASSERT_EQ(first.status, 0) << first.err;
         // cp -a run as root keeps extended attributes, so the new usr.bak has the mark too but is
         // a different directory. The mark alone must therefore not make the tool retire it.
         // etc.bak is made again because the first run moved it to the trash.
         testutil::RunShell("cd '" + d.root +
                            "/sysroot' && mv usr.bak usr.retired && cp -a usr.retired usr.bak && "
                            "cp -a etc etc.bak");
         testutil::BuildTree(d.usrUpper, "f bin/late \"l\"");
       },
       Std,
       0,
       "",
       {},
       [](const Deployment& d) {
         // The copy was taken from the old lower, so the result is kUsrL with the late file,
         // without the changes of the first run.
         EXPECT_EQ(DumpTree(d.usrLower), Canon((std::string(kUsrL) + "f bin/late \"l\"").c_str()));
         // The copied mark did not travel on into the lower directory.
         char v[64];
         // A negative result means the attribute cannot be read. If the mark stayed on the live
         // tree, a later run could mistake that tree for a retired one.
         EXPECT_LT(::lgetxattr(d.usrLower.c_str(), "trusted.orvane.retired-lower", v, sizeof v), 0);
       }},
      {"opt layer a link leading out of the data root",
       [](Deployment& d) {
         MakeOpt(d, "lower = base\n", true);
         // The link is one level above opt: opt itself is a plain directory, and only resolving
         // the whole path shows that it lies outside the data root.
         std::string base = d.root + "/persistent/overlay/data/layer-base";
         testutil::RunShell("mv '" + base + "' '" + d.root + "/elsewhere' && ln -s '" + d.root +
                            "/elsewhere' '" + base + "'");
       },
       WithDeployDir,
       0,
       "",
       {"opt dir R/persistent/overlay/data/layer-base/opt is not inside the data root, skipping "
        "opt merge: "},
       [](const Deployment& d) {
         EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
         EXPECT_EQ(DumpTree(d.root + "/elsewhere/opt"), Canon("f app/bin \"1\"\nf app/conf \"c\""));
         // opt.bak keeps its name and no opt.trash appears, so opt was not swapped, while usr was
         // merged as usual.
         EXPECT_EQ(Names(d.root + "/elsewhere"), "opt\nopt.bak\n");
       }},
      {// The move mode takes nothing out of the upper before its exchange: a
       // failing opt merge leaves opt's lower and upper whole, and only opt
       // is left out.
       "move mode opt merge fails",
       [](Deployment& d) {
         MakeOpt(d, "lower = base\n", true);
         // The upper deletes app/conf, and the immutable flag on the prepared copy makes that
         // deletion fail, so the opt merge ends with one failed entry.
         ASSERT_EQ(testutil::RunShell("chattr +i '" + d.root +
                                      "/persistent/overlay/data/layer-base/opt.bak/app/conf'"),
                   0);
       },
       [](const Deployment& d) { return "-m move " + WithDeployDir(d); },
       0,
       "",
       {"failed to merge opt (non-fatal): failed to merge overlay for opt: 1 entries failed, "
        "first: app/conf: "},
       [](const Deployment& d) {
         std::string base = d.root + "/persistent/overlay/data/layer-base";
         testutil::RunShell("chattr -i '" + base + "/opt.bak/app/conf'");
         EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
         EXPECT_EQ(DumpTree(base + "/opt"), Canon("f app/bin \"1\"\nf app/conf \"c\""));
         // The copy is partly merged: app/bin was replaced, app/conf could not be removed. It
         // stays under .bak and the live opt is untouched.
         EXPECT_EQ(DumpTree(base + "/opt.bak"), Canon("f app/bin \"2\"\nf app/conf \"c\""));
       }},
      {"empty deploy dir",
       [](Deployment& d) { MakeOpt(d, "lower = base\n", true); },
       [](const Deployment& d) { return "--deploy-dir '' " + d.Args(); },
       0,
       "",
       {},
       [](const Deployment& d) {
         // MakeOpt prepared everything an opt merge needs, so the unchanged tree shows that an
         // empty value counts as no deploy directory.
         EXPECT_EQ(DumpTree(d.root + "/persistent/overlay/data/layer-base/opt"),
                   Canon("f app/bin \"1\"\nf app/conf \"c\""));
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    Deployment d(t.path());
    d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
    if (row.prepare) row.prepare(d);
    // A failed ASSERT inside prepare leaves only that lambda. Without this check the tool would
    // run on a half-prepared deployment and report misleading errors.
    if (HasFatalFailure()) return;
    Outcome r = RunMergeModification(t.path(), row.args(d));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, Fill(row.out, t.path()));
    for (const auto& line : row.err) {
      EXPECT_NE(r.err.find(Fill(line, t.path())), std::string::npos) << Fill(line, t.path()) << "\n"
                                                                     << r.err;
    }
    if (row.check) row.check(d);
    // Names also gives an empty string when the directory does not exist, so rows that fail before
    // mounting pass here as well.
    EXPECT_EQ(Names("/run/orvane-ctl"), "") << "mount directory left behind";
    EXPECT_FALSE(OverlayLeftMounted());
  }
}

}  // namespace
}  // namespace orvane::mmtest

namespace orvane::mmtest {
namespace {

// A second run on the same deployment while one works on it: it fails at
// once with a clear message and changes nothing; of two runs started
// together exactly one merges.
TEST_F(MergeModificationTest, OneRunAtATime) {
  ORVANE_REQUIRE_ROOT();
  {
    SCOPED_TRACE("lock held");
    Deployment d(t_.path());
    d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
    // The lock is taken on the directory that holds the lowers. held must live until the run has
    // ended, since the lock is what makes the run fail.
    auto held = sys::LockDir(d.root + "/sysroot", 0);
    ASSERT_TRUE(held) << held.error().Text();
    Outcome r = RunMergeModification(t_.path(), d.Args());
    EXPECT_EQ(r.status, 1);
    // The text is that of a lock attempt that does not wait: the second run gives up at once.
    EXPECT_EQ(r.out, Fill("Execute failed: failed to merge modification: another "
                          "merge-modification run is working on R/sysroot: flock R/sysroot: "
                          "resource temporarily unavailable\n",
                          t_.path()));
    Unchanged(d);
    EXPECT_EQ(Names(t_ / "sysroot"), "etc\netc.bak\nusr\nusr.bak\n");
  }
  // Which run wins, and how far they overlap, depends on timing, so the race is repeated on new
  // deployments.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir t;
    Deployment d(t.path());
    d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
    RunMergeModification(t.path(), "--help");  // places the tool's link
    // Standard output goes to /dev/null, and the "2>&1" added below sends standard error after it.
    // What RunShell returns is then just the two exit codes.
    const std::string run =
        "./orvane-init merge-modification '" + d.LowerArg() + "' '" + d.usrUpper + "' >/dev/null";
    std::string out;
    // Each subshell writes its run's exit code to its own file. The wait is needed before cat, or
    // a file could be missing or still empty.
    ASSERT_EQ(testutil::RunShell("cd '" + t.path() + "' && { (" + run + " 2>&1; echo $? >a) & (" +
                                     run + " 2>&1; echo $? >b) & wait; cat a b; }",
                                 &out),
              0);
    // The loser fails in either order of events: while the other works it finds the lock taken,
    // and if it starts after the other has finished there is no usr.bak left.
    EXPECT_TRUE(out == "0\n1\n" || out == "1\n0\n") << out;
    EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
    EXPECT_EQ(DumpTree(d.etcLower), Canon(kEtcMerged));
    EXPECT_EQ(DumpTree(d.usrLower + ".trash"), Canon(kUsrL));
    EXPECT_EQ(DumpTree(d.usrUpper), "");
    EXPECT_EQ(DumpTree(d.etcUpper), "");
    // The result must be that of a single run. A second swap would have brought the old lower back
    // or left further names here.
    EXPECT_EQ(Names(t / "sysroot"), "etc\netc.trash\nusr\nusr.trash\n");
  }
}

}  // namespace
}  // namespace orvane::mmtest
