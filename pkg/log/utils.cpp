/*
 * Supplies the loggers with what they need from the process and its surroundings: a starting level
 * worked out from environment variables and a marker file, a test for whether a descriptor leads
 * to the journal, the syslog-style line prefix, and the call chain added to errors. The level and
 * journal checks read the environment through a lookup passed in by the caller, so tests can
 * replace it. The stored argument list is shared by the whole process and guarded by a mutex; when
 * none is stored, the command line is read from /proc.
 */
#include "pkg/log/utils.h"

#include "pkg/format/split.h"
#include "pkg/sys/io.h"

// Must precede pcre2.h: it maps the unsuffixed pcre2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <backtrace.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

namespace orvane::log {

// Unset and set-but-empty are kept apart, because GetDefaultLogLevel acts on the mere presence of
// a variable.
std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

ParsedLevel parseLogLevel(std::string_view word) {
  // "panic" is deliberately not accepted: it names a priority no operation
  // logs at.
  static constexpr struct {
    std::string_view word;
    Priority level;
  } kWords[] = {
      {"disable", Priority::kDisable}, {"fatal", Priority::kFatal}, {"error", Priority::kError},
      {"warning", Priority::kWarning}, {"info", Priority::kInfo},   {"debug", Priority::kDebug},
  };
  for (const auto& w : kWords) {
    if (w.word == word) return {w.level, std::nullopt};
  }
  return {Priority::kInfo, Errorf("unknown log level: %s", word)};
}

// A level word outranks the debug variable and the marker file, even when it is unknown and so
// means kInfo. The match pattern comes last: a name that does not match is disabled despite a
// level word, and a match raises the level to kDebug only without one.
Priority GetDefaultLogLevel(const std::string& name, const EnvLookup& env) {
  Priority level = Priority::kInfo;
  std::optional<std::string> level_word = env(kEnvDebugLevel);
  if (level_word) level = parseLogLevel(*level_word).level;

  // The marker is tested on every call, whatever the environment says.
  struct stat st;
  const bool marker = ::stat(kDebugMarkerFile, &st) == 0;
  if ((env(kEnvDebug) || marker) && !level_word) level = Priority::kDebug;

  if (std::optional<std::string> pattern = env(kEnvDebugMatch)) {
    if (!MatchLogger(name, *pattern)) return Priority::kDisable;
    if (!level_word) level = Priority::kDebug;
  }
  return level;
}

// The search is unanchored, so "log" matches "test/log-a". A pattern that does not compile is
// reported on standard error and matches nothing, which leaves the logger disabled.
bool MatchLogger(const std::string& name, const std::string& pattern) {
  int err_code = 0;
  PCRE2_SIZE err_offset = 0;
  pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err_code, &err_offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(err_code, buf, sizeof buf) < 0) buf[0] = 0;
    Error err = Errorf("error parsing regexp %q: %s at offset %d", pattern,
                       reinterpret_cast<const char*>(buf), static_cast<uint64_t>(err_offset));
    ErrLog(format::Sprintf("match variable $%s failed %v\n", kEnvDebugMatch, err));
    return false;
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = md == nullptr ? PCRE2_ERROR_NOMEMORY
                         : pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(),
                                       0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  // Negative results cover both no match and a failed attempt, including the failed allocation
  // above.
  return rc >= 0;
}

bool StderrIsJournal(const EnvLookup& env, int fd) {
  std::optional<std::string> value = env(kEnvJournalStream);
  if (!value) return false;
  // "DEVICE:INODE", both decimal, nothing else.
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  const char* end = value->data() + value->size();
  auto [colon, e1] = std::from_chars(value->data(), end, dev);
  // For "5:120" the first parse stops at the colon and the second must reach the end. Overflow, a
  // sign, a space or a missing number makes a parse fail.
  if (e1 != std::errc() || colon == end || *colon != ':') return false;
  auto [last, e2] = std::from_chars(colon + 1, end, ino);
  if (e2 != std::errc() || last != end) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void WriteStderr(std::string_view text) { (void)sys::WriteAll(STDERR_FILENO, text); }

std::string_view FileBase(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void ErrLog(std::string_view msg, std::source_location loc) {
  std::string line(FileBase(loc.file_name()));
  line += ':';
  line += std::to_string(loc.line());
  line += ": ";
  line += msg;
  // `line` holds at least ": " here, so back() is valid. A message with its own line feed gets no
  // second one.
  if (line.back() != '\n') line += '\n';
  WriteStderr(line);
}

std::string_view MonthAbbrev(int month) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 0 && month < 12 ? kMonths[month] : "???";
}

std::string getSyslogPrefix(const std::string& name) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  // One byte is held back so that a truncated host name still ends in zero.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return format::Sprintf("%s %d %s %s %s[%d]:", MonthAbbrev(tm.tm_mon), tm.tm_mday, clock, host,
                         name, static_cast<int>(::getpid()));
}

// Tests in this directory count as callers, so their positions appear in chains.
// "/src/pkg/log/utils.cpp" is a logger source; "mypkg/log/a.cpp" is not, because the slash before
// pkg is required.
bool IsLoggerSource(std::string_view file) {
  size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dir = file.substr(0, slash);
  std::string_view base = file.substr(slash + 1);
  if (base.ends_with("_test.cpp")) return false;
  return dir == "pkg/log" || dir.ends_with("/pkg/log");
}

std::string FormatCallerChain(const std::vector<Frame>& frames) {
  // The innermost frames belong to this package, possibly with standard
  // library code inlined between them and frames whose position is unknown;
  // the first other known frame is the code that called the logging
  // operation, its position is on the message's first line already.
  size_t first_user = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string& f = frames[i].file;
    if (f.empty() || IsLoggerSource(f) || f.starts_with("/usr/include/")) continue;
    first_user = i;
    break;
  }
  std::string out;
  if (first_user >= frames.size()) return out;
  const Frame* prev = &frames[first_user];
  // With frames pkg/log/logger.cpp:9, a.cpp:1, b.cpp:2, c.cpp:3, c.cpp:3 the chain starts at
  // b.cpp:2 and ends after the first c.cpp:3.
  for (size_t i = first_user + 1; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    // Frames whose position is unknown are passed over: two of them in a row
    // are no repeat.
    if (f.file.empty()) continue;
    // Past the outer end of the stack positions repeat: that ends the walk.
    if (f.file == prev->file && f.line == prev->line) break;
    prev = &f;
    out += format::Sprintf("\n  ->  %s:%d", FileBase(f.file), f.line);
  }
  return out;
}

namespace {
constexpr size_t kMaxFrames = 256;

backtrace_state* TraceState() {
  // Created once; libbacktrace reads the executable's line tables lazily on
  // first use and keeps them for the life of the process.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}
}  // namespace

std::string CallerChain() {
  backtrace_state* state = TraceState();
  if (state == nullptr) return {};
  std::vector<Frame> frames;
  frames.reserve(32);
  // Nothing is skipped here: FormatCallerChain leaves out the logger's own innermost frames. A
  // nonzero return from the callback ends the walk, which happens once 256 frames are stored.
  backtrace_full(
      state, 0,
      [](void* data, uintptr_t, const char* file, int line, const char*) -> int {
        auto* out = static_cast<std::vector<Frame>*>(data);
        out->push_back(Frame{file != nullptr ? file : "", file != nullptr ? line : 0});
        return out->size() >= kMaxFrames ? 1 : 0;
      },
      [](void*, const char*, int) {}, &frames);
  return FormatCallerChain(frames);
}

namespace {
std::mutex g_args_lock;
// Guarded by g_args_lock. No value means the command line is read; an empty list is a value and is
// returned as such.
std::optional<std::vector<std::string>> g_args;

std::vector<std::string> ReadCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Read by iterator up to the end of the file, with no need to know its size. The extra
  // parentheses keep this from being parsed as a function declaration.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::string_view arg : format::Lines(all, '\0')) args.emplace_back(arg);
  return args;
}
}  // namespace

std::vector<std::string> ProcessArgs() {
  std::lock_guard lock(g_args_lock);
  if (g_args) return *g_args;
  return ReadCmdline();
}

void SetProcessArgs(std::optional<std::vector<std::string>> args) {
  std::lock_guard lock(g_args_lock);
  g_args = std::move(args);
}

}  // namespace orvane::log
