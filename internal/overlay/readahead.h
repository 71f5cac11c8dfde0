// Reading of the layers ahead of the merge's walk. With a cold page cache the
// walk waits for one read of the disk at a time: each directory listing, each
// entry's inode and each file's content in turn. A few threads here go over
// layer C's tree in roughly the walk's order (depth first, names sorted) and
// read what the walk will ask for next, so that the disk has several requests
// in flight and the walk finds them in the cache. Two kinds of reading:
//
// - Directories: C's directories and their listings and attribute names, all
//   of them, for the check that goes over every directory of C before the
//   walk.
// - Entries: besides those, the status of C's entries, the same directories
//   of B and the status of B's entries that C names, A's listings where a
//   plan will look at A, and where asked the start of C's regular files. This
//   kind keeps at most a fixed number of directories ahead of the walk,
//   which says where it is (Entered), so that what it reads is still in the
//   cache when the walk comes.
//
// Nothing here changes a layer, and nothing the walk decides depends on it:
// what it reads only warms the kernel's caches. A failure to read anything is
// ignored (the walk meets it itself). What it holds stays bounded: a stack of
// at most a fixed number of directories waiting, beyond which a thread goes
// down the directory itself, and per thread the listings of the directories
// on its way down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sys/fd.h"

namespace orvane::overlay {

class ReadAhead {
 public:
  using Fd = std::shared_ptr<const sys::UniqueFd>;

  struct Options {
    size_t threads = 2;
    /// Directories waiting for a thread at most.
    size_t waiting = 256;
    /// Read the entries (above), not only the directories.
    bool entries = false;
    /// With entries: read the first `data_bytes` of C's regular files too.
    bool data = false;
    size_t data_bytes = size_t{512} << 10;
    /// With entries: how many directories the reading may be ahead of the
    /// walk.
    size_t lead = 256;
    /// With data: once the cache held the start of every file of
    /// kWarmStreak directories in a row, read only every kWarmStreak-th
    /// directory ahead, until one is found missing again.
    bool warm_skip = false;
  };
  static constexpr uint64_t kWarmStreak = 8;
  static constexpr uint64_t kWakeEvery = 16;

  /// Starts reading C's tree below `c` (with B's below `b` and A's below
  /// `a`, either of which may be absent) on `opts.threads` threads. Only
  /// directories on the file system of their layer's root are read.
  ReadAhead(Fd c, Fd b, Fd a, Options opts);
  /// Stops the threads (what they are reading is left) and joins them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// The reading of directories for the check before the walk, and of
  /// entries for the walk (with the files' content where `data`), with the
  /// threads and lead the environment asks for (ReadAheadThreads,
  /// ReadAheadLead).
  static Options ForCheck();
  static Options ForWalk(bool data);

  /// Opens the layers at these paths (`a` may be empty) and starts reading
  /// ahead on `threads` threads; null when `threads` is 0 or C cannot be
  /// opened.
  static std::unique_ptr<ReadAhead> Start(const std::string& c, int b_root, const std::string& a,
                                          Options opts);

  /// Waits until every directory has been read, or the reading stopped.
  void Wait();
  /// Asks the threads to stop soon; they drop what waits.
  void Stop();
  /// The walk entered one more directory of C (after C's root). Threads
  /// waiting for the walk are woken every kWakeEvery directories: one
  /// wake-up for several.
  void Entered() {
    if ((entered_.fetch_add(1) + 1) % kWakeEvery == 0 && gated_.load() > 0) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  /// Directories of C read so far, and entries whose status was read (of C,
  /// B and A together).
  uint64_t dirs() const { return dirs_.load(); }
  uint64_t statuses() const { return statuses_.load(); }
  /// Regular files of C whose content was read ahead or found in the cache.
  uint64_t files() const { return files_.load(); }
  /// The most directories that ever waited at once.
  size_t most_waiting() const { return most_waiting_; }

 private:
  // A directory of C to read: its parent's descriptors in the three layers
  // and its name there.
  struct Dir {
    Fd c;
    Fd b;
    Fd a;
    std::string name;
  };

  void Loop();
  // Reads the directory and, where the stack is full, those below it.
  void Read(const Dir& d);
  // Queues `d`; false when the stack is full.
  bool Push(Dir&& d);
  // Waits until directory number `n` (0: C's root) is within the lead of
  // the walk; false once stopped.
  bool WaitForWalk(uint64_t n);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Dir> stack_;  // last in, first out: the walk's order, roughly
  size_t busy_ = 0;         // directories taken and being read
  size_t most_waiting_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dirs_{0};
  std::atomic<uint64_t> statuses_{0};
  std::atomic<uint64_t> files_{0};
  std::atomic<uint64_t> started_{0};      // directories whose entries were taken
  std::atomic<uint64_t> entered_{0};      // directories the walk entered
  std::atomic<int> gated_{0};             // threads waiting for the walk
  std::atomic<uint64_t> warm_streak_{0};  // directories in a row the cache held
  dev_t dev_c_ = 0;
  dev_t dev_b_ = 0;
  dev_t dev_a_ = 0;
  Options opts_;
  std::vector<std::thread> threads_;
};

/// Threads that read ahead of a merge's walk: ORVANE_MERGE_READAHEAD when
/// set (0 turns reading ahead off), else DefaultReadAheadThreads.
size_t ReadAheadThreads();

/// The default number of read-ahead threads for `cpus` usable processors.
size_t DefaultReadAheadThreads(size_t cpus);

/// How many directories the reading of entries may be ahead of the walk:
/// ORVANE_MERGE_READAHEAD_LEAD when set, else Options' default.
size_t ReadAheadLead();

}  // namespace orvane::overlay
