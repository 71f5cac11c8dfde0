// Warning lines of the settings step, written before any logger exists.
#pragma once

#include <string_view>

#include "pkg/format/format.h"

namespace orvane::global {

/// Writes lines to a descriptor, each prefixed with the local date and time
/// as "YYYY/MM/DD hh:mm:ss ".
class WarningWriter {
 public:
  /// `fd` stays owned by the caller.
  explicit WarningWriter(int fd) : fd_(fd) {}

  /// Writes the prefix and `message` (a line feed added unless it ends with
  /// one) in a single write; write errors are ignored.
  void Write(std::string_view message);

  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Write(format::Sprintf(fmt, args...));
  }

 private:
  int fd_;
};

}  // namespace orvane::global
