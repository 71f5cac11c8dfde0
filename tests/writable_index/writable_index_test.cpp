// The layers over a lower that an update replaced, with the overlay
// module's index default switched on: the trigger must not inherit it, or
// the second boot's overlay refuses its upper (the index ties the upper to
// the lower it was made over).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/subcmd/writable/trigger.h"
#include "tests/testutil/boot.h"
#include "tests/testutil/module_param.h"

namespace orvane::subcmd::writable {
namespace {

using testutil::kOverlayIndexParam;
using testutil::ParamGuard;

TEST(IndexDefaultTest, SecondBootAfterALowerChangeStillMounts) {
  ORVANE_REQUIRE_ROOT();
  if (::access(kOverlayIndexParam.c_str(), W_OK) != 0) {
    GTEST_SKIP() << kOverlayIndexParam << " is missing or not writable: the overlay module's index "
                 << "default cannot be switched here";
  }
  ParamGuard index(kOverlayIndexParam, "Y");
  ASSERT_EQ(testutil::ReadFile(kOverlayIndexParam).substr(0, 1), "Y");
  boottest::PrivateRun run;
  boottest::TempRoot r;
  boottest::Build(r.path(), "d etc/orvane-ctl\nf etc/fstab \"\"\nd usr\nf usr/base 1\n");
  boottest::WriteConfig(r.path(), boottest::OverlayConfig(R"(["/usr"])", "[]", false));
  const std::string config = r / "etc/orvane-ctl/writable.json";
  auto first = Trigger(r.path(), config, true, {});
  ASSERT_TRUE(first) << first.error().Text();
  testutil::WriteFile(r / "usr/mine", "2");
  boottest::UnmountBelow(r.path());
  // The update: a new lower tree in the old one's place.
  std::filesystem::rename(r / "usr", r / "usr.old");
  boottest::Build(r.path(), "d usr\nf usr/base 3\n");
  auto second = Trigger(r.path(), config, true, {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(boottest::MountPointsBelow(r.path()), std::vector<std::string>{"usr"});
  EXPECT_EQ(testutil::ReadFile(r / "usr/mine"), "2");
  EXPECT_EQ(testutil::ReadFile(r / "usr/base"), "3");
  testutil::WriteFile(r / "usr/more", "4");
  EXPECT_EQ(testutil::ReadFile(r / ".orvane-writable/usr/upper/more"), "4");
}

}  // namespace
}  // namespace orvane::subcmd::writable
