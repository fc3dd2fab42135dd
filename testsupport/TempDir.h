// A fresh folder for one test, removed with its contents when the test ends,
// and the small file helpers the tests use around it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parla::testsupport {

class TempDir {
  public:
    // Made by mkdtemp under the temporary folder as "<prefix>-XXXXXX"; throws
    // std::runtime_error when it cannot be made, so the test fails at once.
    explicit TempDir(std::string_view prefix = "parla-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file or folder in it.
    std::string file(std::string_view name) const;
    std::filesystem::path operator/(std::string_view name) const {
        return std::filesystem::path(path_) / name;
    }
    // Writes a file in it (bytes as they are).
    void write(std::string_view name, std::string_view text) const;
    // For daemons that drop their privileges and must still read their files here.
    void openToOthers() const;
    // Leaves the folder behind at destruction (to look at after a run).
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Replaces the file with text (bytes as they are).
void writeFile(const std::string& path, std::string_view text);

}  // namespace parla::testsupport
