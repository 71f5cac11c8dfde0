/*
 * Lays out lower, upper and deploy-layer trees on disk and runs the executable over them through a
 * shell. A test builds a deployment first, then passes its quoted arguments to the runner, which
 * hands back exit status and output. The remaining helpers report what is left in a directory or
 * the mount table.
 */
#include "tests/merge_modification/fixture.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tests/testutil/layertree.h"

namespace orvane::mmtest {

std::string Binary() {
  const char* env = std::getenv("ORVANE_BINARY");
  // A variable set to the empty string counts as unset.
  return env != nullptr && *env != '\0' ? env : ORVANE_BINARY_PATH;
}

PrivateRun::PrivateRun() { testutil::MountTmpfs("/run", "mode=0755"); }
PrivateRun::~PrivateRun() { ::umount2("/run", MNT_DETACH); }

// `root` is declared first, so it is set before the paths built from it; `dir` is moved from by
// then.
Deployment::Deployment(std::string dir)
    : root(std::move(dir)),
      usrLower(root + "/sysroot/usr"),
      etcLower(root + "/sysroot/etc"),
      usrUpper(root + "/overlay/usr-upper"),
      etcUpper(root + "/overlay/etc-upper"),
      data(root + "/data"),
      sys(root + "/sys") {}

std::string Deployment::LowerArg() const { return usrLower + ":" + data + "/x:" + sys + "/x"; }

std::string Deployment::Args() const { return "'" + LowerArg() + "' '" + usrUpper + "'"; }

void Deployment::Build(const std::string& usrL, const std::string& usrU, const std::string& etcL,
                       const std::string& etcU, const std::string& dataT, const std::string& sysT) {
  for (const auto& d : {usrLower, etcLower, usrUpper, etcUpper, data, sys}) {
    ASSERT_EQ(testutil::RunShell("mkdir -p '" + d + "'"), 0) << d;
  }
  testutil::BuildTree(usrLower, usrL);
  testutil::BuildTree(usrUpper, usrU);
  testutil::BuildTree(etcLower, etcL);
  testutil::BuildTree(etcUpper, etcU);
  ASSERT_EQ(testutil::RunShell("mkdir -p '" + data + "/usr' '" + data + "/etc' '" + sys +
                               "/usr' '" + sys + "/etc'"),
            0);
  testutil::BuildTree(data, dataT);
  testutil::BuildTree(sys, sysT);
  // Copied only once the lowers are filled, so usr.bak holds the same tree as usr.
  for (const auto& l : {usrLower, etcLower}) {
    ASSERT_EQ(testutil::RunShell("cp -a '" + l + "' '" + l + ".bak'"), 0) << l;
  }
}

Outcome RunMergeModification(const std::string& cwd, const std::string& args,
                             const std::string& env) {
  Outcome r;
  std::string tool = cwd + "/orvane-init";
  struct stat st;
  // lstat sees the link itself, so a second run in the same `cwd` reuses it.
  if (::lstat(tool.c_str(), &st) != 0) {
    EXPECT_EQ(::symlink(Binary().c_str(), tool.c_str()), 0) << tool;
  }
  r.status = testutil::RunShell(
      "cd '" + cwd + "' && " + env + " ./orvane-init merge-modification " + args, &r.out, &r.err);
  return r;
}

std::string Names(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives "", just as an empty one does.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string s;
  for (const auto& n : names) s += n + "\n";
  return s;
}

bool OverlayLeftMounted() {
  // The leading space ties the match to the start of a field, here the mount point.
  return testutil::ReadFile("/proc/self/mounts").find(" /run/orvane-ctl/") != std::string::npos;
}

}  // namespace orvane::mmtest
