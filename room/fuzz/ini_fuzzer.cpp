// INI text from outside: parse, look up, set, and check that what is written
// reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Decimal.h"
#include "platform/Ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::IniFile file = platform::IniFile::parse(text);
    file.find("ROOM", "LOG");
    platform::decimalToInt(text.substr(0, 32));
    file.set("ROOM", "VDEVICE", "2");
    const std::string once = file.serialize();
    const std::string twice = platform::IniFile::parse(once).serialize();
    if (once != twice) {
        __builtin_trap();
    }
    const platform::IniFile reread = platform::IniFile::parse(once);
    const auto* e = reread.find("ROOM", "VDEVICE");
    if (e == nullptr || e->value != "2") {
        __builtin_trap();
    }
    return 0;
}
