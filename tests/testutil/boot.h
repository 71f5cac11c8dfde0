// Test helpers for the boot work: temporary roots on their own tmpfs, ext4
// images on loop devices, a private /run, and a look at the mount table.
// Everything runs inside the test process's private mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil/layertree.h"
#include "tests/testutil/loop_device.h"
#include "tests/testutil/testutil.h"

namespace orvane::boottest {

/// A temporary root directory on a tmpfs of its own (so overlays can use it
/// as upper layer), removed with everything mounted below it.
class TempRoot {
 public:
  TempRoot() {
    root_ = dir_ / "root";
    testutil::MountTmpfs(root_, "mode=0755");
  }
  const std::string& path() const { return root_; }
  std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }
  /// A scratch directory beside the root (not below it).
  std::string scratch(const std::string& rel) const { return dir_ / rel; }

 private:
  testutil::TempDir dir_;
  std::string root_;
};

/// A fresh tmpfs over /run for the object's life; the host's /run is never
/// touched (the test process has a private mount namespace).
class PrivateRun {
 public:
  PrivateRun() { testutil::MountTmpfs("/run"); }
  ~PrivateRun() { umount2("/run", MNT_DETACH); }
  PrivateRun(const PrivateRun&) = delete;
  PrivateRun& operator=(const PrivateRun&) = delete;
};

/// A fresh random UUID; tests that run at the same time never share one, so
/// blkid always finds the device of its own test.
inline std::string RandomUuid() {
  std::string u = testutil::ReadFile("/proc/sys/kernel/random/uuid");
  while (!u.empty() && u.back() == '\n') u.pop_back();
  return u;
}

/// A fresh file-system label (at most 16 characters) starting with `prefix`.
inline std::string RandomLabel(const std::string& prefix) {
  return prefix + RandomUuid().substr(0, 8);
}

/// An ext4 image with a random UUID and label on a loop device, mounted at
/// `dir` (created when missing); `before_mount` may change the image first.
/// device() is empty when that failed.
class Ext4Mount {
 public:
  Ext4Mount(const std::string& image, const std::string& dir,
            const std::function<void(const std::string&)>& before_mount = {})
      : loop_(image, RandomUuid(), RandomLabel("orv")), dir_(dir) {
    if (loop_.device().empty()) return;
    if (before_mount) before_mount(image);
    std::filesystem::create_directories(dir);
    if (::mount(loop_.device().c_str(), dir.c_str(), "ext4", 0, "errors=continue") != 0) {
      ADD_FAILURE() << "mount ext4 " << loop_.device() << " on " << dir << ": "
                    << std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Ext4Mount() { Unmount(); }
  void Unmount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  const std::string& device() const { return loop_.device(); }
  bool ok() const { return mounted_; }

 private:
  testutil::LoopDevice loop_;
  std::string dir_;
  bool mounted_ = false;
};

/// One record of the calling thread's mount table.
struct MountRecord {
  std::string point;
  std::string type;
  std::string source;
  std::string options;  // per-mount options
};

inline std::vector<MountRecord> MountsBelow(const std::string& prefix) {
  std::ifstream in("/proc/thread-self/mountinfo");
  std::string line;
  std::vector<MountRecord> out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, opts, word;
    f >> id >> parent >> dev >> root >> point >> opts;
    while (f >> word && word != "-") {
    }
    MountRecord r;
    r.point = point;
    r.options = opts;
    f >> r.type >> r.source;
    if (point == prefix || point.rfind(prefix + "/", 0) == 0) out.push_back(r);
  }
  return out;
}

/// The mount points below `prefix` (relative to it), in table order.
inline std::vector<std::string> MountPointsBelow(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : MountsBelow(prefix)) {
    if (r.point != prefix) out.push_back(r.point.substr(prefix.size() + 1));
  }
  return out;
}

/// The sorted names in `dir`; empty when it cannot be read.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// The process's file-creation mask.
inline mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// Adds the entries described in `text` (the layer-tree language: d, f, l,
/// p) below `root`; directories that exist already are left as they are,
/// files are rewritten.
inline void Build(const std::string& root, std::string_view text) {
  std::filesystem::create_directories(root);
  for (const testutil::TreeEntry& e : testutil::ParseTree(text)) {
    const std::string path = root + "/" + e.path;
    switch (e.kind) {
      case testutil::EntryKind::kDir:
        if (::mkdir(path.c_str(), e.mode) != 0) {
          ASSERT_EQ(errno, EEXIST) << path;
          continue;
        }
        break;
      case testutil::EntryKind::kFile:
        testutil::WriteFile(path, e.data);
        break;
      case testutil::EntryKind::kSymlink:
        ASSERT_EQ(::symlink(e.data.c_str(), path.c_str()), 0) << path;
        continue;
      case testutil::EntryKind::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), e.mode), 0) << path;
        break;
      default:
        FAIL() << "unsupported entry " << path;
    }
    ASSERT_EQ(::lchown(path.c_str(), e.uid, e.gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), e.mode), 0) << path;
  }
}

/// Writes `text` (the configuration file's JSON) under the root.
inline void WriteConfig(const std::string& root, const std::string& text) {
  std::filesystem::create_directories(root + "/etc/orvane-ctl");
  testutil::WriteFile(root + "/etc/orvane-ctl/writable.json", text);
}

/// A configuration for the overlay method with the given pieces (JSON lists).
inline std::string OverlayConfig(const std::string& dirs, const std::string& whitelist, bool clear,
                                 bool all = false) {
  return std::string(R"({"version":5,"conf":{"enable":true,"whitelist":)") + whitelist +
         R"(,"overlayDirs":)" + dirs + R"(,"overlayAllDirs":)" + (all ? "true" : "false") +
         R"(,"clearAfterReboot":)" + (clear ? "true" : "false") + R"(,"cleanData":true}})";
}

/// Lazily detaches every mount below `prefix` (deepest first), so that a
/// test can simulate the next boot.
inline void UnmountBelow(const std::string& prefix) {
  auto points = MountsBelow(prefix);
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (it->point != prefix) ::umount2(it->point.c_str(), MNT_DETACH);
  }
}

/// Zeroes the root directory's block of an unmounted ext4 image, so that
/// listing its root fails (EBADMSG) while mounting still succeeds.
inline void BreakExt4RootDir(const std::string& image) {
  std::string out, err;
  ASSERT_EQ(testutil::RunShell("debugfs -R 'blocks /' '" + image + "'", &out, &err), 0)
      << "debugfs (from e2fsprogs) is needed: " << err;
  const long block = std::stol(out);
  ASSERT_EQ(testutil::RunShell(
                "bs=$(dumpe2fs -h '" + image +
                "' 2>/dev/null | sed -n 's/^Block size: *//p') && dd if=/dev/zero of='" + image +
                "' bs=$bs seek=" + std::to_string(block) + " count=1 conv=notrunc status=none"),
            0);
}

}  // namespace orvane::boottest
