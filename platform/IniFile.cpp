/*
 * Turns settings text into an ordered list of entries and back, so that one value can change while
 * the comments around it survive. Parsing carries a current section and a block of pending comment
 * text from line to line; each new entry takes the pending block, and what is left at the end
 * becomes the trailing comment. Lookups and edits scan the list in order, so the first duplicate
 * wins. The free functions load the whole file on each call, and setting a value writes it all
 * back.
 */
#include "platform/IniFile.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace parla::platform {

namespace {

// A settings file is small; anything bigger is not read.
constexpr std::size_t kMaxFileSize = 1 << 20;
// With "\r" among the blanks, CRLF files parse like LF ones; they are written back with plain
// "\n".
constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into the caller's characters, not a copy, so it must not outlive them.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

IniFile IniFile::parse(std::string_view text) {
    IniFile file;
    std::string pending;
    std::string current;
    std::size_t pos = 0;
    // A last line without "\n" sets pos to size + 1, which ends the loop; a text ending in "\n"
    // yields one more empty line, which is skipped.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view raw = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (raw.empty()) {
            continue;
        }
        std::string_view line = raw;
        char marker = ' ';
        if (line.front() == '#' || line.front() == ';') {
            // "# see below" has neither character and is stored as a comment, while "# port=1"
            // continues as key "port" with marker '#'.
            if (line.find_first_of("[=") == std::string_view::npos) {
                pending.append(raw);
                pending += '\n';
                continue;
            }
            marker = line.front();
            line = trim(line.substr(1));
        }
        IniEntry entry;
        entry.marker = marker;
        if (!line.empty() && line.front() == '[') {
            std::string_view name = line.substr(1);
            // Without a "]" find gives npos and substr takes the whole rest, so "[net" is read as
            // section "net".
            name = name.substr(0, name.find(']'));
            entry.sectionLine = true;
            entry.section = std::string(name);
            current = entry.section;
        } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
            entry.section = current;
            entry.key = std::string(line.substr(0, eq));
            entry.value = std::string(line.substr(eq + 1));
        } else {
            // Neither a section nor a key: kept as comment text.
            pending.append(raw);
            pending += '\n';
            continue;
        }
        entry.comment = std::move(pending);
        // A moved-from string has unspecified contents; clearing it keeps this comment from
        // showing up again on the next entry.
        pending.clear();
        file.entries_.push_back(std::move(entry));
    }
    file.trailing_ = std::move(pending);
    return file;
}

std::optional<IniFile> IniFile::load(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    bool ok = true;
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        text.append(buf, n);
        // A short read means either end of file or an error; ferror tells them apart, so a partly
        // read file is not parsed as if complete.
        if (n < sizeof buf) {
            ok = std::ferror(f) == 0;
            break;
        }
        if (text.size() > kMaxFileSize) {
            ok = false;
            break;
        }
    }
    std::fclose(f);
    if (!ok) {
        return std::nullopt;
    }
    return parse(text);
}

std::string IniFile::serialize() const {
    std::string out;
    for (const auto& e : entries_) {
        out += e.comment;
        // An ordinary entry's marker is a blank, so its line starts with one space; parse trims it
        // off again. Empty lines are not stored and so vanish on a rewrite.
        out += e.marker;
        if (e.sectionLine) {
            out += '[';
            out += e.section;
            out += ']';
        } else {
            out += e.key;
            out += '=';
            out += e.value;
        }
        out += '\n';
    }
    out += trailing_;
    return out;
}

bool IniFile::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    const std::string text = serialize();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Forces buffered bytes out now, so that a write error shows in the stream state returned
    // below.
    out.flush();
    return static_cast<bool>(out);
}

const IniEntry* IniFile::find(std::string_view section, std::string_view key) const {
    for (const auto& e : entries_) {
        if (!e.sectionLine && e.section == section && e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

bool IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
    // Checked before anything changes: a line end would split the entry on the next parse, "="
    // would move the key's end, and "]" would cut the section name short.
    if (key.empty() || hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value) ||
        key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos) {
        return false;
    }
    for (auto& e : entries_) {
        if (!e.sectionLine && e.section == section && e.key == key) {
            // Marker and comment stay as they are, so a commented-out entry remains commented out
            // with the new value.
            e.value = std::string(value);
            return true;
        }
    }
    IniEntry line;
    line.section = std::string(section);
    line.key = std::string(key);
    line.value = std::string(value);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->section == section) {
            // Goes after the section's first entry, normally its "[name]" line, so adding a and
            // then b gives b before a. The insertion invalidates the iterator, hence the immediate
            // return.
            entries_.insert(std::next(it), std::move(line));
            return true;
        }
    }
    IniEntry head;
    head.sectionLine = true;
    head.section = std::string(section);
    entries_.push_back(std::move(head));
    entries_.push_back(std::move(line));
    return true;
}

std::string iniGet(std::string_view key, std::string_view section, const std::string& path) {
    const auto file = IniFile::load(path);
    if (!file) {
        return {};
    }
    const IniEntry* e = file->find(section, key);
    // The entry lives inside the local file object, so its value is copied out before that is
    // destroyed.
    return e != nullptr ? e->value : std::string();
}

bool iniSet(std::string_view key, std::string_view section, std::string_view value,
            const std::string& path) {
    std::optional<IniFile> file = IniFile::load(path);
    if (!file) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as existing. Errors
        // other than "not found" also end here, which keeps an unreadable file from being replaced
        // by a nearly empty one.
        if (std::filesystem::symlink_status(path, ec).type() !=
            std::filesystem::file_type::not_found) {
            return false;
        }
        file.emplace();
    }
    if (!file->set(section, key, value)) {
        return false;
    }
    return file->save(path);
}

}  // namespace parla::platform
