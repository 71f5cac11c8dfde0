// Reading of the layers ahead of the merge's walk. With a cold page cache the
// walk waits for one read of the disk at a time: each directory listing and
// each entry's inode in turn. A few threads here go over layer C's tree in
// roughly the walk's order (depth first, names sorted) and read what the walk
// will ask for next: C's directories, their listings and the status of their
// entries, the same directories of B and the status of B's entries that C
// names, and A's listings where a plan will look at A. The disk then has
// several requests in flight and the walk finds them in the cache.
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
  };

  /// Starts reading C's tree below `c` (with B's below `b` and A's below
  /// `a`, either of which may be absent) on `opts.threads` threads. Only
  /// directories on the file system of their layer's root are read.
  ReadAhead(Fd c, Fd b, Fd a, Options opts);
  /// Stops the threads (what they are reading is left) and joins them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// Opens the layers at these paths (`a` may be empty) and starts reading
  /// ahead on `threads` threads; null when `threads` is 0 or C cannot be
  /// opened.
  static std::unique_ptr<ReadAhead> Start(const std::string& c, int b_root, const std::string& a,
                                          size_t threads);

  /// Waits until every directory has been read, or the reading stopped.
  void Wait();
  /// Asks the threads to stop soon; they drop what waits.
  void Stop();

  /// Directories of C read so far, and entries whose status was read (of C,
  /// B and A together).
  uint64_t dirs() const { return dirs_.load(); }
  uint64_t statuses() const { return statuses_.load(); }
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Dir> stack_;  // last in, first out: the walk's order, roughly
  size_t busy_ = 0;         // directories taken and being read
  size_t most_waiting_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dirs_{0};
  std::atomic<uint64_t> statuses_{0};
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

}  // namespace orvane::overlay
