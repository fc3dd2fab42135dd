/*
 * Derives the program's directory from the /proc/self/exe link, enlarging the buffer until the
 * whole path fits.
 */
#include "platform/ProgramDirectory.h"

#include <unistd.h>

#include <vector>

namespace parla::platform {

std::string programDirectory() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return ".";
        }
        // readlink() neither terminates nor reports a cut path, so a completely filled buffer may
        // hold only a part and is tried again at double size.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<std::size_t>(n));
            const auto slash = path.rfind('/');
            if (slash == std::string::npos) {
                return ".";
            }
            // "/parla" gives "/", since cutting at the slash would leave nothing.
            return slash == 0 ? std::string("/") : path.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
        if (buf.size() > (1u << 20)) {
            return ".";
        }
    }
}

}  // namespace parla::platform
