// `orvane-init merge-modification` through the executable: the names before
// and after, the flags, every failure with its exact text, and the overlay
// mount directory cleaned on every way out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>

#include "tests/merge_modification/fixture.h"
#include "tests/testutil/layertree.h"

namespace orvane::mmtest {
namespace {

using testutil::DumpTree;
using testutil::TempDir;

const char* const kUsrL = "f bin/ls \"old-ls\"\nf bin/gone \"g\"\nd share\nf share/doc \"d\"\n";
const char* const kUsrU =
    "f bin/ls \"new-ls\"\nw bin/gone\nf bin/new \"n\"\no share\nf share/x \"x\"\n";
const char* const kEtcL = "f passwd \"root\"\nf hosts \"h\"\n";
const char* const kEtcU = "f passwd \"root+user\"\nw hosts\n";
const char* const kUsrMerged = "f bin/ls \"new-ls\"\nf bin/new \"n\"\no share\nf share/x \"x\"\n";
const char* const kEtcMerged = "f passwd \"root+user\"\n";

class MergeModificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HavePrivateRootNamespace()) return;
    run_ = std::make_unique<PrivateRun>();
  }
  void TearDown() override {
    // Cleaning: everything left under /run/orvane-ctl, and any mount there.
    if (run_ == nullptr) return;
    EXPECT_EQ(Names("/run/orvane-ctl"), "") << "mount directory left behind";
    EXPECT_FALSE(OverlayLeftMounted()) << testutil::ReadFile("/proc/self/mounts");
    run_.reset();
  }
  std::unique_ptr<PrivateRun> run_;
  TempDir t_;
};

std::string Canon(const char* text) { return testutil::CanonicalTree(text); }

TEST_F(MergeModificationTest, NamesAfterFullRun) {
  ORVANE_REQUIRE_ROOT();
  Deployment d(t_.path());
  d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
  Outcome r = RunMergeModification(t_.path(), "'" + d.LowerArg() + "' '" + d.usrUpper + "'",
                                   "QEL_DEBUG_LEVEL=debug");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  for (const char* line :
       {"merged overlay for usr in", "merged overlay for etc in", "Merge modification done in",
        "Exchange " /* lower */, "Rename ", "Remove overlay mount dir: /run/orvane-ctl/"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_NE(r.err.find("Exchange " + d.usrLower + ".bak with " + d.usrLower), std::string::npos);
  EXPECT_NE(r.err.find("Rename " + d.usrLower + ".bak to " + d.usrLower + ".trash"),
            std::string::npos);
  // The names of "after upper exchange".
  EXPECT_EQ(Names(t_ / "sysroot"), "etc\netc.trash\nusr\nusr.trash\n");
  std::string overlay = Names(t_ / "overlay");
  EXPECT_TRUE(std::regex_match(overlay, std::regex("etc-upper\ntmp-upper-etc-[0-9a-z]+\\.trash\n"
                                                   "tmp-upper-usr-[0-9a-z]+\\.trash\nusr-upper\n")))
      << overlay;
  EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
  EXPECT_EQ(DumpTree(d.etcLower), Canon(kEtcMerged));
  EXPECT_EQ(DumpTree(d.usrLower + ".trash"), Canon(kUsrL));
  EXPECT_EQ(DumpTree(d.etcLower + ".trash"), Canon(kEtcL));
  for (const auto& [upper, old] : {std::pair{d.usrUpper, kUsrU}, {d.etcUpper, kEtcU}}) {
    EXPECT_EQ(DumpTree(upper), "");
    struct stat st;
    ASSERT_EQ(::stat(upper.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::smatch m;
    std::string name = upper == d.usrUpper ? "usr" : "etc";
    ASSERT_TRUE(
        std::regex_search(overlay, m, std::regex("tmp-upper-" + name + "-[0-9a-z]+\\.trash")));
    EXPECT_EQ(DumpTree(t_ / ("overlay/" + m.str())), Canon(old));
  }
}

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
    Outcome r = RunMergeModification(
        t.path(), std::string(row.flag) + " '" + d.LowerArg() + "' '" + d.usrUpper + "'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (row.only) {
      EXPECT_EQ(Names(t / "sysroot"), "etc\netc.bak\nusr\nusr.bak\n");
      EXPECT_EQ(Names(t / "overlay"), "etc-upper\nusr-upper\n");
      EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrL));
      EXPECT_EQ(DumpTree(d.usrLower + ".bak"), Canon(kUsrMerged));
      EXPECT_EQ(DumpTree(d.etcLower + ".bak"), Canon(kEtcMerged));
      EXPECT_EQ(DumpTree(d.usrUpper), Canon(kUsrU));
      EXPECT_EQ(DumpTree(d.etcUpper), Canon(kEtcU));
    } else {
      EXPECT_EQ(Names(t / "sysroot"), "etc\netc.trash\nusr\nusr.trash\n");
      EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
    }
  }
}

// The etc directories are found beside the usr ones, by the last element.
TEST_F(MergeModificationTest, EtcNaming) {
  ORVANE_REQUIRE_ROOT();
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
    testutil::BuildTree(t / row.usrU, "f u \"1\"");
    testutil::BuildTree(t / row.etcU, "f e \"1\"");
    std::string usrBak = std::string(row.usrL);
    if (usrBak.back() == '/') usrBak.pop_back();
    ASSERT_EQ(testutil::RunShell("cd '" + t.path() +
                                 "' && mkdir -p d/usr d/etc s/usr s/etc && cp -a " + usrBak + " " +
                                 usrBak + ".bak && cp -a " + row.etcL + " " + row.etcL + ".bak"),
              0);
    // Relative paths, as a boot script may pass them.
    Outcome r =
        RunMergeModification(t.path(), std::string("-o ") + row.usrL + ":d/x:s/x " + row.usrU);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(DumpTree(t / (usrBak + ".bak")), Canon("f u \"1\""));
    EXPECT_EQ(DumpTree(t / (std::string(row.etcL) + ".bak")), Canon("f e \"1\""));
  }
}

struct FailRow {
  const char* name;
  std::function<void(Deployment&)> prepare;  // may be empty
  std::function<std::string(const Deployment&)> args;
  int status;
  // Standard output with "R" standing for the deployment's root.
  std::string out;
  std::vector<std::string> err;                  // lines expected in standard error ("R" as above)
  std::function<void(const Deployment&)> check;  // after the run; may be empty
};

std::string Fill(std::string s, const std::string& root) {
  for (size_t p = 0; (p = s.find("R/", p)) != std::string::npos; p += root.size()) {
    s.replace(p, 1, root);
  }
  return s;
}

std::string Std(const Deployment& d) { return "'" + d.LowerArg() + "' '" + d.usrUpper + "'"; }

void Unchanged(const Deployment& d) {
  EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrL));
  EXPECT_EQ(DumpTree(d.usrUpper), Canon(kUsrU));
  EXPECT_EQ(DumpTree(d.etcLower), Canon(kEtcL));
  EXPECT_EQ(DumpTree(d.etcUpper), Canon(kEtcU));
  EXPECT_EQ(Names(d.root + "/overlay"), "etc-upper\nusr-upper\n");
}

const std::string kID(64, 'c');

void MakeOpt(Deployment& d, const std::string& config, bool bak) {
  std::string ostree = d.root + "/persistent/ostree/data/" + kID;
  std::string data = d.root + "/persistent/overlay/data";
  ASSERT_EQ(testutil::RunShell("mkdir -p '" + ostree + "' '" + data + "/layer-base/opt' '" + data +
                               "/" + kID + "/opt-upper'"),
            0);
  testutil::WriteFile(ostree + "/config", config);
  testutil::BuildTree(data + "/layer-base/opt", "f app/bin \"1\"\nf app/conf \"c\"\n");
  testutil::BuildTree(data + "/" + kID + "/opt-upper", "f app/bin \"2\"\nw app/conf\n");
  if (bak) {
    ASSERT_EQ(
        testutil::RunShell("cp -a '" + data + "/layer-base/opt' '" + data + "/layer-base/opt.bak'"),
        0);
  }
}

std::string WithDeployDir(const Deployment& d) {
  return "--deploy-dir '" + d.root + "/persistent/ostree/data/" + kID + "' " + Std(d);
}

TEST_F(MergeModificationTest, Outcomes) {
  ORVANE_REQUIRE_ROOT();
  const std::string kFailed = "Execute failed: failed to merge modification: ";
  FailRow rows[] = {
      {"two pieces",
       {},
       [](const Deployment&) { return std::string("a:b up"); },
       1,
       kFailed + "invalid lowerDir format: expected 3 colon-separated paths, got 2: [a b]\n",
       {"Merge modification done in"},
       [](const Deployment&) {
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
       [](const Deployment& d) { return "-m hardlink " + Std(d); },
       1,
       "Execute failed: failed to parse merge mode: invalid merge mode: hardlink, available modes: "
       "link, copy, move\n",
       {},
       Unchanged},
      {"mode in capitals",
       {},
       [](const Deployment& d) { return "--mode COPY " + Std(d); },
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
       {"merged overlay for usr in"},
       [](const Deployment& d) {
         EXPECT_EQ(DumpTree(d.usrLower), Canon(kUsrMerged));
         EXPECT_EQ(DumpTree(d.etcLower), Canon(kEtcL));
         EXPECT_EQ(DumpTree(d.etcUpper), Canon(kEtcU));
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
         ASSERT_EQ(testutil::RunShell("chattr +i '" + d.usrLower + ".bak/bin/gone'"), 0);
       },
       Std,
       1,
       kFailed + "failed to merge usr: failed to merge overlay for usr: 1 entries failed\n",
       {"Failed to merge file"},
       [](const Deployment& d) {
         testutil::RunShell("chattr -i '" + d.usrLower + ".bak/bin/gone'");
         Unchanged(d);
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
         EXPECT_EQ(DumpTree(d.root + "/persistent/overlay/data/" + kID + "/opt-upper"),
                   Canon("f app/bin \"2\"\nw app/conf\n"));
       }},
      {"empty deploy dir",
       [](Deployment& d) { MakeOpt(d, "lower = base\n", true); },
       [](const Deployment& d) { return "--deploy-dir '' " + Std(d); },
       0,
       "",
       {},
       [](const Deployment& d) {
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
    if (HasFatalFailure()) return;
    Outcome r = RunMergeModification(t.path(), row.args(d));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, Fill(row.out, t.path()));
    for (const auto& line : row.err) {
      EXPECT_NE(r.err.find(Fill(line, t.path())), std::string::npos) << Fill(line, t.path()) << "\n"
                                                                     << r.err;
    }
    if (row.check) row.check(d);
    EXPECT_EQ(Names("/run/orvane-ctl"), "") << "mount directory left behind";
    EXPECT_FALSE(OverlayLeftMounted());
  }
}

}  // namespace
}  // namespace orvane::mmtest
