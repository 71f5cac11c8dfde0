// Whether a mounted overlay uses a directory as one of its layers.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/format/split.h"
#include "pkg/mount/mountinfo.h"

namespace orvane::mount {
namespace {

// A layer path of an overlay option: the table's octal escapes and the
// overlay's own backslash escapes undone.
std::string LayerPath(std::string_view escaped) {
  std::string s = UnescapeOctal(escaped);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// The layer directories named by the options of an overlay mount.
std::vector<std::string> OverlayLayers(std::string_view options) {
  std::vector<std::string> out;
  for (std::string_view opt : format::SplitEscaped(options, ',')) {
    for (std::string_view key : {"upperdir=", "workdir=", "lowerdir+=", "datadir+="}) {
      if (opt.starts_with(key)) out.push_back(LayerPath(opt.substr(key.size())));
    }
    if (opt.starts_with("lowerdir=")) {
      for (std::string_view l : format::SplitEscaped(opt.substr(9), ':')) {
        // "::" separates the data-only layers.
        if (!l.empty()) out.push_back(LayerPath(l));
      }
    }
  }
  return out;
}

}  // namespace

Result<std::string> MountedOverlayUsing(const std::string& dir) {
  struct stat self;
  if (::stat(dir.c_str(), &self) != 0) {
    return Failf("failed to check whether %s is in use: %w", dir, Error::Sys("stat", dir, errno));
  }
  auto records = ReadMountInfo(kThreadMountInfo);
  if (!records) return Failf("failed to check whether %s is in use: %w", dir, records.error());
  for (const auto& r : *records) {
    if (r.Type != "overlay") continue;
    for (const std::string& layer : OverlayLayers(r.SuperOptions)) {
      struct stat st;
      if (::stat(layer.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
        return r.MountPoint;
      }
    }
  }
  return std::string();
}

}  // namespace orvane::mount
