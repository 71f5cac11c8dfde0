// A deployment laid out for `merge-modification`: usr and etc lower
// directories with their prepared ".bak" copies, their upper directories,
// and the data and system deploy layers; plus a runner of the executable.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::mmtest {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

/// The executable under test ($ORVANE_BINARY, else the one built).
std::string Binary();

/// Mounts a fresh tmpfs on /run for the life of the object (the test process
/// lives in a private mount namespace; the host's /run is never touched).
class PrivateRun {
 public:
  PrivateRun();
  ~PrivateRun();
  PrivateRun(const PrivateRun&) = delete;
  PrivateRun& operator=(const PrivateRun&) = delete;
};

/// Names inside the root `dir`:
///   sysroot/usr, sysroot/usr.bak, sysroot/etc, sysroot/etc.bak   lowers
///   overlay/usr-upper, overlay/etc-upper                         uppers
///   data/{usr,etc}, sys/{usr,etc}                                deploy layers
struct Deployment {
  explicit Deployment(std::string dir);
  std::string root, usrLower, etcLower, usrUpper, etcUpper, data, sys;
  /// "<usr lower>:<data>/x:<sys>/x"
  std::string LowerArg() const;
  /// The two arguments of a plain run, quoted for the shell: the lower list
  /// and the usr upper.
  std::string Args() const;
  /// Builds every tree from layer-tree descriptions; the ".bak" copies are
  /// made with cp -a from the lowers.
  void Build(const std::string& usrL, const std::string& usrU, const std::string& etcL,
             const std::string& etcU, const std::string& dataT = "", const std::string& sysT = "");
};

/// The trees of the usual deployment (Deployment::Build's first four): a
/// changed, a removed and a new file and an opaque directory in usr, a
/// changed and a removed file in etc.
inline constexpr const char* kUsrL =
    "f bin/ls \"old-ls\"\nf bin/gone \"g\"\nd share\nf share/doc \"d\"\n";
inline constexpr const char* kUsrU =
    "f bin/ls \"new-ls\"\nw bin/gone\nf bin/new \"n\"\no share\nf share/x \"x\"\n";
inline constexpr const char* kEtcL = "f passwd \"root\"\nf hosts \"h\"\n";
inline constexpr const char* kEtcU = "f passwd \"root+user\"\nw hosts\n";

/// Runs `<binary as orvane-init> merge-modification <args>` in `cwd`;
/// `args` are already quoted for the shell.
Outcome RunMergeModification(const std::string& cwd, const std::string& args,
                             const std::string& env = "");

/// Names in `dir` (not recursive), sorted, one per line.
std::string Names(const std::string& dir);

/// True when a mount below /run/orvane-ctl is listed in /proc/self/mounts.
bool OverlayLeftMounted();

/// A fresh tmpfs on /run for each test (as root); afterwards nothing may be
/// left below /run/orvane-ctl, neither a directory nor a mount.
class RunDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HavePrivateRootNamespace()) return;
    run_ = std::make_unique<PrivateRun>();
  }
  void TearDown() override {
    if (run_ == nullptr) return;
    EXPECT_EQ(Names("/run/orvane-ctl"), "") << "mount directory left behind";
    EXPECT_FALSE(OverlayLeftMounted()) << testutil::ReadFile("/proc/self/mounts");
    run_.reset();
  }
  std::unique_ptr<PrivateRun> run_;
};

}  // namespace orvane::mmtest
