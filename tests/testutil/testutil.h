// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvane::testutil {

/// True when the test process runs as root inside the private mount namespace
/// that the test main set up. Every test that mounts or needs root calls
/// ORVANE_REQUIRE_ROOT() first.
bool HavePrivateRootNamespace();

/// Why privileged tests are skipped (empty when they can run).
const std::string& RootSkipReason();

/// A fresh directory under $TMPDIR (default /tmp), removed recursively with
/// everything below it (mounts included, which are lazily detached first)
/// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// Writes `content` to `path` (created 0644, truncated).
void WriteFile(const std::string& path, const std::string& content);
/// Whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// Runs `/bin/sh -c script`, returns the exit status (or 128+signal) and
/// stores standard output and standard error when asked to.
int RunShell(const std::string& script, std::string* out = nullptr, std::string* err = nullptr);

/// `text` as the name of a parameterised test (ctest lists it): every
/// character but ASCII letters and digits becomes '_', so "dir/B-none" is
/// "dir_B_none".
std::string TestName(const std::string& text);

/// Mounts a fresh tmpfs at `dir` (inside the private namespace). Fails the
/// test on error.
void MountTmpfs(const std::string& dir, const std::string& options = "");

}  // namespace orvane::testutil

/// Skips the current test, visibly and with a reason, unless it can run as
/// root in a private mount namespace.
#define ORVANE_REQUIRE_ROOT()                                     \
  do {                                                            \
    if (!::orvane::testutil::HavePrivateRootNamespace())          \
      GTEST_SKIP() << "needs root in a private mount namespace: " \
                   << ::orvane::testutil::RootSkipReason();       \
  } while (0)
