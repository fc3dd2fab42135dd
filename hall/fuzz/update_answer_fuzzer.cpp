// The page's update answer: split, compared, and its installer name checked;
// then the status line of a download of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hall/HallCore.h"
#include "hall/UpdateSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto check = parla::hall::checkClientVersion(text, "1.0");
    if (check.action == parla::hall::VersionCheck::Action::kUpdate) {
        if (check.fileName.empty() || check.fileName.find('/') != std::string::npos ||
            check.fileName.find("..") != std::string::npos) {
            __builtin_trap();
        }
    }
    const std::string status = parla::hall::updateStatusText(check.url, 123456, 654321);
    if (status.size() > parla::hall::kMaxStatusText) {
        __builtin_trap();
    }
    return 0;
}
