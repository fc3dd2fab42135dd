/*
 * Makes a uniquely named folder and removes it with all its contents at destruction, unless it is
 * to be kept. The path is fixed in the constructor, and the other methods only build on it.
 * readFile() and writeFile() work on any path and open files in binary mode, so line ends stay as
 * they are.
 */
#include "testsupport/TempDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace parla::testsupport {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path only
    // after the call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (keep_) {
        return;
    }
    // The overload with an error code reports a failed removal without throwing; an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

void TempDir::write(std::string_view name, std::string_view text) const {
    writeFile(file(name), text);
}

void TempDir::openToOthers() const {
    ::chmod(path_.c_str(), 0755);
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::string_view text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read at once.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace parla::testsupport
