// The INI reader and writer of the system ("parla.ini"): keeps comments and
// commented-out entries when it rewrites a file.
//
// Line rules (each line trimmed of blanks, tabs, CR and LF; empty lines skipped):
// - A line starting with "#" or ";" that holds neither "[" nor "=" is a comment
//   line; it is carried, unchanged, by the next entry.
// - Otherwise a leading "#" or ";" is the entry's marker (a commented-out
//   entry); it is dropped and the rest trimmed again.
// - "[name]" is a section line; it also becomes the current section (even when
//   commented out). Text after the first "]" is ignored.
// - "key=value" is a key line of the current section (empty before any section
//   line). Key and value are split at the first "=" and not trimmed further.
// - Any other line produces no entry and is kept as comment text, so that a
//   rewrite never loses it.
// Lookups compare section and key exactly (case-sensitive) and see
// commented-out entries too. Comment lines after the last entry are kept and
// written back at the end of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parla::platform {

struct IniEntry {
    std::string comment;  // comment lines before the entry, each ending with "\n"
    char marker = ' ';    // ' ' ordinary, '#' or ';' commented out
    bool sectionLine = false;
    std::string section;  // for a section line, its own name
    std::string key;      // empty for a section line
    std::string value;    // empty for a section line
};

class IniFile {
  public:
    static IniFile parse(std::string_view text);
    // Nothing when the file cannot be read (or is over 1 MiB).
    static std::optional<IniFile> load(const std::string& path);

    // Every entry written as comment, marker, "[section]" or "key=value", "\n".
    std::string serialize() const;
    bool save(const std::string& path) const;

    // The first key line of that section and key, in file order.
    const IniEntry* find(std::string_view section, std::string_view key) const;
    // Replaces the value of the first match; otherwise inserts a key line right
    // after the section's first entry; otherwise appends a section line and a
    // key line. Refuses texts that would break the line structure (line ends,
    // "=" in a key, "]" in a section name).
    bool set(std::string_view section, std::string_view key, std::string_view value);

    const std::vector<IniEntry>& entries() const { return entries_; }
    const std::string& trailingComment() const { return trailing_; }

  private:
    std::vector<IniEntry> entries_;
    std::string trailing_;  // comment lines after the last entry
};

// The value of the first matching entry; empty when there is none or the file
// cannot be read. Reads the file on every call.
std::string iniGet(std::string_view key, std::string_view section, const std::string& path);

// Sets a value and rewrites the file. A missing file is created (holding just
// that section and key); a file that exists but cannot be read is left alone
// and the call fails.
bool iniSet(std::string_view key, std::string_view section, std::string_view value,
            const std::string& path);

}  // namespace parla::platform
