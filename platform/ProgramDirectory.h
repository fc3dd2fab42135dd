// The directory of the running program file (where "parla.ini" lives).
#pragma once

#include <string>

namespace parla::platform {

// The path of /proc/self/exe up to its last "/", without that slash; "." when
// it cannot be read.
std::string programDirectory();

}  // namespace parla::platform
