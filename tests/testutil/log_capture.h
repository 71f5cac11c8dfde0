// For tests of log output: the one capture of standard error (and so of
// the loggers' console lines) that every test uses, and a scoped environment
// for the logger's variables.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/format/split.h"
#include "pkg/log/logger.h"

namespace orvane::testutil {

/// Captures what is written to standard error while it lives: file
/// descriptor 2 goes to an anonymous file (never a pipe that could fill up)
/// until Finish. With `verbose`, every logger gets its console back end for
/// that time (log::SetVerbose), so the capture holds the log lines as the
/// console shows them ("<warning> file.cpp:12: text"), from every thread.
/// Text, Lines and Count read what was written so far (since the last
/// Clear) and may be called while the capture goes on.
class StderrCapture {
 public:
  explicit StderrCapture(bool verbose = false) : verbose_(verbose) {
    std::fflush(stderr);
    fd_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
    if (fd_ < 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
    if (verbose_) log::SetVerbose(true);
  }
  ~StderrCapture() { (void)Finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Restores standard error and returns what was written meanwhile (since
  /// the last Clear).
  std::string Finish() {
    if (saved_ < 0) return out_;
    if (verbose_) log::SetVerbose(false);
    out_ = Text();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fd_);
    fd_ = -1;
    return out_;
  }

  /// What was written so far (since the last Clear); after Finish, what it
  /// returned.
  std::string Text() const {
    if (saved_ < 0) return out_;
    std::fflush(stderr);
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = start_;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  /// The lines of Text, without their line ends.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    for (std::string_view line : format::Lines(text)) lines.emplace_back(line);
    return lines;
  }

  /// How many lines of Text contain `text`.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  /// Forgets what was written so far: Text starts afresh.
  void Clear() {
    if (saved_ < 0) {
      out_.clear();
      return;
    }
    std::fflush(stderr);
    struct stat st;
    if (::fstat(fd_, &st) == 0) start_ = st.st_size;
  }

 private:
  bool verbose_;
  int fd_ = -1;
  int saved_ = -1;
  off_t start_ = 0;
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

}  // namespace orvane::testutil
