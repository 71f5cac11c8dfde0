// Directories on real file systems of several kinds, mounted
// inside the test process's private mount namespace (header only, shared by
// the tests of pkg/file and pkg/xattrutil).
#pragma once

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::testfs {

enum class Fs { kDisk, kTmpfs, kRamfs, kExt4, kXfs };

inline const char* Name(Fs fs) {
  switch (fs) {
    case Fs::kDisk:
      return "disk";
    case Fs::kTmpfs:
      return "tmpfs";
    case Fs::kRamfs:
      return "ramfs";
    case Fs::kExt4:
      return "ext4";
    case Fs::kXfs:
      return "xfs";
  }
  return "?";
}

/// A fresh empty directory of kind `fs` below `tmp` (the local disk is the
/// file system holding $TMPDIR). Images live in `tmp` and go with it. Adds a
/// test failure and returns "" when it cannot be made.
inline std::string Make(const testutil::TempDir& tmp, Fs fs, const std::string& tag = "") {
  std::string dir = tmp / (std::string(Name(fs)) + tag);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << dir << ": " << std::strerror(errno);
    return "";
  }
  std::string out, err;
  switch (fs) {
    case Fs::kDisk:
      return dir;
    case Fs::kTmpfs:
    case Fs::kRamfs:
      if (::mount(Name(fs), dir.c_str(), Name(fs), 0, nullptr) != 0) {
        ADD_FAILURE() << "mount " << Name(fs) << ": " << std::strerror(errno);
        return "";
      }
      return dir;
    case Fs::kExt4:
    case Fs::kXfs: {
      std::string img = dir + ".img";
      std::string script = fs == Fs::kExt4
                               ? "truncate -s 64M " + img + " && mkfs.ext4 -q -b 4096 " + img
                               : "truncate -s 320M " + img + " && mkfs.xfs -q " + img;
      script += " && mount -o loop " + img + " " + dir;
      if (testutil::RunShell(script, &out, &err) != 0) {
        ADD_FAILURE() << script << ": " << out << err;
        return "";
      }
      return dir;
    }
  }
  return "";
}

// The names in `dir` (opened without following a link), sorted.
inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir << ": " << std::strerror(errno);
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

// A valid file capability (v2, cap_net_raw permitted and effective).
inline std::string CapValue() {
  uint32_t v[5] = {0x02000001, 1u << 13, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(v), sizeof(v));
}

// A POSIX ACL value: owner rwx, user `uid` with `perm`, group r-x, mask
// r-x, others r--.
inline std::string AclValue(uint32_t uid, uint16_t perm) {
  std::string v;
  auto put = [&](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(2, 4);  // version
  const uint32_t entries[][3] = {
      {0x01, 7, ~0u}, {0x02, perm, uid}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 4, ~0u}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return v;
}

// Sets one extended attribute on the path itself, failing the test on error.
inline void SetX(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << name << " on " << path << ": " << std::strerror(errno);
}

}  // namespace orvane::testfs
