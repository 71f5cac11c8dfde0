/*
 * Builds the dated, optionally journal-marked line in one string, then hands it over in one call.
 */
#include "internal/global/warning.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "pkg/log/logger.h"
#include "pkg/sys/io.h"

namespace orvane::global {

void WarningWriter::Write(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local {};
  // Stays empty if localtime_r fails, so the message still goes out undated.
  char prefix[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line = prefix;
  line += message;
  // Drops one line feed at most: "a" and "a\n" both end as "a\n".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (journal_) line = log::JournalLines(log::Priority::kWarning, line);
  line += '\n';
  (void)sys::WriteAll(fd_, line);
}

}  // namespace orvane::global
