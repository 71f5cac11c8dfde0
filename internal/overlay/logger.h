// The merger's package logger.
#pragma once

#include "pkg/log/logger.h"

namespace orvane::overlay {

/// The logger "internal/overlay", looked up once.
inline log::Logger& logger() {
  static log::Logger& l = log::GetLogger("internal/overlay");
  return l;
}

}  // namespace orvane::overlay
