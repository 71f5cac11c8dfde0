#include "internal/overlay/readahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/overlay/merger.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

ReadAhead::Fd OpenFd(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_shared<const sys::UniqueFd>(std::move(fd));
}

// A tree of `dirs` directories per level, `depth` levels deep, `files` files
// in each directory.
std::string Fanout(const std::string& prefix, int dirs, int depth, int files) {
  std::string out;
  for (int f = 0; f < files; ++f) {
    out += "f " + prefix + "f" + std::to_string(f) + " x\n";
  }
  if (depth == 0) return out;
  for (int d = 0; d < dirs; ++d) {
    std::string sub = prefix + "d" + std::to_string(d);
    out += "d " + sub + "\n" + Fanout(sub + "/", dirs, depth - 1, files);
  }
  return out;
}

TEST(ReadAheadTest, ReadsEveryDirectoryOfCAndTheStatusesTheWalkNeeds) {
  testutil::TempDir t;
  // 1 + 3 + 9 + 27 directories of C, 2 files each; B has the first half of
  // every level's names.
  testutil::BuildTree(t / "c", Fanout("", 3, 3, 2));
  testutil::BuildTree(t / "b", "d d0\nf d0/f0 old\nf f1 old\nd d1\nf d1/d0 notadir");
  struct Row {
    const char* name;
    size_t threads;
    size_t waiting;
    bool entries;
    bool data;
    uint64_t statuses;
    uint64_t files;
  } rows[] = {
      // C's 80 files; B's d0/f0, f1 and d1/d0 (a file where C has a
      // directory).
      {"one thread", 1, 256, true, false, 83, 0},
      {"several threads", 4, 256, true, false, 83, 0},
      // Nothing fits the stack beyond one: the threads go down themselves.
      {"stack of one", 3, 1, true, false, 83, 0},
      {"with the files' content", 3, 256, true, true, 83, 80},
      {"directories only", 3, 256, false, false, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ReadAhead ra(OpenFd(t / "c"), OpenFd(t / "b"), nullptr,
                 {.threads = r.threads,
                  .waiting = r.waiting,
                  .entries = r.entries,
                  .data = r.data,
                  .lead = 1000});
    ra.Wait();
    EXPECT_EQ(ra.dirs(), 40u);
    EXPECT_EQ(ra.statuses(), r.statuses);
    EXPECT_EQ(ra.files(), r.files);
    EXPECT_LE(ra.most_waiting(), r.waiting);
  }
}

// Drops the cached content of every regular file below `dir`; false where
// the file system keeps it anyway.
bool DropContent(const std::string& dir) {
  bool dropped = true;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    sys::UniqueFd f(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!f || ::fdatasync(f.get()) != 0 ||
        ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
      return false;
    }
    // Looked at without reading: a read would bring it back.
    void* map = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, f.get(), 0);
    if (map == MAP_FAILED) return false;
    unsigned char resident = 0;
    if (::mincore(map, 1, &resident) != 0 || (resident & 1) != 0) dropped = false;
    ::munmap(map, 1);
  }
  return dropped;
}

TEST(ReadAheadTest, ContentTheCacheHoldsIsReadAheadOnlyNowAndThen) {
  testutil::TempDir t;
  testutil::BuildTree(t / "c", Fanout("", 3, 3, 2));  // 40 directories
  auto run = [&] {
    // One thread: the directories come in one order.
    ReadAhead ra(OpenFd(t / "c"), nullptr, nullptr,
                 {.threads = 1, .entries = true, .data = true, .lead = 1000, .warm_skip = true});
    ra.Wait();
    return ra.files();
  };
  // Fresh files are in the cache: after eight directories, only every
  // eighth of the other 32.
  EXPECT_EQ(run(), 2 * (8 + 32 / 8));
  if (!DropContent(t / "c")) GTEST_SKIP() << "the file system keeps the files' content cached";
  EXPECT_EQ(run(), 80u);
}

TEST(ReadAheadTest, EntriesStayWithinTheLeadOfTheWalk) {
  testutil::TempDir t;
  testutil::BuildTree(t / "c", Fanout("", 3, 3, 2));  // 40 directories
  ReadAhead ra(OpenFd(t / "c"), nullptr, nullptr, {.threads = 3, .entries = true, .lead = 3});
  // C's root and the next three: two files each.
  for (int i = 0; i < 500 && ra.statuses() < 8; ++i) ::usleep(10000);
  ::usleep(50000);
  EXPECT_EQ(ra.statuses(), 8u);
  // The walk's progress wakes the threads every 16 directories.
  for (int i = 0; i < 15; ++i) ra.Entered();
  ::usleep(50000);
  EXPECT_EQ(ra.statuses(), 8u);
  ra.Entered();
  for (int i = 0; i < 500 && ra.statuses() < 40; ++i) ::usleep(10000);
  ::usleep(50000);
  EXPECT_EQ(ra.statuses(), 40u);
  for (int i = 0; i < 32; ++i) ra.Entered();
  ra.Wait();
  EXPECT_EQ(ra.statuses(), 80u);
}

TEST(ReadAheadTest, StaysInsideTheLayersAndChangesNothing) {
  testutil::TempDir t;
  testutil::BuildTree(t / "outside", Fanout("", 2, 2, 1));
  testutil::BuildTree(t / "c", "d d\nf d/x\nl d/out -> ../../outside\nl top -> " + t / "outside");
  // B's directory is a link out of B: not followed either.
  testutil::BuildTree(t / "b", "l d -> ../outside");
  const std::string before_c = testutil::DumpTree(t / "c");
  const std::string before_b = testutil::DumpTree(t / "b");
  const std::string before_out = testutil::DumpTree(t / "outside");
  ReadAhead ra(OpenFd(t / "c"), OpenFd(t / "b"), nullptr,
               {.threads = 2, .entries = true, .data = true});
  ra.Wait();
  EXPECT_EQ(ra.dirs(), 2u);  // C's root and d
  // C's x, out and top; B's link d (B's directory there is not entered).
  EXPECT_EQ(ra.statuses(), 4u);
  EXPECT_EQ(testutil::DumpTree(t / "c"), before_c);
  EXPECT_EQ(testutil::DumpTree(t / "b"), before_b);
  EXPECT_EQ(testutil::DumpTree(t / "outside"), before_out);
}

TEST(ReadAheadTest, StopsEarly) {
  testutil::TempDir t;
  testutil::BuildTree(t / "c", Fanout("", 4, 4, 3));
  // Destroyed at once, and stopped while it reads: neither waits for the
  // rest of the tree.
  { ReadAhead ra(OpenFd(t / "c"), nullptr, nullptr, {.threads = 3}); }
  // And one that waits for a walk that never comes.
  { ReadAhead ra(OpenFd(t / "c"), nullptr, nullptr, {.threads = 3, .entries = true, .lead = 0}); }
  ReadAhead ra(OpenFd(t / "c"), nullptr, nullptr, {.threads = 3});
  ra.Stop();
  ra.Wait();
  EXPECT_LE(ra.dirs(), 341u);
}

TEST(ReadAheadTest, ThreadsFromTheEnvironment) {
  const char* saved = std::getenv("ORVANE_MERGE_READAHEAD");
  std::string keep = saved ? saved : "";
  struct Row {
    const char* value;
    size_t want;
  } rows[] = {{"0", 0}, {"3", 3}, {"1000", 64}};
  for (const auto& r : rows) {
    ::setenv("ORVANE_MERGE_READAHEAD", r.value, 1);
    EXPECT_EQ(ReadAheadThreads(), r.want) << r.value;
  }
  ::unsetenv("ORVANE_MERGE_READAHEAD");
  if (saved) ::setenv("ORVANE_MERGE_READAHEAD", keep.c_str(), 1);
}

// The merge with reading ahead does and says exactly what it does without.
TEST(ReadAheadTest, TheMergeIsTheSameWithAndWithout) {
  ORVANE_REQUIRE_ROOT();
  const std::string a_text = Fanout("", 3, 2, 3);
  // Replacements, new names, whiteouts, an opaque directory, a type change
  // and a directory B lacks.
  const std::string c_text = Fanout("", 2, 2, 2) +
                             "w f2\nw d1/f2\no d2\nf d2/n new\nd d0/f2\nf d0/f2/in x\n"
                             "d extra\nd extra/sub\nf extra/sub/y y\nl d1/link -> f0\n";
  const char* saved = std::getenv("ORVANE_MERGE_READAHEAD");
  std::string keep = saved ? saved : "";
  for (MergeMode mode : {MergeMode::Copy, MergeMode::HardLink, MergeMode::Move}) {
    for (bool three : {false, true}) {
      SCOPED_TRACE(ToString(mode) + (three ? " three layers" : " two layers"));
      std::string result[2], lines[2];
      uint64_t skipped[2] = {};
      for (int on = 0; on < 2; ++on) {
        testutil::TempDir t;
        testutil::BuildTree(t / "a", a_text);
        testutil::BuildTree(t / "b", a_text);
        testutil::BuildTree(t / "c", c_text);
        ::setenv("ORVANE_MERGE_READAHEAD", on ? "3" : "0", 1);
        testutil::StderrCapture log(/*verbose=*/true);
        auto merger = NewMerger(three ? t / "a" : "", t / "b", t / "c", mode);
        ASSERT_TRUE(merger) << merger.error().Text();
        auto s = merger->Merge();
        ASSERT_TRUE(s) << s.error().Text();
        skipped[on] = merger->Skipped();
        result[on] = testutil::DumpTree(t / "b") + "--\n" + testutil::DumpTree(t / "c");
        lines[on] = log.Text();
        // Paths of the two fixtures differ only in the temporary root.
        for (size_t at; (at = lines[on].find(t.path())) != std::string::npos;) {
          lines[on].replace(at, t.path().size(), "T");
        }
      }
      EXPECT_EQ(result[1], result[0]);
      EXPECT_EQ(lines[1], lines[0]);
      EXPECT_EQ(skipped[1], skipped[0]);
    }
  }
  if (saved) {
    ::setenv("ORVANE_MERGE_READAHEAD", keep.c_str(), 1);
  } else {
    ::unsetenv("ORVANE_MERGE_READAHEAD");
  }
}

}  // namespace
}  // namespace orvane::overlay
