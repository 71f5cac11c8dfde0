/*
 * Keeps the process-wide list of loggers and passes messages that clear a logger's level to its
 * back ends. NewLogger registers a logger, sets its level and attaches back ends; GetLogger reuses
 * a registered one by name. Emit adds the call site, then doLog writes the text out. One lock
 * guards the registry and the verbose flag, and each logger has its own for its back-end list.
 */
#include "pkg/log/logger.h"

#include <algorithm>
#include <deque>

#include "pkg/log/backend_console.h"
#include "pkg/log/backend_syslog.h"
#include "pkg/log/restart_config.h"
#include "pkg/log/utils.h"

namespace orvane::log {
namespace {
// Loggers are never removed, so references into the deque stay valid.
std::mutex g_registry_lock;
std::deque<Logger>& Registry() {
  static std::deque<Logger> r;
  return r;
}
bool g_verbose = false;

// Lower numbers are more severe, so this holds for error (3), panic (2) and fatal (1) but not for
// warning (4).
bool isNeedTraceMore(Priority p) {
  return static_cast<int>(p) <= static_cast<int>(Priority::kError);
}
}  // namespace

std::string ToString(Priority p) {
  switch (p) {
    case Priority::kDisable:
      return "disable";
    case Priority::kFatal:
      return "fatal";
    case Priority::kPanic:
      return "panic";
    case Priority::kError:
      return "error";
    case Priority::kWarning:
      return "warning";
    case Priority::kInfo:
      return "info";
    case Priority::kDebug:
      return "debug";
  }
  return "unknown(" + std::to_string(static_cast<int>(p)) + ")";
}

const Error& ErrInvalidLogLevel() {
  static const Error kErr = Error::New("unknown log level");
  return kErr;
}

Logger::Logger(std::string name, Priority level) : name_(std::move(name)), level_(level) {}
Logger::~Logger() = default;

bool Logger::AddBackend(std::unique_ptr<Backend> backend) {
  // backendSyslog::New gives null when it cannot connect, which is how AddBackendSyslog comes to
  // return false.
  if (!backend) return false;
  std::lock_guard lock(backends_lock_);
  const std::string kind = backend->typeName();
  for (const auto& b : backends_) {
    if (b->typeName() == kind) return false;
  }
  backends_.push_back(std::move(backend));
  return true;
}

bool Logger::AddBackendConsole() { return AddBackend(backendConsole::New(name_)); }
bool Logger::AddBackendSyslog() { return AddBackend(backendSyslog::New(name_)); }

void Logger::RemoveBackend(const std::string& kind) {
  std::lock_guard lock(backends_lock_);
  // Walks from the back, so an erase shifts only entries already visited.
  for (size_t i = backends_.size(); i-- > 0;) {
    if (backends_[i]->typeName() != kind) continue;
    (void)backends_[i]->close();
    backends_.erase(backends_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// typeName returns a string of its own, so the kind stays valid even when the loop destroys
// `backend` itself.
void Logger::RemoveBackend(const Backend& backend) { RemoveBackend(backend.typeName()); }
void Logger::RemoveBackendConsole() { RemoveBackend("console"); }

std::vector<std::string> Logger::BackendKinds() const {
  std::lock_guard lock(backends_lock_);
  std::vector<std::string> kinds;
  kinds.reserve(backends_.size());
  for (const auto& b : backends_) kinds.push_back(b->typeName());
  return kinds;
}

std::string doBuildMsg(Priority p, const std::source_location& loc, std::string_view msg) {
  std::string text(FileBase(loc.file_name()));
  text += ':';
  text += std::to_string(loc.line());
  text += ": ";
  text += msg;
  if (isNeedTraceMore(p)) text += CallerChain();
  return text;
}

void Logger::Emit(Priority p, const std::source_location& loc, const std::string& msg) {
  doLog(p, doBuildMsg(p, loc, msg));
}

void Logger::doLog(Priority p, const std::string& text) {
  // Held so that a back end cannot leave the list while it writes, and so
  // that lines logged from several threads (the merger's workers) come out
  // whole, one after the other.
  std::lock_guard lock(backends_lock_);
  // Settled before the loop, so the system-log copy is left out whichever of the two back ends was
  // added first.
  const bool journal =
      std::ranges::any_of(backends_, [](const auto& b) { return b->WritesToJournal(); });
  for (const auto& b : backends_) {
    if (journal && b->typeName() == "syslog") continue;
    (void)b->log(p, text);
  }
}

Logger& NewLogger(const std::string& name) {
  Logger* l;
  {
    std::lock_guard lock(g_registry_lock);
    // Registered as disabled, so messages from error to debug are dropped until the level is set
    // below, and for good if the restart record fails.
    l = &Registry().emplace_back(name, Priority::kDisable);
  }
  Result<RestartConfig> config = newRestartConfig(name, ProcessArgs(), ProcessEnviron());
  if (!config) {
    ErrLog("<info> dbus unavailable, " + config.error().Text());
    return *l;
  }
  l->config_ = std::make_unique<const RestartConfig>(std::move(*config));
  l->level_ = GetDefaultLogLevel(name);
  bool verbose;
  {
    std::lock_guard lock(g_registry_lock);
    verbose = g_verbose;
  }
  // SetVerbose may already have reached this registered logger; AddBackend then refuses a second
  // console.
  if (verbose) l->AddBackendConsole();
  l->AddBackendSyslog();
  return *l;
}

Logger& GetLogger(const std::string& name) {
  {
    // The lock ends with this block because NewLogger takes the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard lock(g_registry_lock);
    for (Logger& l : Registry()) {
      if (l.name() == name) return l;
    }
  }
  return NewLogger(name);
}

void SetVerbose(bool verbose) {
  // Filled under the lock but used after its release, so the registry is not blocked while back
  // ends are added or closed.
  std::vector<Logger*> all;
  {
    std::lock_guard lock(g_registry_lock);
    g_verbose = verbose;
    for (Logger& l : Registry()) all.push_back(&l);
  }
  for (Logger* l : all) {
    if (verbose) {
      l->AddBackendConsole();
    } else {
      l->RemoveBackendConsole();
    }
  }
}

void Init(int argc, char** argv) {
  std::vector<std::string> args;
  // A null argv or a null entry ends the copy early, so the kept list can be shorter than argc, or
  // empty.
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    args.emplace_back(argv[i]);
  SetProcessArgs(std::move(args));
}

}  // namespace orvane::log
