// Entries given as a name in an open directory, for calling the
// single-entry operations directly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/overlay/primitives.h"
#include "pkg/sys/fd.h"

namespace orvane::testutil {

/// A directory held open, and entries in it.
struct OpenDir {
  explicit OpenDir(const std::string& p)
      : path(p), fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_TRUE(fd.valid()) << p;
  }
  file::Entry At(const char* name) const { return {fd.get(), ENOENT, name, path, name}; }
  std::string path;
  sys::UniqueFd fd;
};

}  // namespace orvane::testutil
