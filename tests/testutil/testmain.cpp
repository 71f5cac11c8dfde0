// Test main: when running as root, moves the whole test process into a new
// mount namespace whose mounts are private, so that nothing a test mounts
// can leak to the host; everything mounted vanishes with the process. The
// merger's copy mode runs on four worker threads unless the environment
// says otherwise, so that the threaded path is what the tests check on any
// machine (its own default depends on the processors).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvane::testutil {
void SetNamespaceState(bool ok, std::string reason);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("ORVANE_MERGE_WORKERS", "4", 0);
  if (geteuid() != 0) {
    orvane::testutil::SetNamespaceState(false, "not running as root");
  } else if (unshare(CLONE_NEWNS) != 0) {
    orvane::testutil::SetNamespaceState(
        false, std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    orvane::testutil::SetNamespaceState(false,
                                        std::string("making / private: ") + std::strerror(errno));
  } else {
    orvane::testutil::SetNamespaceState(true, "");
  }
  return RUN_ALL_TESTS();
}
