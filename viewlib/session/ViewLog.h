// The session library's log, "viewlib.log" in the current directory.
#pragma once

#include "platform/Log.h"

namespace parla::viewlib {

platform::Log& viewlibLog();

}  // namespace parla::viewlib
