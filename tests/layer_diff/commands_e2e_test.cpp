// `orvane-init diff` and `orvane-init vacuum` through the executable: the
// usual one-line failures, the JSON document and its keys, the three-layer
// form of a deployment (--deploy) checked against the kernel's views, and the
// vacuum's dry run and refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/layerdiff/layerdiff.h"
#include "tests/layer_diff/kernel_check.h"
#include "tests/merge_oracle/generator.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::layerdiff {
namespace {

using testutil::BuildTree;
using testutil::TempDir;

// The expectations below compare status and out; err is only printed to explain a failure, and is
// kept unfiltered.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class CommandsTest : public ::testing::Test {
 protected:
  // The executable chooses its tool by the name it is called with, so the tests run it through a
  // link named orvane-init.
  void SetUp() override {
    const char* env = std::getenv("ORVANE_BINARY");
    std::string binary = env != nullptr && *env != '\0' ? env : ORVANE_BINARY_PATH;
    tool_ = t_ / "orvane-init";
    ASSERT_EQ(::symlink(binary.c_str(), tool_.c_str()), 0);
  }

  // Runs the tool in the work directory with `args` (already quoted).
  Outcome Tool(const std::string& args) {
    Outcome r;
    // The tool starts inside the work directory, so relative arguments appear unchanged in its
    // messages, as in "failed to read nothing".
    r.status = testutil::RunShell("cd '" + w_ + "' && '" + tool_ + "' " + args, &r.out, &r.err);
    return r;
  }

  // The mount covers w_, so the layers built afterwards lie on a tmpfs of their own and not on the
  // file system of the temporary directory.
  void Work() { testutil::MountTmpfs(w_, "mode=0755"); }

  TempDir t_;
  std::string tool_;
  // Built from t_, which must therefore stay declared before it.
  std::string w_ = t_ / "w";
};

TEST_F(CommandsTest, BadArguments) {
  ORVANE_REQUIRE_ROOT();
  ::mkdir(w_.c_str(), 0755);
  // The rows run from the argument count through the form of the flags to the file system. "diff
  // --deploy a b" names paths that do not exist and still fails on the format, because one path is
  // found where three are needed.
  struct Row {
    const char* args;
    const char* out;
  } rows[] = {
      {"diff", "Execute failed: accepts 2 arg(s), received 0\n"},
      {"diff lower", "Execute failed: accepts 2 arg(s), received 1\n"},
      {"vacuum a b c", "Execute failed: accepts 2 arg(s), received 3\n"},
      {"diff --deploy a b",
       "Execute failed: failed to diff layers: invalid lowerDir format: expected 3 "
       "colon-separated paths, got 1: [a]\n"},
      {"vacuum --deploy a:b b",
       "Execute failed: failed to vacuum: invalid lowerDir format: expected 3 colon-separated "
       "paths, got 2: [a b]\n"},
      {"diff --deploy-dir d a b",
       "Execute failed: failed to diff layers: --deploy-dir needs --deploy\n"},
      {"diff lower nothing",
       "Execute failed: failed to diff layers: failed to read nothing: open nothing: no such "
       "file or directory\n"},
      {"vacuum lower nothing",
       "Execute failed: failed to vacuum: failed to check whether nothing is in use: stat "
       "nothing: no such file or directory\n"},
  };
  ::mkdir((w_ + "/lower").c_str(), 0755);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    Outcome run = Tool(r.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, r.out);
  }
  // Only the shape of this failure is fixed, one line with the usual beginning, not the wording
  // for a rejected flag value.
  Outcome flag = Tool("diff --mode copy lower lower");
  EXPECT_EQ(flag.status, 1);
  EXPECT_TRUE(flag.out.starts_with("Execute failed: ")) << flag.out;
  EXPECT_EQ(flag.out.find('\n'), flag.out.size() - 1) << flag.out;
}

// Root of a user namespace of its own cannot read trusted.* attributes: the
// result would be wrong without a word, so the commands refuse.
TEST_F(CommandsTest, RefusedWithoutTheCapability) {
  ORVANE_REQUIRE_ROOT();
  Work();
  BuildTree(w_ + "/lower", "f a 1");
  BuildTree(w_ + "/upper", "o d");
  // Some hosts forbid new user namespaces; this probe tells that apart from a refusal by the tool.
  if (testutil::RunShell("unshare -U -r true") != 0) GTEST_SKIP() << "no user namespaces";
  for (const char* cmd : {"diff", "vacuum"}) {
    SCOPED_TRACE(cmd);
    Outcome run;
    // Tool() cannot be used because unshare has to stand in front of the program. With -r the
    // caller is mapped to uid 0 of the new namespace, so a check of the uid alone would let it
    // through.
    run.status = testutil::RunShell(
        "cd '" + w_ + "' && unshare -U -r '" + tool_ + "' " + cmd + " lower upper", &run.out,
        &run.err);
    EXPECT_EQ(run.status, 1);
    // The command appears twice, as in "failed to diff layers: diff needs root". Wrapping one side
    // in std::string makes the comparison one of text, not of pointers.
    EXPECT_EQ(run.out, std::string("Execute failed: failed to ") +
                           (cmd == std::string("diff") ? "diff layers" : "vacuum") + ": " + cmd +
                           " needs root of the initial user namespace: the overlay's trusted.* "
                           "attributes cannot be read otherwise\n");
  }
}

TEST_F(CommandsTest, JsonHasTheDocumentedKeys) {
  ORVANE_REQUIRE_ROOT();
  Work();
  // Together the two trees give one entry of each expected kind: a has other content, d is hidden
  // by a whiteout, n is new, and m has the same content.
  BuildTree(w_ + "/lower", "f a 1\nd d\nf d/x 1\nf m 1");
  BuildTree(w_ + "/upper", "f a 2\nw d\nf n 12345\nf m 1");
  // Sets m to a fixed old time, so that it differs from the lower m only in metadata.
  ASSERT_EQ(testutil::RunShell("touch -h -d @1 '" + w_ + "/upper/m'"), 0);
  Outcome run = Tool("diff --json lower upper");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(run.out.back(), '\n');
  // The first newline is the last character, so a reader can take the document as one line.
  ASSERT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  // With exceptions turned off a syntax error gives a discarded value, which the next assertion
  // reports together with the text.
  nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  ASSERT_TRUE(doc["entries"].is_array());
  for (const auto& e : doc["entries"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    // nlohmann::json keeps object keys sorted, so this checks which keys exist, not the order in
    // which the tool wrote them. An added key fails as surely as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "feature", "kind", "lowerType", "path",
                                              "sameAsBelow", "shadows", "type"}));
  }
  std::vector<std::string> summary;
  for (const auto& [k, v] : doc["summary"].items()) summary.push_back(k);
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "added", "bytes", "deleted", "entries", "metadata", "modified", "replaced",
                         "sameAsBelow", "sameAsBelowBytes", "type", "unchanged", "unsupported"}));
  EXPECT_EQ(doc["layers"], 2);
  // The entries are a, d, m and n. The file d/x vanishes with its directory and gets no entry of
  // its own.
  ASSERT_EQ(doc["entries"].size(), 4u) << run.out;
  const auto& e = doc["entries"];
  EXPECT_EQ(e[0]["path"], "a");
  EXPECT_EQ(e[0]["kind"], "modified");
  EXPECT_EQ(e[0]["shadows"], "lower");
  EXPECT_EQ(e[1]["path"], "d");
  EXPECT_EQ(e[1]["kind"], "deleted");
  EXPECT_EQ(e[1]["type"], "dir");
  EXPECT_EQ(e[2]["path"], "m");
  EXPECT_EQ(e[2]["kind"], "metadata");  // another time
  EXPECT_EQ(e[3]["path"], "n");
  EXPECT_EQ(e[3]["kind"], "added");
  // Nothing lies below an added path, so both fields are null and not an empty text.
  EXPECT_TRUE(e[3]["lowerType"].is_null());
  EXPECT_TRUE(e[3]["shadows"].is_null());
  EXPECT_EQ(e[3]["bytes"], 5);
  EXPECT_EQ(doc["summary"]["entries"], 4);
  // a and m count 1 byte each and n counts 5, which makes 7; the deleted directory adds nothing.
  EXPECT_EQ(doc["summary"]["bytes"], 7);
}

// The change of one JSON entry, for the kernel check.
Change FromJson(const nlohmann::json& e) {
  static const std::pair<const char*, Kind> kinds[] = {
      {"added", Kind::kAdded},         {"modified", Kind::kModified},
      {"metadata", Kind::kMetadata},   {"type", Kind::kType},
      {"deleted", Kind::kDeleted},     {"replaced", Kind::kReplaced},
      {"unchanged", Kind::kUnchanged}, {"unsupported", Kind::kUnsupported}};
  static const EntryType types[] = {EntryType::kNone,    EntryType::kFile,     EntryType::kDir,
                                    EntryType::kSymlink, EntryType::kFifo,     EntryType::kSocket,
                                    EntryType::kCharDev, EntryType::kBlockDev, EntryType::kWhiteout,
                                    EntryType::kOther};
  // Finds the type by comparing with TypeName, so the test follows the library's own spelling.
  // Null stands for no entry.
  auto type = [&](const nlohmann::json& v) {
    if (v.is_null()) return EntryType::kNone;
    for (EntryType t : types) {
      if (TypeName(t) == v.get<std::string>()) return t;
    }
    ADD_FAILURE() << "unknown type " << v;
    // The failure is already recorded; returning a value lets the rest of the entry be converted.
    return EntryType::kOther;
  };
  Change c;
  c.path = e["path"].get<std::string>();
  bool known = false;
  for (const auto& [name, kind] : kinds) {
    // A name outside the table leaves known false, which fails below instead of passing on the
    // default kind.
    if (e["kind"] == name) c.kind = kind, known = true;
  }
  EXPECT_TRUE(known) << e;
  c.type = type(e["type"]);
  c.lower_type = type(e["lowerType"]);
  // Null becomes an empty string, which the deployment test takes as "nothing below" and skips.
  c.shadows = e["shadows"].is_null() ? "" : e["shadows"].get<std::string>();
  c.same_as_below = e["sameAsBelow"].get<bool>();
  return c;
}

// A deployment: usr over the system deploy layer, etc over the data deploy
// layer over the system one, both from random trees that the kernel then
// changes; `diff --deploy --json` is checked against the kernel's views of
// each sub-tree (upper over lower tree over base layers, and without the
// upper), and "shadows" against where the entry below lies.
TEST_F(CommandsTest, DeployAgainstTheKernel) {
  ORVANE_REQUIRE_ROOT();
  Work();
  const std::string id = "0123";
  // Counted over all seeds, to show at the end that both answers really came up.
  size_t shadows_base = 0, shadows_lower = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testutil::RunShell("rm -rf '" + w_ + "'/* && cd '" + w_ + "' && mkdir -p system/" + id +
                       " data/" + id + " deploy overlay");
    // The offset of 1000 keeps the etc trees (seeds 1001 to 1012) apart from the usr trees (1 to
    // 12).
    const auto usr = oracle::GenerateLayers(seed, true);
    const auto etc = oracle::GenerateLayers(seed + 1000, true);
    const std::string sys = w_ + "/system/" + id, data = w_ + "/data/" + id;
    BuildTree(sys + "/usr", usr.a);
    BuildTree(w_ + "/deploy/usr", usr.b);
    // usr uses its third tree as the upper layer, while etc uses all three as lower layers; the
    // upper of etc is left for the kernel to fill.
    BuildTree(w_ + "/overlay/usr-upper", usr.c);
    BuildTree(sys + "/etc", etc.a);
    BuildTree(data + "/etc", etc.b);
    BuildTree(w_ + "/deploy/etc", etc.c);
    ::mkdir((w_ + "/overlay/etc-upper").c_str(), 0755);
    // A copy that changes nothing, made by the kernel, in etc's upper.
    const std::string etc_lowers = w_ + "/deploy/etc:" + data + "/etc:" + sys + "/etc";
    ::mkdir((w_ + "/work").c_str(), 0755);
    ::mkdir((w_ + "/mnt").c_str(), 0755);
    ::mkdir((w_ + "/empty").c_str(), 0755);
    // Lower directories are listed from the top down: deployment, data, system. With metacopy=off
    // a changed owner makes the kernel copy the whole file up, not just its metadata.
    const std::string rw = "lowerdir=" + etc_lowers + ",upperdir=" + w_ +
                           "/overlay/etc-upper,workdir=" + w_ + "/work,metacopy=off,index=off";
    ASSERT_EQ(::mount("overlay", (w_ + "/mnt").c_str(), "overlay", 0, rw.c_str()), 0);
    // Giving each entry the owner it already has forces a copy into the upper layer without
    // changing anything. Removing a and b then leaves whiteouts where a lower layer has those
    // names. Error output is dropped because a pattern may match nothing.
    testutil::RunShell("cd '" + w_ +
                       "/mnt' && for f in * */*; do chown -h --reference=\"$f\" \"$f\"; "
                       "done 2>/dev/null; rm -rf ./a ./b");
    // The overlay is taken down before the diff, so the upper directory is no longer changing and
    // the mount point is free for the views below.
    ASSERT_EQ(::umount2((w_ + "/mnt").c_str(), 0), 0);

    // Neither "x" directory is created by the test, and the command must succeed without them.
    // Only the usr pair is named, yet entries under etc/ are checked as well.
    Outcome run = Tool("diff --deploy --json deploy/usr:data/" + id + "/x:system/" + id +
                       "/x overlay/usr-upper");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out;
    EXPECT_EQ(doc["layers"], 3);
    for (const std::string sub : {"usr", "etc"}) {
      SCOPED_TRACE(sub);
      Report r;
      for (const auto& e : doc["entries"]) {
        Change c = FromJson(e);
        if (!c.path.starts_with(sub + "/")) continue;
        // Each sub-tree is mounted by itself, so its prefix has to go: "etc/a/b" becomes "a/b".
        c.path = c.path.substr(sub.size() + 1);
        const std::string in_lower = w_ + "/deploy/" + sub + "/" + c.path;
        struct stat st;
        // A character device with number 0 is a whiteout. It hides what lies below it and does not
        // count as an entry of the deployment, so the expected answer is then "base".
        const bool lower_has =
            ::lstat(in_lower.c_str(), &st) == 0 && !(S_ISCHR(st.st_mode) && st.st_rdev == 0);
        if (!c.shadows.empty()) {
          EXPECT_EQ(c.shadows, lower_has ? "lower" : "base") << c.path;
          ++(c.shadows == "base" ? shadows_base : shadows_lower);
        }
        r.changes.push_back(std::move(c));
      }
      // Topmost first: usr has the deployment over the system tree, etc has the data tree between
      // the two.
      std::vector<std::string> lowers = {w_ + "/deploy/" + sub};
      if (sub == "etc") lowers.push_back(data + "/etc");
      lowers.push_back(sys + "/" + sub);
      std::vector<std::string> all = lowers;
      all.insert(all.begin(), w_ + "/overlay/" + sub + "-upper");
      // The first view includes the upper layer and the second leaves it out; the difference
      // between them is what the report has to describe.
      const View view = RecordView(w_ + "/mnt", w_ + "/empty", all);
      const View below = RecordView(w_ + "/mnt", w_ + "/empty", lowers);
      EXPECT_EQ(CheckReport(r, view, below), "") << run.out;
    }
    // Stops at the first failing seed, so the output names one seed and is not buried under later
    // ones.
    if (HasFailure()) break;
  }
  // If no random tree had produced one of the two answers, the comparison in the loop would have
  // proved nothing about it.
  EXPECT_GT(shadows_base, 0u);
  EXPECT_GT(shadows_lower, 0u);
}

TEST_F(CommandsTest, VacuumThroughTheTool) {
  ORVANE_REQUIRE_ROOT();
  Work();
  BuildTree(w_ + "/lower", "d d\nf d/a 1\nf b 2");
  BuildTree(w_ + "/upper", "d d\nf d/a 1\nf b 3");
  // Copies the timestamp of the lower file. Otherwise d/a would differ in its metadata and would
  // not be a plain duplicate.
  ASSERT_EQ(testutil::RunShell("touch -r '" + w_ + "/lower/d/a' '" + w_ + "/upper/d/a'"), 0);
  const std::string before = testutil::DumpTree(w_ + "/upper");
  Outcome dry = Tool("vacuum --dry-run lower upper");
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  // d/a repeats the lower file and d is empty without it, so both can go, the file before its
  // directory. That makes 2 entries and 1 byte; b has other content and stays.
  EXPECT_EQ(dry.out,
            "would remove file d/a\nwould remove dir d\n2 entries (1 bytes) would be removed\n");
  // The full dump is compared, so a dry run that altered anything the dump records would fail
  // here.
  EXPECT_EQ(testutil::DumpTree(w_ + "/upper"), before);

  ::mkdir((w_ + "/work").c_str(), 0755);
  ::mkdir((w_ + "/mnt").c_str(), 0755);
  const std::string rw =
      "lowerdir=" + w_ + "/lower,upperdir=" + w_ + "/upper,workdir=" + w_ + "/work";
  ASSERT_EQ(::mount("overlay", (w_ + "/mnt").c_str(), "overlay", 0, rw.c_str()), 0);
  // The vacuum runs while the overlay is mounted. The unmount follows before any expectation, so a
  // failed check does not leave the mount behind.
  Outcome busy = Tool("vacuum lower upper");
  ::umount2((w_ + "/mnt").c_str(), MNT_DETACH);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out,
            "Execute failed: failed to vacuum: refusing to vacuum upper: it is in use by "
            "the overlay mounted on " +
                w_ + "/mnt\n");
  // The refusal has to come before the first removal, not halfway through.
  EXPECT_EQ(testutil::DumpTree(w_ + "/upper"), before);

  // The arguments are the same as in the refused run; only the mount is gone.
  Outcome real = Tool("vacuum lower upper");
  ASSERT_EQ(real.status, 0) << real.out << real.err;
  EXPECT_EQ(real.out, "removed file d/a\nremoved dir d\n2 entries (1 bytes) removed\n");
  // Only b is left, with the content of the upper layer; removing it would have brought back the 2
  // of the lower one.
  EXPECT_EQ(testutil::BriefDump(w_ + "/upper"), testutil::BriefTree("f b 3"));
}

}  // namespace
}  // namespace orvane::layerdiff
