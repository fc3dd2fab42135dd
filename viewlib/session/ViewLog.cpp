/*
 * Keeps the library's one log, constructed on the first call.
 */
#include "viewlib/session/ViewLog.h"

namespace parla::viewlib {

platform::Log& viewlibLog() {
    static platform::Log log;
    return log;
}

}  // namespace parla::viewlib
