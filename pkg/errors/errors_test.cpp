/*
 * Checks how errors are built, worded and searched through their chains. The cases construct
 * leaves from errno values, plain texts or payloads, wrap them with Errorf, and then query the
 * outermost error. Expected texts are compared in full, so they also depend on the C library's
 * errno descriptions.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane {
namespace {

// A minimal payload type, so that Find has something to pick out by its dynamic type.
struct Coded : ErrorPayload {
  std::string code;
};

TEST(Errorf, WrapKeepsChainAndText) {
  Error leaf = Error::Sys("lstat", "/x", ENOENT);
  EXPECT_EQ(leaf.Text(), "lstat /x: no such file or directory");
  Error mid = Errorf("failed to get file type for %s: %w", "/x", leaf);
  Error top = Errorf("failed to merge: %w", mid);
  EXPECT_EQ(top.Text(),
            "failed to merge: failed to get file type for /x: lstat /x: no such "
            "file or directory");
  EXPECT_TRUE(top.HasErrno(ENOENT));
  EXPECT_FALSE(top.HasErrno(EEXIST));
  EXPECT_EQ(top.Errnum(), ENOENT);
  // The errno belongs to the leaf two levels down; Errnum() walks to it, while OwnErrno() looks at
  // the top level alone.
  EXPECT_EQ(top.OwnErrno(), 0);
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), mid.Text());
}

// The leaf names the call and its path as the C library does; a call on no
// path reads "<call>: <description>".
TEST(Error, SysNamesTheCallAndThePath) {
  // The expected text doubles as the trace label, so a failure names its row. The empty path in
  // the last row checks that no stray space precedes the colon.
  struct Case {
    const char* op;
    const char* path;
    int errnum;
    const char* want;
  } cases[] = {
      {"lstat", "/x", ENOENT, "lstat /x: no such file or directory"},
      {"rename", "/a /b", EXDEV, "rename /a /b: invalid cross-device link"},
      {"socket", "", EMFILE, "socket: too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = Error::Sys(c.op, c.path, c.errnum);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(e.OwnErrno(), c.errnum);
  }
}

// With %v the leaf adds its text but is not linked as a cause, so its errno cannot be reached.
TEST(Errorf, PercentVDoesNotWrap) {
  Error leaf = Error::Errno(EXDEV);
  Error e = Errorf("failed: %v", leaf);
  EXPECT_EQ(e.Text(), "failed: invalid cross-device link");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_FALSE(e.HasErrno(EXDEV));
}

// Both operands are errors, so this shows that the cause is chosen by the position of %w and not
// as the first Error found.
TEST(Errorf, WrapPicksTheOperandOfW) {
  Error first = Error::New("first");
  Error second = Error::Errno(EACCES);
  Error e = Errorf("%v then %w", first, second);
  EXPECT_EQ(e.Text(), "first then permission denied");
  EXPECT_TRUE(e.HasErrno(EACCES));
  EXPECT_FALSE(e.Is(first));
  EXPECT_TRUE(e.Is(second));
}

TEST(Error, SentinelAndPayloadFoundThroughWrapping) {
  static const Error kSentinel = Error::New("unix socket path exceeds sun_path limit");
  Error e = Errorf("failed to bind socket: %w", Errorf("%w: name too long", kSentinel));
  EXPECT_TRUE(e.Is(kSentinel));
  // Same text but a new node, so identity fails.
  EXPECT_FALSE(e.Is(Error::New("unix socket path exceeds sun_path limit")));

  auto p = std::make_shared<Coded>();
  p->code = "030002";
  Error coded = Error::WithPayload("set whitelist failed.", p);
  Error wrapped = Errorf("outer: %w", coded);
  // The outer level has no payload, so the search must go on to the cause to find the record.
  ASSERT_NE(wrapped.Find<Coded>(), nullptr);
  EXPECT_EQ(wrapped.Find<Coded>()->code, "030002");
  EXPECT_EQ(Error::New("x").Find<Coded>(), nullptr);
}

TEST(ErrnoText, LowerCaseDescriptions) {
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(ENODATA), "no data available");
}

TEST(Status, FailfBuildsUnexpected) {
  // The declared return type is needed: without it the lambda would return the bare unexpected
  // value instead of a Status.
  auto f = []() -> Status { return Failf("layerB is empty"); };
  Status s = f();
  // Stops the test here if the status holds success, since error() may only be called on a failed
  // one.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "layerB is empty");
}

}  // namespace
}  // namespace orvane
