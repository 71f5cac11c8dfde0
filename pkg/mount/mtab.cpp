/*
 * Reads mount tables and answers questions about them. A file is read whole, cut into lines and
 * fields, and turned into entries that keep the order of the table; the mount point and device
 * queries read the kernel's table afresh on each call, so no state is kept between them.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/format/split.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/io.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::mount {
namespace {

constexpr std::string_view kProcMounts = "/proc/mounts";

Result<std::string> ReadWholeFile(const std::string& path) {
  sys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Saved first, since building the error may allocate and change errno.
    int err = errno;
    return Fail(Error::Sys("open", path, err));
  }
  auto read = sys::ReadAll(fd.get(), SIZE_MAX);
  if (!read) return Fail(Error::Sys("read", path, read.error()));
  return std::move(*read);
}

}  // namespace

// Lines with fewer than four fields are dropped without an error, and fields after the fourth are
// ignored. Only source and directory are unescaped; type and options stay as written.
std::vector<MountEntry> ParseMountTable(std::string_view text) {
  std::vector<MountEntry> entries;
  for (std::string_view line : format::Lines(text)) {
    // Only a "#" in the first column starts a comment; after white space it is an ordinary field.
    if (line.starts_with('#')) continue;
    std::vector<std::string_view> fields = utils::Fields(line);
    if (fields.size() < 4) continue;
    entries.push_back(MountEntry{UnescapeOctal(fields[0]), UnescapeOctal(fields[1]),
                                 std::string(fields[2]), std::string(fields[3])});
  }
  return entries;
}

namespace {

Result<std::vector<MountEntry>> parseMTab(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return Failf("failed to read %s: %w", path, data.error());
  return ParseMountTable(*data);
}

std::optional<std::string> Resolve(std::string_view path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> p(realpath(std::string(path).c_str(), nullptr), &free);
  if (!p) return std::nullopt;
  return std::string(p.get());
}

}  // namespace

std::string ToString(const MountEntry& e) {
  return "{" + e.FsName + " " + e.Dir + " " + e.Type + " " + e.Options + "}";
}

Result<std::vector<MountEntry>> GetCurrentMounts() {
  auto entries = parseMTab(std::string(kProcMounts));
  if (!entries) return Failf("failed to parse fstab: %w", entries.error());
  return entries;
}

Result<std::vector<MountEntry>> ParseFstab(std::string_view path) {
  return parseMTab(std::string(path));
}

Result<std::vector<MountInfoRecord>> ReadMountInfo(std::string_view path) {
  auto data = ReadWholeFile(std::string(path));
  if (!data) return Failf("failed to read %s: %w", path, data.error());
  return ParseMountInfo(*data);
}

// Compares text only: "/m/" or "/./m" does not match an entry "/m".
Result<bool> IsMountPoint(std::string_view path) {
  auto mounts = GetCurrentMounts();
  if (!mounts) return Failf("failed to get mount info: %w", mounts.error());
  for (const MountEntry& e : *mounts) {
    if (e.Dir == path) return true;
  }
  return false;
}

// Both sides are resolved through links before comparing. False also covers a device that does not
// resolve and an unreadable table.
bool IsDeviceMounted(std::string_view device) {
  auto dev = Resolve(device);
  if (!dev) return false;
  auto mounts = GetCurrentMounts();
  if (!mounts) return false;
  for (const MountEntry& e : *mounts) {
    // A source such as "tmpfs" is no path; realpath would look it up in the working directory.
    if (!e.FsName.starts_with('/')) continue;
    auto source = Resolve(e.FsName);
    if (!source) continue;
    auto block = utils::IsBlockDevice(*source);
    if (!block || !*block) continue;
    if (*source == *dev) return true;
  }
  return false;
}

}  // namespace orvane::mount
