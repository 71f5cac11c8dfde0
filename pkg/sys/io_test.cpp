/*
 * Runs the read, write and link loops on real kernel objects in a fresh temporary directory: plain
 * files, symbolic links, a directory and the device /dev/full. Each test walks a table of cases
 * and compares either the whole result or the exact error code. Errors are plain integers here, so
 * errno values and kTooLarge are checked the same way.
 */
#include "pkg/sys/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/sys/fd.h"
#include "tests/testutil/testutil.h"

namespace orvane::sys {
namespace {

using testutil::TempDir;

// Row order matters: the read-only row opens without O_CREAT and relies on the file that the
// earlier rows made.
TEST(WriteAllTest, WholeBufferOrTheErrno) {
  TempDir tmp;
  const std::string file = tmp / "file";
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  struct Case {
    const char* name;
    std::string path;
    int flags;
    std::string data;
    int want;
  } cases[] = {
      {"a large buffer", file, O_WRONLY | O_CREAT | O_TRUNC, big, 0},
      {"nothing to write", file, O_WRONLY | O_CREAT | O_TRUNC, "", 0},
      {"a full disk", "/dev/full", O_WRONLY, "data", ENOSPC},
      {"a descriptor open for reading", file, O_RDONLY, "data", EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(::open(c.path.c_str(), c.flags | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_EQ(WriteAll(fd.get(), c.data), c.want);
    // Failed rows are not read back; /dev/full would deliver zero bytes without end.
    if (c.want == 0) {
      EXPECT_EQ(testutil::ReadFile(c.path), c.data);
    }
  }
}

TEST(ReadAllTest, CapsAndHints) {
  TempDir tmp;
  // 204803 bytes, more than three blocks of 65536. With the hint 16 the buffer starts at 65537
  // bytes and doubles to 131074 and then 262148 before the end is found.
  const std::string big(200 * 1024 + 3, 'y');
  struct Case {
    const char* name;
    std::string content;
    size_t cap;
    size_t hint;
    int want_error;  // 0: the whole content
  } cases[] = {
      {"empty", "", 10, 0, 0},
      {"exactly the cap", "0123456789", 10, 10, 0},
      {"one byte over the cap", "0123456789a", 10, 11, kTooLarge},
      {"a hint too small", big, SIZE_MAX, 16, 0},
      {"a hint too large", "short", SIZE_MAX, 1 << 20, 0},
      {"over the cap past the first block", big, 100 * 1024, 0, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "f";
    testutil::WriteFile(path, c.content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto got = ReadAll(fd.get(), c.cap, c.hint);
    if (c.want_error == 0) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want_error);
    }
  }
  // A directory can be opened for reading, but read(2) on it fails, which gives a real errno from
  // the loop.
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto from_dir = ReadAll(dir.get(), 10);
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error(), EISDIR);
}

TEST(ReadLinkAtTest, WholeTargetOrTheErrno) {
  TempDir tmp;
  // Longer than the first buffer of 256 bytes, which has to double four times to 4096 before the
  // target fits with room to spare.
  const std::string long_target = std::string(4000, 'a');
  ASSERT_EQ(::symlink("short", (tmp / "short").c_str()), 0);
  ASSERT_EQ(::symlink(long_target.c_str(), (tmp / "long").c_str()), 0);
  testutil::WriteFile(tmp / "file", "x");
  UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    std::string want;  // the target, or "" for an error
    int want_error;
  } cases[] = {
      {"short", "short", 0},
      {"long", long_target, 0},
      {"file", "", EINVAL},
      {"missing", "", ENOENT},
  };
  // Kept across the rows, so each call starts with the room and old content left by the one before
  // and must still set the exact length.
  std::string reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadLinkAt(dir.get(), c.name);
    const int into = ReadLinkAt(dir.get(), c.name, reused);
    if (c.want_error == 0) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(into, 0);
      EXPECT_EQ(reused, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want_error);
      EXPECT_EQ(into, c.want_error);
    }
  }
}

}  // namespace
}  // namespace orvane::sys
