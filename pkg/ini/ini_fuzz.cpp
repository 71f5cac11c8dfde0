// Fuzz target of the INI reader: any input must parse or fail cleanly, and
// every value it yields must survive reference replacement and the typed
// readings. Built and run by scripts/fuzz-ini.sh.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool skip : {false, true}) {
    orvane::ini::LoadOptions options;
    options.skip_unparsable_lines = skip;
    auto file = orvane::ini::Parse(input, options);
    if (!file) {
      if (file.error().Text().empty()) __builtin_trap();
      continue;
    }
    for (const auto& name : file->SectionNames()) {
      const orvane::ini::Section& section = file->GetSection(name);
      for (const auto& key : section.Keys()) {
        auto value = section.Value(key);
        if (!value) __builtin_trap();  // every listed key has a value
        int64_t left = 0;
        auto number = orvane::ini::ParseInt(*value, &left);
        if (number && *number != left) __builtin_trap();
        (void)orvane::ini::ParseBool(*value);
      }
    }
  }
  // The integer rule on the raw input too, where every byte can be a digit.
  (void)orvane::ini::ParseInt(input);
  return 0;
}
