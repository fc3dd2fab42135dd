// INI text from outside: parse, look up, set, and check that what is written
// reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Decimal.h"
#include "platform/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parla::platform::IniFile file = parla::platform::IniFile::parse(text);
    file.find("ROOM", "LOG");
    parla::platform::decimalToInt(text.substr(0, 32));
    file.set("ROOM", "VDEVICE", "2");
    const std::string once = file.serialize();
    const std::string twice = parla::platform::IniFile::parse(once).serialize();
    if (once != twice) {
        __builtin_trap();
    }
    const parla::platform::IniFile reread = parla::platform::IniFile::parse(once);
    const auto* e = reread.find("ROOM", "VDEVICE");
    if (e == nullptr || e->value != "2") {
        __builtin_trap();
    }
    return 0;
}
