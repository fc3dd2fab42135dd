/*
 * Keeps named values in a per-user INI file that is loaded afresh for each access, with no copy
 * held between calls. The DWORD methods convert text and go through the string ones, which do the
 * file work under one mutex.
 */
#include "platform/Registry.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <mutex>

#include "platform/IniFile.h"
#include "platform/UserFolders.h"

namespace parla::platform {
namespace {

// Guards against other threads of this process only. It is not recursive, so a method that holds
// it must not call readString() or writeString().
std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string Registry::path() {
    const std::string folder = userConfigFolder();
    return folder.empty() ? folder : folder + "/registry.ini";
}

std::optional<std::string> Registry::readString(std::string_view key, std::string_view name) {
    const std::string file = path();
    if (file.empty()) {
        return std::nullopt;
    }
    std::lock_guard lock(fileMutex());
    const auto ini = IniFile::load(file);
    if (!ini) {
        return std::nullopt;
    }
    const IniEntry* e = ini->find(key, name);
    // An entry with another marker is treated as missing, for readDword() too.
    if (e == nullptr || e->marker != ' ') {
        return std::nullopt;
    }
    return e->value;
}

std::optional<std::uint32_t> Registry::readDword(std::string_view key, std::string_view name) {
    const auto text = readString(key, name);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be a number that fits: "12x" stops early and "4294967296" is out of
    // range, and both give nothing.
    if (ec != std::errc{} || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return v;
}

bool Registry::writeString(std::string_view key, std::string_view name, std::string_view value) {
    const std::string file = path();
    if (file.empty()) {
        return false;
    }
    std::lock_guard lock(fileMutex());
    std::error_code ec;
    const auto dir = std::filesystem::path(file).parent_path();
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return false;
    }
    // Other entries survive because the loaded file is changed and saved as a whole; one that does
    // not load starts empty. Load and save share one hold of the mutex, or two writers could lose
    // each other's values.
    IniFile ini = IniFile::load(file).value_or(IniFile{});
    if (!ini.set(key, name, value)) {
        return false;
    }
    // Files created during the save get no group or other permissions. The mask belongs to the
    // whole process, so it is put back whether or not the save worked.
    const mode_t old = ::umask(077);
    const bool saved = ini.save(file);
    ::umask(old);
    return saved;
}

bool Registry::writeDword(std::string_view key, std::string_view name, std::uint32_t value) {
    return writeString(key, name, std::to_string(value));
}

}  // namespace parla::platform
