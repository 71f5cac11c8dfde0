// Warning lines of the settings step, written before any logger exists.
#pragma once

#include <string_view>

#include "pkg/format/format.h"

namespace orvane::global {

/// Writes lines to a descriptor, each prefixed with the local date and time
/// as "YYYY/MM/DD hh:mm:ss ".
class WarningWriter {
 public:
  /// `fd` stays owned by the caller. `journal`: `fd` is the journal's stream
  /// (a systemd unit), so every line also starts with "<4>", the form in
  /// which the journal reads the priority warning.
  explicit WarningWriter(int fd, bool journal = false) : fd_(fd), journal_(journal) {}

  /// Writes the prefix and `message` (a line feed added unless it ends with
  /// one) in a single write; write errors are ignored.
  void Write(std::string_view message);

  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Write(format::Sprintf(fmt, args...));
  }

 private:
  int fd_;
  bool journal_;
};

}  // namespace orvane::global
