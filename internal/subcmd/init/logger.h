// The init tool's package logger.
#pragma once

#include "pkg/log/logger.h"

namespace orvane::subcmd::init {

/// The logger "init", shared by every command of the tool.
inline log::Logger& logger() {
  static log::Logger& l = log::GetLogger("init");
  return l;
}

}  // namespace orvane::subcmd::init
