// Descriptor-relative building blocks shared by the operations of this
// module (not part of its interface).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::file::detail {

bool HasAnyPrefix(const std::string& name, const std::vector<std::string>& prefixes);

}  // namespace orvane::file::detail
