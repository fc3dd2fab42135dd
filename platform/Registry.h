// The library's stored values (a registry key with named values), kept in one
// INI-style file: $XDG_CONFIG_HOME/parla/registry.ini (~/.config when unset).
// A key path is a section, a value name a key. Strings are stored as they are,
// DWORDs as decimal text. The file is created with mode 0600 on the first write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parla::platform {

class Registry {
  public:
    // The file in use; empty when neither XDG_CONFIG_HOME nor HOME is set.
    static std::string path();

    // Nothing when the file, the key or the value is missing (or not a number).
    static std::optional<std::string> readString(std::string_view key, std::string_view name);
    static std::optional<std::uint32_t> readDword(std::string_view key, std::string_view name);

    // Creates the folder, the file and the key as needed. False on failure.
    static bool writeString(std::string_view key, std::string_view name, std::string_view value);
    static bool writeDword(std::string_view key, std::string_view name, std::uint32_t value);
};

}  // namespace parla::platform
