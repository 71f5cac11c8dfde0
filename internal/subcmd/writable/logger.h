// The writable tool's package logger.
#pragma once

#include "pkg/log/logger.h"

namespace orvane::subcmd::writable {

/// The logger "orvane-writable", shared by every part of the tool.
inline log::Logger& logger() {
  static log::Logger& l = log::GetLogger("orvane-writable");
  return l;
}

}  // namespace orvane::subcmd::writable
