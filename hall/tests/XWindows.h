// Shared by the tests that look at the X display (xdotool): which visible
// windows carry a name, and keys typed into one of them.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace parla::hall::test {

// The standard output of a shell command.
inline std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(p);
    }
    return text;
}

// The ids of the visible windows named exactly name (no quotes or regular
// expression characters in name).
inline std::vector<std::string> visibleWindowsNamed(const std::string& name) {
    std::istringstream lines(
        commandOutput("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null"));
    std::vector<std::string> ids;
    for (std::string id; std::getline(lines, id);) {
        if (!id.empty()) {
            ids.push_back(id);
        }
    }
    return ids;
}

// Gives window the keyboard and types key (an X key name such as Return).
inline bool pressKeyIn(const std::string& window, const std::string& key) {
    return std::system(("xdotool windowfocus --sync " + window + " key " + key).c_str()) == 0;
}

}  // namespace parla::hall::test
