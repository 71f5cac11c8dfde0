// An ext4 image attached to a free loop device, detached again
// when the object goes away (also when the test fails half-way; a device
// still mounted then is detached by the kernel once unmounted).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::testutil {

class LoopDevice {
 public:
  /// Makes a 16 MiB ext4 image `image` with the given UUID and label and
  /// attaches it. device() is empty when that failed (the test has failed).
  LoopDevice(const std::string& image, const std::string& uuid, const std::string& label) {
    std::string err;
    int rc = testutil::RunShell("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -U " + uuid +
                                    " -L " + label + " '" + image + "'",
                                nullptr, &err);
    if (rc != 0) {
      ADD_FAILURE() << "mkfs.ext4: " << err;
      return;
    }
    std::string out;
    rc = testutil::RunShell("losetup -f --show '" + image + "'", &out, &err);
    if (rc != 0) {
      ADD_FAILURE() << "losetup: " << err;
      return;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    device_ = out;
  }
  ~LoopDevice() {
    if (!device_.empty()) testutil::RunShell("losetup -d '" + device_ + "'");
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// Points BLKID_FILE (inherited by the program) at a cache in the test's own
// directory, so the real program never writes its cache under /run, and never
// answers from a cache that knows a reused loop device by an earlier image.
class PrivateBlkidCache {
 public:
  explicit PrivateBlkidCache(const std::string& path) {
    const char* old = getenv("BLKID_FILE");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("BLKID_FILE", path.c_str(), 1);
  }
  ~PrivateBlkidCache() {
    if (had_) {
      setenv("BLKID_FILE", old_.c_str(), 1);
    } else {
      unsetenv("BLKID_FILE");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace orvane::testutil
