/*
 * Checks that after start-up the accessor and a lookup by name give the same logger object.
 */
#include "internal/filelock/filelock.h"

#include <gtest/gtest.h>

namespace orvane::filelock {
namespace {

TEST(FilelockInit, RegistersTheLogger) {
  Init();
  EXPECT_EQ(logger().name(), "orvane-ctl/filelock");
  EXPECT_EQ(&log::GetLogger("orvane-ctl/filelock"), &logger());
}

}  // namespace
}  // namespace orvane::filelock
