// The executable under the name `orvane-writable` in a directory of its own,
// and its runs on temporary roots, for the end-to-end tests of trigger, of
// --now and of the confinement to --rootdir.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testutil/boot.h"
#include "tests/testutil/testutil.h"

namespace orvane::boottest {

/// The booted marker of the writable tool.
inline const std::string kMarker = "/run/orvane-writable/booted";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class WritableToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("ORVANE_BINARY");
    const std::string binary = env != nullptr && *env != '\0' ? env : ORVANE_BINARY_PATH;
    tool_ = bin_ / "orvane-writable";
    ASSERT_EQ(::symlink(binary.c_str(), tool_.c_str()), 0);
  }

  /// Runs the tool with `args` (each quoted for the shell) and --rootdir
  /// `r`, standard input from /dev/null.
  Outcome Tool(const TempRoot& r, const std::vector<std::string>& args) {
    std::string cmd = "'" + tool_ + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " --rootdir '" + r.path() + "' </dev/null";
    Outcome o;
    o.status = testutil::RunShell(cmd, &o.out, &o.err);
    return o;
  }

  /// Runs the shell line "`env` `pre` <tool> `args`" (`args` already quoted)
  /// in the tool's own directory, so that a relative --rootdir names a place
  /// below it.
  Outcome ToolLine(const std::string& args, const std::string& env = "",
                   const std::string& pre = "") {
    Outcome o;
    o.status = testutil::RunShell(
        "cd '" + bin_.path() + "' && " + env + " " + pre + " '" + tool_ + "' " + args, &o.out,
        &o.err);
    return o;
  }

  testutil::TempDir bin_;
  std::string tool_;
};

/// The least root the tool works on: its configuration directory and an
/// empty fstab, then the entries of `more` (the layer-tree language).
inline void BaseRoot(const TempRoot& r, std::string_view more = "") {
  Build(r.path(), "d etc/orvane-ctl\nf etc/fstab \"\"\n");
  if (!more.empty()) Build(r.path(), more);
}

}  // namespace orvane::boottest
