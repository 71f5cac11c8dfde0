// Test helper: collects the lines a named logger writes while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/log/logger.h"

namespace orvane::testlog {

// A Sink handed to the logger writes through a raw pointer into this object's vector, which the
// accessors read; the constructor attaches it and the destructor detaches it.
class Capture {
 public:
  explicit Capture(const std::string& logger_name) : logger_(log::GetLogger(logger_name)) {
    logger_.RemoveBackend("capture");
    logger_.AddBackend(std::make_unique<Sink>(&lines_));
  }
  // The body runs before the members are destroyed, so the sink goes while lines_ still exists.
  ~Capture() { logger_.RemoveBackend("capture"); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  /// Every line so far, "<level>: <text>".
  const std::vector<std::string>& lines() const { return lines_; }
  /// How many lines contain `text`.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    // Adds at most one per line: "a a" counts once for "a", and an empty text matches every line.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  void Clear() { lines_.clear(); }
  std::string All() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  class Sink : public log::Backend {
   public:
    explicit Sink(std::vector<std::string>* out) : out_(out) {}
    Status close() override { return {}; }
    Status log(log::Priority p, const std::string& msg) override {
      out_->push_back(log::ToString(p) + ": " + msg);
      return {};
    }
    // Must stay equal to the name passed to RemoveBackend above.
    std::string typeName() const override { return "capture"; }

   private:
    std::vector<std::string>* out_;
  };

  log::Logger& logger_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::testlog
