// Provisional implementation: level info, console back end only.
#include "pkg/log/logger.h"

#include <cstdio>
#include <deque>

namespace orvane::log {
namespace {
std::deque<Logger>& Registry() {
  static std::deque<Logger> r;
  return r;
}
bool g_verbose = false;

class ConsoleBackend : public Backend {
 public:
  Status close() override { return {}; }
  Status log(Priority p, const std::string& msg) override {
    const char* tag = p == Priority::kDebug     ? "<debug>"
                      : p == Priority::kInfo    ? "<info>"
                      : p == Priority::kWarning ? "<warning>"
                                                : "<error>";
    std::fprintf(stderr, "%s %s\n", tag, msg.c_str());
    return {};
  }
  std::string typeName() const override { return "console"; }
};
}  // namespace

std::string ToString(Priority p) {
  switch (p) {
    case Priority::kDisable: return "disable";
    case Priority::kFatal: return "fatal";
    case Priority::kPanic: return "panic";
    case Priority::kError: return "error";
    case Priority::kWarning: return "warning";
    case Priority::kInfo: return "info";
    case Priority::kDebug: return "debug";
  }
  return "unknown(" + std::to_string(static_cast<int>(p)) + ")";
}

Logger::Logger(std::string name, Priority level) : name_(std::move(name)), level_(level) {}

bool Logger::AddBackend(std::unique_ptr<Backend> backend) {
  std::lock_guard lock(backendsLock_);
  if (!backend) return false;
  for (auto& b : backends_)
    if (b->typeName() == backend->typeName()) return false;
  backends_.push_back(std::move(backend));
  return true;
}
bool Logger::AddBackendConsole() { return AddBackend(std::make_unique<ConsoleBackend>()); }
bool Logger::AddBackendSyslog() { return false; }
void Logger::RemoveBackend(const std::string& kind) {
  std::lock_guard lock(backendsLock_);
  for (size_t i = backends_.size(); i-- > 0;) {
    if (backends_[i]->typeName() == kind) {
      (void)backends_[i]->close();
      backends_.erase(backends_.begin() + static_cast<long>(i));
    }
  }
}
void Logger::RemoveBackendConsole() { RemoveBackend("console"); }
std::vector<std::string> Logger::BackendKinds() const {
  std::lock_guard lock(backendsLock_);
  std::vector<std::string> kinds;
  for (auto& b : backends_) kinds.push_back(b->typeName());
  return kinds;
}

void Logger::emit(Priority p, const std::source_location& loc, std::string msg) {
  std::string file = loc.file_name();
  auto slash = file.rfind('/');
  if (slash != std::string::npos) file = file.substr(slash + 1);
  std::string text = file + ":" + std::to_string(loc.line()) + ": " + msg;
  for (auto& b : backends_) (void)b->log(p, text);
}

Logger& NewLogger(const std::string& name) {
  Logger& l = Registry().emplace_back(name, Priority::kInfo);
  if (g_verbose) l.AddBackendConsole();
  return l;
}

Logger& GetLogger(const std::string& name) {
  for (auto& l : Registry())
    if (l.name() == name) return l;
  return NewLogger(name);
}

void SetVerbose(bool verbose) {
  g_verbose = verbose;
  for (auto& l : Registry()) {
    if (verbose) {
      l.AddBackendConsole();
    } else {
      l.RemoveBackendConsole();
    }
  }
}

void Init(int, char**) {}

}  // namespace orvane::log
