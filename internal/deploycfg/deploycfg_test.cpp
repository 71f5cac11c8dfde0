/*
 * Checks the configuration reader and the opt reference resolution, mostly with tables of rows
 * that run through one loop per test. The Load tests write real files into a temporary directory,
 * the resolver and safety tests work on texts alone, and DeploycfgResolve.FromConfigFiles joins
 * both halves. Error texts are compared in full where this package words the whole message, and by
 * prefix where the INI reader supplies the rest.
 */
#include "internal/deploycfg/deploycfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "tests/testutil/log_capture.h"
#include "tests/testutil/testutil.h"

namespace orvane::deploycfg {
namespace {

using testutil::TempDir;

// Both constants have the shape the deploy ID check accepts: 64 hexadecimal digits, with an
// optional numeric index after a dot. They differ in their digits, so a result that took the wrong
// deployment's directory would show.
const std::string kID(64, 'a');
const std::string kID2 = std::string(64, 'b') + ".1";

// Each row compares the whole Config, so a key that leaked into another field would fail too. The
// time rows show that the prefix sets the base: 0x10 is 16, 010 is 8 and 0b101 is 5. Key names and
// section placement count as well: "Upper", or "upper" below [s], leaves the default in place.
TEST(DeploycfgLoad, Table) {
  struct Row {
    const char* name;
    const char* content;  // nullptr: no file at all
    Config want;
  } rows[] = {
      {"missing file", nullptr, {"default", "none", "", "", "", 0, "", false}},
      {"empty file", "", {"default", "none", "", "", "", 0, "", false}},
      {"every key",
       "upper = up\nlower = low\nopt_upper = ou\nopt_lower = ol\nreplace = r\ntime = 42\n"
       "system_version = 1.2\nopt_shared_across_deploys = yes\n",
       {"up", "low", "ou", "ol", "r", 42, "1.2", true}},
      {"empty values take defaults",
       "upper =\nlower=\n",
       {"default", "none", "", "", "", 0, "", false}},
      {"keys in a section are not seen",
       "[s]\nupper = x\nlower = y\n",
       {"default", "none", "", "", "", 0, "", false}},
      {"key names match with case",
       "Upper = x\nLOWER = y\n",
       {"default", "none", "", "", "", 0, "", false}},
      {"hex time", "time = 0x10\n", {"default", "none", "", "", "", 16, "", false}},
      {"octal time", "time = 010\n", {"default", "none", "", "", "", 8, "", false}},
      {"binary time", "time = 0b101\n", {"default", "none", "", "", "", 5, "", false}},
      {"negative time", "time = -7\n", {"default", "none", "", "", "", -7, "", false}},
      {"bool words true",
       "opt_shared_across_deploys = T\n",
       {"default", "none", "", "", "", 0, "", true}},
      {"bool word On",
       "opt_shared_across_deploys = On\n",
       {"default", "none", "", "", "", 0, "", true}},
      {"bool other words false",
       "opt_shared_across_deploys = maybe\n",
       {"default", "none", "", "", "", 0, "", false}},
      {"quoted value", "upper = \"base\"\n", {"base", "none", "", "", "", 0, "", false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new directory for each row keeps the file of one row out of the next; the row without
    // content relies on there being no file.
    TempDir t;
    std::string path = t / "config";
    if (r.content != nullptr) testutil::WriteFile(path, r.content);
    auto c = Load(path);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Upper, r.want.Upper);
    EXPECT_EQ(c->Lower, r.want.Lower);
    EXPECT_EQ(c->OptUpper, r.want.OptUpper);
    EXPECT_EQ(c->OptLower, r.want.OptLower);
    EXPECT_EQ(c->Replace, r.want.Replace);
    EXPECT_EQ(c->Time, r.want.Time);
    EXPECT_EQ(c->SystemVersion, r.want.SystemVersion);
    EXPECT_EQ(c->OptSharedAcrossDeploys, r.want.OptSharedAcrossDeploys);
  }
}

// A bad time must not cost the rest of the file: the load succeeds, "upper" is still read, and
// exactly one warning is logged. The rows cover the three values the parse can leave behind: 0 for
// text that is no number, and the upper or lower 64-bit limit for numbers that do not fit.
TEST(DeploycfgLoad, BadTimeWarnsAndLoads) {
  struct Row {
    const char* name;
    const char* value;
    int64_t want;
  } rows[] = {
      {"not a number", "abc", 0},
      {"too large", "99999999999999999999", INT64_MAX},
      {"too small", "-99999999999999999999", INT64_MIN},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    std::string path = t / "config";
    testutil::WriteFile(path, std::string("upper = u\ntime = ") + r.value + "\n");
    testutil::StderrCapture capture(/*verbose=*/true);
    auto c = Load(path);
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Time, r.want);
    EXPECT_EQ(c->Upper, "u");
    // ASSERT rather than EXPECT, because lines[0] below must not be reached with an empty list.
    ASSERT_EQ(lines.size(), 1u) << capture.Finish();
    // The expected value also selects the reason: 0 goes with "invalid syntax", either limit with
    // "value out of range". This works only while no out-of-range row expects 0.
    const std::string want = "failed to get time from config file " + path + ": parsing \"" +
                             r.value +
                             "\": " + (r.want == 0 ? "invalid syntax" : "value out of range");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // Together with the check of the ending, this leaves the text between the level and the
    // message open.
    EXPECT_EQ(lines[0].rfind("<warning> ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": " + want)) << lines[0];
  }
}

// Two ways to fail that differ from a missing file, which Load accepts: a path that exists but is
// a directory, and a file with malformed lines.
TEST(DeploycfgLoad, Failures) {
  TempDir t;
  ::mkdir((t / "dir").c_str(), 0755);
  // The first line is valid, so the test also shows that Load does not return what it had read
  // before the error.
  testutil::WriteFile(t / "bad", "upper = x\n\"\"\"never closed\n= x\nlower = \"\"\"open\n");
  for (const std::string& path : {t / "dir", t / "bad"}) {
    SCOPED_TRACE(path);
    auto c = Load(path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text().rfind("failed to load config file " + path + ": ", 0), 0u)
        << c.error().Text();
  }
}

// Covers the branches of resolveOptRef and the order of its checks. "none" as a lower reference
// passes with the deploy ID "bad/id", while a layer reference with a bad deploy ID fails on that
// ID. Keywords match with case, so "Default" is an ordinary layer and gives layer-Default/opt. In
// the backslash row the message shows two backslashes for one in the ID, because %q escapes it.
TEST(DeploycfgResolve, RefTable) {
  const std::string root = "/persistent/overlay/data";
  struct Row {
    const char* name;
    std::string deploy;
    std::string ref;
    bool upper;
    std::string err;  // empty: success with the fields below
    OptRefResolution want;
  } rows[] = {
      {"upper empty is default",
       kID,
       "",
       true,
       "",
       {"default", "default", kID, root + "/" + kID + "/opt-upper"}},
      {"lower empty is none", kID, "", false, "", {"none", "none", kID, ""}},
      {"lower none skips the deploy ID test",
       "bad/id",
       "none",
       false,
       "",
       {"none", "none", "bad/id", ""}},
      {"upper none", kID, "none", true, "opt upper cannot be none", {}},
      {"default",
       kID,
       "default",
       false,
       "",
       {"default", "default", kID, root + "/" + kID + "/opt-upper"}},
      {"default with an index",
       kID2,
       "default",
       true,
       "",
       {"default", "default", kID2, root + "/" + kID2 + "/opt-upper"}},
      {"default of another deployment",
       kID,
       "default:" + kID2,
       false,
       "",
       {"default:" + kID2, "default", kID2, root + "/" + kID2 + "/opt-upper"}},
      {"default: alone", kID, "default:", false, "default opt ref missing deploy ID", {}},
      {"default: escaping",
       kID,
       "default:../x",
       false,
       "invalid default opt deploy ID \"../x\"",
       {}},
      {"default: not an ID", kID, "default:abc", true, "invalid default opt deploy ID \"abc\"", {}},
      {"layer", kID, "base", false, "", {"base", "base", kID, root + "/layer-base/opt"}},
      {"Default is a layer",
       kID,
       "Default",
       true,
       "",
       {"Default", "Default", kID, root + "/layer-Default/opt"}},
      {"layer with colon", kID, "a:b", false, "invalid opt layer ID \"a:b\"", {}},
      {"layer dotdot", kID, "..", false, "invalid opt layer ID \"..\"", {}},
      {"layer dot", kID, ".", false, "invalid opt layer ID \".\"", {}},
      {"layer slash", kID, "a/b", true, "invalid opt layer ID \"a/b\"", {}},
      {"layer backslash", kID, "a\\b", true, "invalid opt layer ID \"a\\\\b\"", {}},
      {"short deploy ID", "abc", "default", true, "invalid deploy ID \"abc\"", {}},
      {"deploy ID with a slash",
       kID + "/x",
       "base",
       false,
       "invalid deploy ID \"" + kID + "/x\"",
       {}},
      {"deploy ID with a bad index",
       kID + ".x",
       "base",
       false,
       "invalid deploy ID \"" + kID + ".x\"",
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = resolveOptRef(r.deploy, r.ref, r.upper, root);
    if (!r.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), r.err);
      // A failed result has no fields to compare, so the `want` of such a row stays empty.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->RawRef, r.want.RawRef);
    EXPECT_EQ(got->Ref, r.want.Ref);
    EXPECT_EQ(got->DeployID, r.want.DeployID);
    EXPECT_EQ(got->Dir, r.want.Dir);
  }
}

// Runs file text through Load and ResolveOptRefs, so the fallback between keys is tested with the
// resolution. For "upper = u1" and "opt_upper = u2", OptUpperRef gives "u2" and the directory is
// /r/layer-u2/opt; with opt_upper empty it is /r/layer-u1/opt. The failing rows load without error
// and fail only in the resolution, which adds the "failed to resolve opt ..." prefix.
TEST(DeploycfgResolve, FromConfigFiles) {
  struct Row {
    const char* name;
    std::string content;
    std::string root;  // ResolveOptions root; "" for the default
    std::string err;
    // lower_deploy is kID even when the lower is "none", since the resolver copies the ID it was
    // given; only "default:<deploy ID>" changes it.
    std::string upper_dir, lower_ref, lower_dir, lower_deploy;
  } rows[] = {
      {"defaults", "", "", "", "/persistent/overlay/data/" + kID + "/opt-upper", "none", "", kID},
      {"opt_lower of another deployment", "opt_lower = default:" + kID2 + "\n", "/r", "",
       "/r/" + kID + "/opt-upper", "default", "/r/" + kID2 + "/opt-upper", kID2},
      {"lower layer", "lower = base\n", "/r", "", "/r/" + kID + "/opt-upper", "base",
       "/r/layer-base/opt", kID},
      {"opt_upper wins over upper", "upper = u1\nopt_upper = u2\n", "/r", "", "/r/layer-u2/opt",
       "none", "", kID},
      {"upper used when opt_upper empty", "upper = u1\nopt_upper =\n", "/r", "", "/r/layer-u1/opt",
       "none", "", kID},
      {"both default", "lower = default\n", "/r", "", "/r/" + kID + "/opt-upper", "default",
       "/r/" + kID + "/opt-upper", kID},
      {"upper none", "upper = none\n", "/r",
       "failed to resolve opt upper: opt upper cannot be none", "", "", "", ""},
      {"lower bad layer", "lower = a:b\n", "/r",
       "failed to resolve opt lower: invalid opt layer ID \"a:b\"", "", "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    testutil::WriteFile(t / "config", r.content);
    auto c = Load(t / "config");
    ASSERT_TRUE(c) << c.error().Text();
    auto got = ResolveOptRefs(kID, ResolveOptions{r.root}, *c);
    if (!r.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), r.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Upper.Dir, r.upper_dir);
    EXPECT_EQ(got->Lower.Ref, r.lower_ref);
    EXPECT_EQ(got->Lower.Dir, r.lower_dir);
    EXPECT_EQ(got->Lower.DeployID, r.lower_deploy);
  }
}

// Puts the same text to both predicates to show where they part. "base", 63 digits and 64 letters
// "g" are usable layer IDs but not deploy IDs. The tests accept upper-case digits and an index
// such as ".12", and both predicates refuse the separators "/" and "\".
TEST(DeploycfgSafety, Predicates) {
  struct Row {
    const char* name;
    std::string text;
    bool deploy, layer;
  } rows[] = {
      {"empty", "", false, false},
      {"commit", kID, true, true},
      {"commit with index", kID + ".12", true, true},
      {"upper-case commit", std::string(64, 'F'), true, true},
      {"slash", kID + "/", false, false},
      {"backslash", "a\\b", false, false},
      {"dot", ".", false, false},
      {"dotdot", "..", false, false},
      {"word", "base", false, true},
      {"colon", "a:b", false, false},
      {"63 digits", std::string(63, 'a'), false, true},
      {"non-hex", std::string(64, 'g'), false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(isSafeDeployID(r.text), r.deploy);
    EXPECT_EQ(isSafeLayerID(r.text), r.layer);
  }
}

// Each failing row escapes in its own way: /r/../x cleans to /x, /rx only shares the leading
// characters of /r, and /r seen from /r/s is exactly "..", which has no slash after it and needs
// its own comparison. Root and directory are made absolute from the same working directory, so "r"
// and "r/x" agree wherever the test runs, and any absolute path lies below "/".
TEST(DeploycfgSafety, DirWithinRoot) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Row {
    const char* name;
    std::string root, dir, err;
  } rows[] = {
      {"inside", "/r", "/r/a/b", ""},
      {"root itself", "/r", "/r", ""},
      {"root with trailing slash", "/r/", "/r/x", ""},
      {"climbs out", "/r", "/r/../x", "opt ref dir /r/../x escapes overlay data dir /r"},
      {"sibling", "/r", "/rx", "opt ref dir /rx escapes overlay data dir /r"},
      {"parent", "/r/s", "/r", "opt ref dir /r escapes overlay data dir /r/s"},
      {"relative inside", "r", "r/x", ""},
      {"relative against absolute", "/", std::string("x"), ""},
      {"relative escaping", "r", "x", "opt ref dir x escapes overlay data dir r"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = ensureDirWithinRoot(r.root, r.dir);
    if (r.err.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), r.err);
    }
  }
}

}  // namespace
}  // namespace orvane::deploycfg
