/*
 * Turns a UUID, label or type tag into a device path by running blkid and picking one line of its
 * output.
 */
#include "pkg/executil/executil.h"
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

  std::string_view text = TrimSpace(*out);
  std::string_view last;
  size_t start = 0;
  // `<=` gives empty text one harmless pass; after the final line `start` is size + 1, which ends
  // the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!TrimSpace(line).empty()) last = line;
    start = nl + 1;
  }
  if (last.empty()) return Fail(Error::New("no block devices found"));
  // The views point into the program's output, which dies with this call, so the result is copied.
  return std::string(last);
}

}  // namespace orvane::utils
