// Test helper: an ext4 image attached to a free loop device, detached again
// when the object goes away (also when the test fails half-way; a device
// still mounted then is detached by the kernel once unmounted).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::testing_loop {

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

}  // namespace orvane::testing_loop
