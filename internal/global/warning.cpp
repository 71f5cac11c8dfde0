#include "internal/global/warning.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "pkg/log/logger.h"

namespace orvane::global {

void WarningWriter::Write(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local {};
  char prefix[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line = prefix;
  line += message;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (journal_) line = log::JournalLines(log::Priority::kWarning, line);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace orvane::global
