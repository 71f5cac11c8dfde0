// Helpers shared by the logger's tests: standard-error capture and a scoped
// environment.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace orvane::log::testing {

/// Redirects file descriptor 2 into a pipe until Finish.
class StderrCapture {
 public:
  StderrCapture() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrCapture() { (void)Finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Restores standard error and returns what was written meanwhile.
  std::string Finish() {
    if (saved_ < 0) return out_;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fds_[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
    ::close(fds_[0]);
    return out_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string out_;
};

/// Sets the logger's variables to `vars` (all others of them unset) and
/// restores the previous values when it goes away.
class ScopedLogEnv {
 public:
  explicit ScopedLogEnv(std::initializer_list<std::pair<std::string, std::string>> vars = {}) {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedLogEnv() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedLogEnv(const ScopedLogEnv&) = delete;
  ScopedLogEnv& operator=(const ScopedLogEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"QEL_DEBUG", "QEL_DEBUG_LEVEL", "QEL_DEBUG_MATCH",
                                           "QEL_DEBUG_CONSOLE", "JOURNAL_STREAM"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::log::testing
