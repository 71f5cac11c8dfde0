// The real start-up step on the real paths. Inside the test process's private
// mount namespace, /etc and /root get an overlay whose lower layer is the
// real directory and whose upper layer lies on a tmpfs of the test, so the
// settings files can be created there without touching the host.
#include "internal/global/global.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "tests/testutil/log_capture.h"
#include "tests/testutil/testutil.h"

namespace orvane::global {
namespace {

// An overlay over `dir` for the lifetime of the object.
class OverlayOver {
 public:
  // Mounts the overlay onto the directory it also uses as its lower layer: the real files stay
  // visible, while new ones go to the upper layer. Overlayfs needs the upper and the work
  // directory on one file system, so both are created under `scratch` before the mount.
  OverlayOver(const std::string& dir, const std::string& scratch) : dir_(dir) {
    std::filesystem::create_directories(scratch + "/upper");
    std::filesystem::create_directories(scratch + "/work");
    std::string options =
        "lowerdir=" + dir + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    // The result is kept, since ASSERT macros cannot be used in a constructor; the test stops
    // itself through ok(), and the destructor unmounts only what was mounted.
    mounted_ = mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << "overlay on " << dir << ": " << strerror(errno);
  }
  ~OverlayOver() {
    // A detached mount leaves the path at once even if something still holds files below it open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Standard error without the date-and-time prefix that every line must carry.
std::string StripPrefixes(const std::string& text) {
  // The group takes in the line feed, so the text put together below keeps its line ends; a last
  // line without one does not match and is reported.
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*\n))");
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // With no line feed left, the count is npos and substr() takes the rest; otherwise nl + 1 -
    // start counts the line feed too.
    std::string line = text.substr(start, nl == std::string::npos ? nl : nl + 1 - start);
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      out += m[1];
    } else {
      ADD_FAILURE() << "line without date and time: " << line;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

constexpr char kEtcFile[] = "/etc/orvane-ctl/orvane-ctl.conf";
constexpr char kRootFile[] = "/root/etc/orvane-ctl/orvane-ctl.conf";

struct Case {
  std::string name;
  std::optional<std::string> etc;   // content of /etc/orvane-ctl/orvane-ctl.conf
  std::optional<std::string> root;  // content of the copy under /root
  std::string stderr_text;          // without the prefixes
  // A plain function pointer takes lambdas without captures, so a check works on the values passed
  // to it.
  void (*check)(const Vars&);
};

TEST(GlobalLoad, RealPathsTable) {
  ORVANE_REQUIRE_ROOT();
  const std::vector<Case> cases = {
      {"no file at either path", std::nullopt, std::nullopt,
       "Failed to load config:failed to load config from /etc/orvane-ctl/orvane-ctl.conf: open "
       "/etc/orvane-ctl/orvane-ctl.conf: no such file or directory, try to load config from "
       "/root.\n"
       "Failed to load config:failed to load config from /root/etc/orvane-ctl/orvane-ctl.conf: "
       "open /root/etc/orvane-ctl/orvane-ctl.conf: no such file or directory, fallback to "
       "default config.\n",
       [](const Vars& v) {
         EXPECT_EQ(v.MaxBackupDeploys, 1);
         EXPECT_TRUE(v.AutoRollbackOnFailure);
         EXPECT_TRUE(v.OptSharedAcrossDeploys);
         EXPECT_EQ(v.AutoRefreshSizeThreshold, 200);
         EXPECT_FALSE(v.SkipSystemPackagesMigration);
         EXPECT_FALSE(v.KeepFailedBootEntry);
         EXPECT_FALSE(v.MergeModificationEnabled);
         EXPECT_FALSE(v.RefreshFullMergeEnabled);
         EXPECT_EQ(v.LogLevel, "");
         EXPECT_EQ(v.OstreePreferredDomains, "");
       }},
      {"values from /etc",
       "[global]\nmax-backup-deploys = 010\nauto-rollback-on-failure = off\n"
       "log-level =\nmerge-modification-enabled = yes\n",
       "[global]\nmax-backup-deploys = 50\n", "",
       [](const Vars& v) {
         // A leading zero makes the number octal, so 010 gives 8. The 50 in the copy under /root
         // plays no part because the first file loaded.
         EXPECT_EQ(v.MaxBackupDeploys, 8);
         EXPECT_FALSE(v.AutoRollbackOnFailure);
         EXPECT_EQ(v.LogLevel, "");
         EXPECT_TRUE(v.MergeModificationEnabled);
         // This key is missing from the file and takes its default, not a value from the other
         // file.
         EXPECT_TRUE(v.OptSharedAcrossDeploys);
       }},
      {"unusable values warn", "[global]\nmax-backup-deploys = abc\n", std::nullopt,
       "warning: invalid value \"abc\" for global config key \"max-backup-deploys\": parsing "
       "\"abc\": invalid syntax; using default value \"1\"\n",
       [](const Vars& v) { EXPECT_EQ(v.MaxBackupDeploys, 1); }},
      {"limits of max-backup-deploys", "[global]\nmax-backup-deploys = 250\n", std::nullopt, "",
       [](const Vars& v) { EXPECT_EQ(v.MaxBackupDeploys, 99); }},
      {"line without delimiter falls back to /root",
       "[global]\nmax-backup-deploys = 5\nthis line has no delimiter\n",
       "[global]\nmax-backup-deploys = 0\nauto-rollback-on-failure = maybe\n",
       "Failed to load config:failed to load config from /etc/orvane-ctl/orvane-ctl.conf: line "
       "3: key-value delimiter not found: \"this line has no delimiter\", try to load config "
       "from /root.\n"
       "warning: invalid value \"maybe\" for global config key \"auto-rollback-on-failure\": "
       "parsing \"maybe\": invalid syntax; using default value \"true\"\n",
       [](const Vars& v) {
         // The 5 from the first file is lost, as its broken line fails the read before a setting
         // is stored. The 0 of the copy parses without a warning and is then raised to 1.
         EXPECT_EQ(v.MaxBackupDeploys, 1);
         EXPECT_TRUE(v.AutoRollbackOnFailure);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first so that it is destroyed last: the overlays must be gone before the directory
    // holding their layers is removed.
    testutil::TempDir scratch;
    testutil::MountTmpfs(scratch / "layers");
    OverlayOver etc("/etc", scratch / "layers/etc");
    OverlayOver root("/root", scratch / "layers/root");
    ASSERT_TRUE(etc.ok() && root.ok());
    if (c.etc) {
      std::filesystem::create_directories("/etc/orvane-ctl");
      testutil::WriteFile(kEtcFile, *c.etc);
    }
    if (c.root) {
      std::filesystem::create_directories("/root/etc/orvane-ctl");
      testutil::WriteFile(kRootFile, *c.root);
    }
    // The capture has to start before Load(), which looks at standard error to choose the line
    // prefix.
    testutil::StderrCapture capture;
    Load();
    std::string text = capture.Finish();
    EXPECT_EQ(StripPrefixes(text), c.stderr_text);
    // Load() starts by resetting the process-wide values, so nothing from the case before can
    // satisfy this check.
    c.check(Current());
  }
}

}  // namespace
}  // namespace orvane::global
