// Started by the lobby in place of the room client: copies the launch record
// (up to its terminating zero) from the block named by HALL_TEST_BLOCK into
// the file HALL_TEST_OUT (written beside it, then renamed into place).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/NamedSharedMemory.h"

int main() {
    const char* name = std::getenv("HALL_TEST_BLOCK");
    const char* out = std::getenv("HALL_TEST_OUT");
    if (name == nullptr || out == nullptr) {
        return 2;
    }
    parla::platform::NamedSharedMemory block;
    std::string record = "<no block>";
    if (block.open(name, parla::platform::NamedSharedMemory::kLaunchBlockSize, false)) {
        const char* bytes = static_cast<const char*>(block.data());
        const void* zero = std::memchr(bytes, '\0', block.size());
        record = zero == nullptr ? std::string("<no terminator>")
                                 : std::string(bytes, static_cast<const char*>(zero) - bytes);
    }
    const std::string part = std::string(out) + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) {
        return 3;
    }
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
    return std::rename(part.c_str(), out) == 0 ? 0 : 4;
}
