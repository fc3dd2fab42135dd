// The session library's log, "viewlib.log" in the current directory (or the
// user's log folder, platform::logFilePath).
#pragma once

#include "platform/Log.h"

namespace parla::viewlib {

inline constexpr const char* kLogFile = "viewlib.log";

platform::Log& viewlibLog();

}  // namespace parla::viewlib
