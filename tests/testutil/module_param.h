// A kernel module parameter set for the length of a scope, for the tests of
// what the tool does under module defaults other than the machine's own.
// A parameter holds for the whole kernel: the tests that set one run alone.
#pragma once

#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::testutil {

/// The overlay module's defaults the layers must not inherit.
inline const std::string kOverlayIndexParam = "/sys/module/overlay/parameters/index";
inline const std::string kOverlayMetacopyParam = "/sys/module/overlay/parameters/metacopy";

/// Sets the module parameter `path` to `value` and puts the old value back on
/// every way out of the scope.
class ParamGuard {
 public:
  ParamGuard(const std::string& path, const std::string& value)
      : path_(path), old_(ReadFile(path)) {
    WriteFile(path_, value);
  }
  ~ParamGuard() { WriteFile(path_, old_); }
  ParamGuard(const ParamGuard&) = delete;
  ParamGuard& operator=(const ParamGuard&) = delete;

 private:
  std::string path_;
  std::string old_;
};

}  // namespace orvane::testutil
