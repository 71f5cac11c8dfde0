/*
 * Runs the copy functions on real files and checks bytes, length, disk usage and error texts.
 * Random content is written to a source, copied through a pair of descriptors by a chosen method,
 * and read back by path or by offset. Sizes lie on both sides of the clone threshold, and pairs of
 * directories cover copies within one file system and across two. Sparse sources show that holes
 * stay holes, and descriptors opened with the wrong access, or on a device that is full, show
 * which call an error names. The tests that mount file systems need root.
 */
#include "pkg/file/content_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "pkg/sys/fd.h"
#include "tests/testutil/file_systems.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testfs::Fs;
using testutil::TempDir;

constexpr off_t kKiB = 1024;
constexpr off_t kMiB = 1024 * kKiB;
constexpr off_t kGiB = 1024 * kMiB;

// The fixed seed makes the bytes the same in each run, so a failure can be repeated. Each
// character keeps the low 8 bits of one draw.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A failed open is recorded but does not stop the test, as a function returning a value cannot use
// ASSERT; callers check the descriptor themselves. The mode 0644 matters only together with
// O_CREAT.
sys::UniqueFd Open(const std::string& p, int flags) {
  sys::UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd) << p << ": " << std::strerror(errno);
  return fd;
}

// Copies `src` to the new file `dst` with `method`.
void Copy(const std::string& src, const std::string& dst, CopyMethod method) {
  auto in = Open(src, O_RDONLY);
  // O_EXCL guarantees the new, empty destination that the copy expects, so each call needs a name
  // not used before.
  auto out = Open(dst, O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(in && out);
  struct stat st;
  ASSERT_EQ(::fstat(in.get(), &st), 0);
  auto r = CopyFileContentWith(in.get(), out.get(), st.st_size, method);
  ASSERT_TRUE(r) << r.error().Text();
}

const char* MethodName(CopyMethod m) {
  switch (m) {
    case CopyMethod::kAuto:
      return "auto";
    case CopyMethod::kReadWrite:
      return "read/write";
    case CopyMethod::kCopyFileRange:
      return "copy_file_range";
    case CopyMethod::kClone:
      return "clone";
  }
  return "?";
}

TEST(ContentCopyTest, SizesMethodsAndFileSystems) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // 65535 and 65536 bytes fall just below and exactly on the threshold. 3 MiB + 5 ends off any
  // block boundary, and 0 must still give an empty file.
  const size_t sizes[] = {0,
                          1,
                          8 * 1024,
                          static_cast<size_t>(kInKernelCopyThreshold) - 1,
                          static_cast<size_t>(kInKernelCopyThreshold),
                          3 * 1024 * 1024 + 5};
  std::string disk = testfs::Make(tmp, Fs::kDisk);
  std::string tmpfs = testfs::Make(tmp, Fs::kTmpfs);
  std::string xfs = testfs::Make(tmp, Fs::kXfs);
  struct Pair {
    const char* name;
    std::string from, to;
  } pairs[] = {
      {"disk", disk, disk},           {"tmpfs", tmpfs, tmpfs},      {"xfs (reflink)", xfs, xfs},
      {"tmpfs to disk", tmpfs, disk}, {"xfs to tmpfs", xfs, tmpfs},
  };
  // One counter numbers sources and copies alike (src0, dst1, dst2, dst3, src4, ...), so no name
  // comes up twice in a directory that several pairs share; Copy would fail on a name already
  // taken.
  int n = 0;
  for (const auto& p : pairs) {
    for (size_t size : sizes) {
      std::string content = Random(size, static_cast<unsigned>(size));
      std::string src = p.from + "/src" + std::to_string(n++);
      testutil::WriteFile(src, content);
      // kClone is left out because it has no fallback and fails on most of these pairs. The three
      // methods here must succeed on each pair, kCopyFileRange by reading and writing where the
      // kernel refuses.
      for (CopyMethod m : {CopyMethod::kAuto, CopyMethod::kReadWrite, CopyMethod::kCopyFileRange}) {
        SCOPED_TRACE(std::string(p.name) + " " + std::to_string(size) + " " + MethodName(m));
        std::string dst = p.to + "/dst" + std::to_string(n++);
        Copy(src, dst, m);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
        EXPECT_TRUE(testutil::ReadFile(dst) == content);
      }
    }
  }
  // A clone works only within a file system that has it.
  {
    std::string src = xfs + "/clone-src", dst = xfs + "/clone-dst";
    testutil::WriteFile(src, Random(kMiB, 7));
    Copy(src, dst, CopyMethod::kClone);
    EXPECT_TRUE(testutil::ReadFile(dst) == testutil::ReadFile(src));
    auto in = Open(src, O_RDONLY);
    auto out = Open(tmpfs + "/clone-dst", O_WRONLY | O_CREAT | O_EXCL);
    // A reflink shares blocks, which two file systems cannot do, and this method must report that
    // instead of copying in another way.
    auto r = CopyFileContentWith(in.get(), out.get(), kMiB, CopyMethod::kClone);
    EXPECT_FALSE(r);
  }
}

// Writes `block` at each offset of a file of `size` bytes left sparse.
void WriteSparse(const std::string& path, off_t size, const std::vector<off_t>& offsets,
                 const std::string& block) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC);
  // Setting the length first makes the whole file one hole; the writes below then allocate only
  // the blocks they touch.
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  for (off_t off : offsets) {
    ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), off),
              static_cast<ssize_t>(block.size()));
  }
}

// Cuts the string to what was really read. Without that, a failed or short read would leave zeros
// in the buffer and pass for a hole.
std::string ReadAt(int fd, off_t off, size_t n) {
  std::string s(n, '\0');
  ssize_t got = ::pread(fd, s.data(), n, off);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

TEST(ContentCopyTest, LargeSparseFileArrivesWholeAndStaysSparse) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // The odd 123 bytes put the last block at an unaligned offset and the end of the file inside a
  // page. The second offset leaves 10 KiB of its block before 2 GiB and 54 KiB after it.
  const off_t size = 3 * kGiB + 123;
  const std::string block = Random(64 * kKiB, 3);
  // Data at the start, straddling 2 GiB, far beyond it and at the very end.
  const std::vector<off_t> offsets = {0, 2 * kGiB - 10 * kKiB, 2 * kGiB + 300 * kMiB,
                                      size - static_cast<off_t>(block.size())};
  std::string tmpfs = testfs::Make(tmp, Fs::kTmpfs);
  std::string xfs = testfs::Make(tmp, Fs::kXfs);
  struct Case {
    const char* name;
    std::string dir;
    CopyMethod method;
  } cases[] = {
      {"disk auto", tmp.path(), CopyMethod::kAuto},
      {"disk read/write", tmp.path(), CopyMethod::kReadWrite},
      {"tmpfs auto", tmpfs, CopyMethod::kAuto},
      {"xfs auto", xfs, CopyMethod::kAuto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = c.dir + "/sparse", dst = c.dir + "/copy";
    WriteSparse(src, size, offsets, block);
    Copy(src, dst, c.method);
    auto fd = Open(dst, O_RDONLY);
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    for (off_t off : offsets) {
      EXPECT_TRUE(ReadAt(fd.get(), off, block.size()) == block) << "data at " << off;
    }
    // Holes read back as zeros, before and after 2 GiB.
    for (off_t off : {kGiB, 2 * kGiB + kGiB / 2}) {
      EXPECT_EQ(ReadAt(fd.get(), off, 4096), std::string(4096, '\0')) << "hole at " << off;
    }
    // Only the data takes space (a few blocks of slack for metadata).
    EXPECT_LT(st.st_blocks * 512, 16 * kMiB) << "copy is not sparse";
    // The first two cases share a directory, and the second could not create its copy while the
    // first one's still exists.
    ASSERT_EQ(::unlink(src.c_str()), 0);
    ASSERT_EQ(::unlink(dst.c_str()), 0);
  }
}

TEST(ContentCopyTest, SmallSparseFileKeepsItsHole) {
  TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  // At 40 KiB the file is below the threshold, but its 4 KiB of data make it sparse, so it must
  // not be copied in one call like a dense small file.
  WriteSparse(src, 40 * kKiB, {0}, std::string(4096, 'a'));
  Copy(src, dst, CopyMethod::kAuto);
  EXPECT_EQ(testutil::ReadFile(dst), std::string(4096, 'a') + std::string(36 * 1024, '\0'));
  struct stat st;
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 40 * kKiB);
}

// A failed copy names the call that failed and the file it worked on: the
// source for a read, the destination for a write, whichever way the bytes
// were to move.
TEST(ContentCopyTest, ErrorsNameTheCallAndItsFile) {
  TempDir tmp;
  // Linux fails each write to /dev/full with ENOSPC, which gives a full disk without filling one.
  const std::string src = tmp / "src", dst = tmp / "dst", full = "/dev/full";
  testutil::WriteFile(src, Random(static_cast<size_t>(100 * kKiB), 3));
  testutil::WriteFile(dst, "");
  struct Case {
    const char* name;
    off_t size;
    std::string from;
    int from_flags;
    std::string to;
    int to_flags;
    std::string want;
  } cases[] = {
      {"a full disk", 100 * kKiB, src, O_RDONLY, full, O_WRONLY,
       "pwrite /dev/full: no space left on device"},
      {"a full disk, small file", 4 * kKiB, src, O_RDONLY, full, O_WRONLY,
       "pwrite /dev/full: no space left on device"},
      {"a destination not open for writing", 100 * kKiB, src, O_RDONLY, dst, O_RDONLY,
       "pwrite " + dst + ": bad file descriptor"},
      {"a source not open for reading", 4 * kKiB, src, O_WRONLY, dst, O_WRONLY,
       "pread " + src + ": bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Open(c.from, c.from_flags);
    auto out = Open(c.to, c.to_flags);
    ASSERT_TRUE(in && out);
    // Only size and block count are filled in, as they decide the method. 100 KiB gives 200 blocks
    // and 4 KiB gives 8, so both count as dense, one above the threshold and one below.
    struct stat st {};
    st.st_size = c.size;
    st.st_blocks = c.size / 512;
    auto r = CopyFileContent(in.get(), c.from, out.get(), c.to, st);
    ASSERT_FALSE(r);
    // The wanted text names pread or pwrite in each case, even where the size calls for an
    // in-kernel method first.
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace orvane::file
