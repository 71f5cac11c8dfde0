// The merger's reader of mount points in the kernel's mount information.
#include "internal/overlay/replace.h"

#include <gtest/gtest.h>

namespace orvane::overlay {
namespace {

TEST(MountInfoMountPointTest, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "22 1 252:1 / /mnt/a rw - ext4 /dev/vda1 rw", "/mnt/a"},
      {"escapes undone", "41 22 0:44 / /m\\040n\\011o\\012p\\134q rw - tmpfs t rw",
       "/m n\to\np\\q"},
      // Found by the fuzz target: the two readers of the table must undo the
      // same escapes, and only octal digits make one.
      {"backslash without three octal digits stays", "41 22 0:44 / /m\\089\\3a7\\0 rw",
       "/m\\089\\3a7\\0"},
      {"last field", "1 2 3:4 / /end", "/end"},
      {"too few fields", "1 2 3:4 /", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MountInfoMountPoint(c.line), c.want) << c.name;
}

}  // namespace
}  // namespace orvane::overlay
