/*
 * Builds the restart record and reads the process state that goes into it. Arguments and
 * environment come in as parameters, while the working directory is read here, so the record holds
 * the directory at the time of the call.
 */
#include "pkg/log/restart_config.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/pathutil/pathutil.h"

extern char** environ;

namespace orvane::log {
namespace {
std::string WorkingDirectory() {
  std::string buf(256, '\0');
  // Doubles the buffer while the path does not fit (256, 512, 1024); another error gives an empty
  // result.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}
}  // namespace

Result<RestartConfig> newRestartConfig(const std::string& name,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
  if (args.empty()) return Fail(Error::New("no program path in the argument list"));
  RestartConfig c;
  c.AppName = name;
  c.RestartCommand = args;
  Result<std::string> program = pathutil::Abs(args[0]);
  c.RestartCommand[0] = program ? *program : std::string();
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // "A=b=c" is stored as A with the value "b=c".
    c.RestartEnv.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  c.RestartDirectory = WorkingDirectory();
  return c;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace orvane::log
