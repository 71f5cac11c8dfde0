/*
 * Checks the device lookup twice over: with the real blkid on a loop device, and with a shell
 * script mounted over the program to produce chosen output and exit codes. The script also records
 * its arguments, which shows both how the program is called and that it is not called for other
 * specifications. Error texts are compared in full, so a change of wording in the lookup or in the
 * command runner shows up here. The tests need root for the loop device and the mounts.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/executil/exit_error.h"
#include "pkg/utils/utils.h"
#include "tests/testutil/loop_device.h"
#include "tests/testutil/testutil.h"

namespace orvane::utils {
namespace {

// The kernel returns a new random UUID on each read, followed by a line feed that must go before
// the value is used in a command or tag.
std::string newUUID() {
  std::string u = testutil::ReadFile("/proc/sys/kernel/random/uuid");
  while (!u.empty() && u.back() == '\n') u.pop_back();
  return u;
}

TEST(GetDeviceFromBlkid, RealProgramOnALoopDevice) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  testutil::PrivateBlkidCache cache(dir / "blkid.tab");
  std::string uuid = newUUID();
  // Eleven characters, within the 16 bytes that an ext4 label can hold.
  std::string label = "orv" + uuid.substr(0, 8);
  testutil::LoopDevice loop(dir / "img", uuid, label);
  ASSERT_FALSE(loop.device().empty());

  for (const std::string& spec : {"UUID=" + uuid, "LABEL=" + label}) {
    auto dev = GetDeviceFromBlkid(spec);
    ASSERT_TRUE(dev) << spec << ": " << dev.error().Text();
    EXPECT_EQ(*dev, loop.device()) << spec;
  }

  // A second random UUID that no device carries, so the real program finds nothing and exits with
  // status 2.
  std::string unknown = "UUID=" + newUUID();
  auto none = GetDeviceFromBlkid(unknown);
  ASSERT_FALSE(none);
  // The lookup wraps the command's error; Find reaches through the wrapping to the exit error, so
  // callers can still tell the status.
  const executil::ExitError* ee = none.error().Find<executil::ExitError>();
  ASSERT_NE(ee, nullptr) << none.error().Text();
  EXPECT_EQ(ee->ExitCode(), 2);
  EXPECT_EQ(none.error().Text(),
            "failed to get block devices: command { /usr/sbin/blkid -l -o "
            "device -t " +
                unknown + " } failed, error: exit status 2, no stderr");
}

// A script bind-mounted over /usr/sbin/blkid inside this process's private
// mount namespace; it records its arguments and runs `body`.
class FakeBlkid {
 public:
  // Needs root and a mount namespace of its own. A failed mount only records a test failure, as a
  // constructor cannot end the test, so callers must check ok() before going on.
  FakeBlkid(const testutil::TempDir& dir, const std::string& body, mode_t mode = 0755)
      : args_(dir / "blkid-args") {
    std::string script = dir / "fake-blkid";
    // printf repeats its format for each argument, which puts one on each line. The arguments are
    // written before `body` runs, so they are kept even when the body exits with an error.
    testutil::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + args_ + "'\n" + body);
    chmod(script.c_str(), mode);
    mounted_ = mount(script.c_str(), "/usr/sbin/blkid", nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) ADD_FAILURE() << "bind mount over /usr/sbin/blkid: " << strerror(errno);
  }
  ~FakeBlkid() {
    // Runs before the TempDir declared ahead of this object is removed, so the script is no longer
    // mounted when its file goes.
    if (mounted_) umount2("/usr/sbin/blkid", MNT_DETACH);
  }
  // A copy would unmount the same path a second time.
  FakeBlkid(const FakeBlkid&) = delete;
  FakeBlkid& operator=(const FakeBlkid&) = delete;
  bool ok() const { return mounted_; }
  /// The arguments of the last run, one a line; empty when it never ran.
  std::string Args() const { return testutil::ReadFile(args_); }

 private:
  std::string args_;
  bool mounted_ = false;
};

// Rows with a device expect success; the others give the full error text. The last row drops the
// execute bit, which stops even root from starting the script.
TEST(GetDeviceFromBlkid, OutputLinesAndFailuresOfTheProgram) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string body;
    std::string spec;
    std::string want_device;  // empty: an error is expected
    std::string want_error;
    mode_t mode = 0755;
  } cases[] = {
      {"one line", "echo /dev/vdb1\n", "UUID=1234", "/dev/vdb1", ""},
      {"two lines give the second", "printf '/dev/sda1\\n/dev/sdb2\\n'\n", "UUID=1234", "/dev/sdb2",
       ""},
      {"blank lines around", "printf '\\n  \\n/dev/sdc3  \\n\\t\\n\\n'\n", "TYPE=ext4", "/dev/sdc3",
       ""},
      {"carriage returns", "printf '/dev/a\\r\\n/dev/b\\r\\n'\n", "TYPE=", "/dev/b", ""},
      {"white space only", "printf '  \\n\\t\\n \\n'\n", "LABEL=x", "", "no block devices found"},
      {"no output", "exit 0\n", "LABEL=x", "", "no block devices found"},
      {"status two, no stderr", "exit 2\n", "LABEL=data", "",
       "failed to get block devices: command { /usr/sbin/blkid -l -o device -t LABEL=data } "
       "failed, error: exit status 2, no stderr"},
      {"stderr kept", "echo 'bad tag' >&2; exit 4\n", "UUID=z", "",
       "failed to get block devices: command { /usr/sbin/blkid -l -o device -t UUID=z } "
       "failed, error: exit status 4, stderr: bad tag\n"},
      {"program cannot start", "echo /dev/x\n", "UUID=1", "",
       "failed to get block devices: posix_spawn /usr/sbin/blkid: permission denied", 0644},
  };
  for (const Case& c : cases) {
    // A new directory and mount for each row, so no arguments or mounts carry over from the row
    // before.
    testutil::TempDir dir;
    FakeBlkid fake(dir, c.body, c.mode);
    ASSERT_TRUE(fake.ok());
    auto dev = GetDeviceFromBlkid(c.spec);
    if (c.want_device.empty()) {
      ASSERT_FALSE(dev) << c.name << ": got " << *dev;
      EXPECT_EQ(dev.error().Text(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(dev) << c.name << ": " << dev.error().Text();
      EXPECT_EQ(*dev, c.want_device) << c.name;
    }
    // The row with mode 0644 never starts the script and so records nothing.
    if (c.mode == 0755) {
      EXPECT_EQ(fake.Args(), "-l\n-o\ndevice\n-t\n" + c.spec + "\n") << c.name;
    }
  }
}

// The prefix must match exactly, with regard to case and position: "PARTUUID=1" contains "UUID="
// but does not start with it, and " UUID=1" fails for its leading space.
TEST(GetDeviceFromBlkid, OtherSpecificationsRunNothing) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  FakeBlkid fake(dir, "echo /dev/never\n");
  ASSERT_TRUE(fake.ok());
  for (const char* spec : {"/dev/sda1", "uuid=1234", "Label=x", "", "PARTUUID=1", " UUID=1"}) {
    auto dev = GetDeviceFromBlkid(spec);
    ASSERT_FALSE(dev) << spec;
    EXPECT_EQ(dev.error().Text(), "failed to get block devices") << spec;
    // No cause means the error came from the prefix check; a failed run would have been wrapped.
    EXPECT_EQ(dev.error().Cause(), nullptr) << spec;
  }
  EXPECT_EQ(fake.Args(), "") << "the program ran";
}

}  // namespace
}  // namespace orvane::utils
