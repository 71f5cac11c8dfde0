// Fuzz target of the configuration reader: any input must load or fail
// cleanly (bounded depth, no exception, no crash), and what loads must come
// back unchanged through the file text. Built and run by
// scripts/fuzz-writable-config.sh.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/subcmd/writable/config.h"
#include "pkg/utils/space.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::subcmd::writable;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = orvane::utils::TrimSpace(input);
  if (text.size() > input.size()) __builtin_trap();
  auto parsed = ParseConfig(text);
  if (!parsed) {
    if (parsed.error().Text().empty()) __builtin_trap();
    return 0;
  }
  auto written = MarshalConfig(*parsed);
  if (!written) __builtin_trap();
  auto again = ParseConfig(*written);
  if (!again || !(*again == *parsed)) __builtin_trap();
  auto rewritten = MarshalConfig(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
