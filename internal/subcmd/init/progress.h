// The progress of a long merge, shown where someone can see it while it
// runs: under systemd as the unit's status line ("STATUS=" to the notify
// socket, every two seconds), on a terminal as one line redrawn in place,
// and in the initramfs without either as a line on the console every ten
// seconds. Elsewhere nothing is shown and nothing is counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/errors/errors.h"

namespace orvane::subcmd::init {

/// The entries below `dir` (not itself), on no other mount than its own.
Result<uint64_t> countEntries(const std::string& dir);

/// Where the progress goes, from the environment of the process.
struct ProgressSinks {
  std::string notify_socket;  // $NOTIFY_SOCKET ("@name": an abstract address)
  bool terminal = false;      // standard error is a terminal
  bool console = false;       // in an initramfs with neither of the above
  bool any() const { return !notify_socket.empty() || terminal || console; }
  static ProgressSinks FromEnvironment();
};

/// "merging usr: 12000 of ~50000 entries".
std::string progressLine(const std::string& name, uint64_t done, uint64_t total);

/// Shows "merging NAME: DONE of ~TOTAL entries" on `sinks` from a thread of
/// its own, reading `done`, until destroyed; then a terminal's line is
/// cleared and systemd's status line says the merge ended. The periods are
/// those of the sinks (2 s, 0.5 s, 10 s).
class MergeProgress {
 public:
  MergeProgress(ProgressSinks sinks, std::string name, uint64_t total,
                const std::atomic<uint64_t>& done);
  ~MergeProgress();
  MergeProgress(const MergeProgress&) = delete;
  MergeProgress& operator=(const MergeProgress&) = delete;

 private:
  void Loop();
  void Finish();

  ProgressSinks sinks_;
  std::string name_;
  uint64_t total_;
  const std::atomic<uint64_t>& done_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvane::subcmd::init
