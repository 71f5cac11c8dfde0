/*
 * Finds the device for a UUID=, LABEL= or TYPE= tag by running blkid and taking the last non-blank
 * line it prints.
 */
#include "pkg/executil/executil.h"
#include "pkg/format/split.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::utils {

Result<std::string> GetDeviceFromBlkid(std::string_view spec) {
  if (!spec.starts_with("UUID=") && !spec.starts_with("LABEL=") && !spec.starts_with("TYPE=")) {
    return Fail(Error::New("failed to get block devices"));
  }
  auto out = executil::GetOutput(
      executil::Command(std::string(kBlkidPath), {"-l", "-o", "device", "-t", std::string(spec)}));
  if (!out) return Failf("failed to get block devices: %w", out.error());

  // This trim also cleans the end of the last line, so "/dev/a\r\n/dev/b\r\n" gives "/dev/b"
  // without a further trim.
  std::string_view text = TrimSpace(*out);
  std::string_view last;
  for (std::string_view line : format::Split(text, '\n')) {
    if (!TrimSpace(line).empty()) last = line;
  }
  if (last.empty()) return Fail(Error::New("no block devices found"));
  return std::string(last);
}

}  // namespace orvane::utils
