/*
 * Picks the output folder, builds file names from the room name and the time, and drives the
 * recorder and the snapshot export. userFolder and fileStem supply the parts that recordingPath
 * and snapshotPath join. RoomRecording::start and saveSnapshot take such a finished path and make
 * its folder themselves. RoomRecording tracks one recording at a time.
 */
#include "room/window/RoomRecording.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "media/Osmo.h"
#include "platform/CodePage.h"

namespace parla::room {

namespace {

// An unset or empty HOME gives /tmp, so folders built on it do not land directly under the root.
std::string home() {
    const char* h = std::getenv("HOME");
    return h != nullptr && h[0] != '\0' ? h : "/tmp";
}

// XDG_VIDEOS_DIR="$HOME/Videos" lines of user-dirs.dirs.
std::string fromUserDirs(const char* variable) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string file =
        (config != nullptr && config[0] != '\0' ? std::string(config) : home() + "/.config") +
        "/user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    const std::string key = std::string(variable) + "=\"";
    while (std::getline(in, line)) {
        // The length test keeps the closing quote apart from the opening one: a line holding just
        // XDG_VIDEOS_DIR=" is 16 bytes, as long as the key, and is skipped.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // Only a leading $HOME is expanded (5 characters). A value that is still not absolute is
        // passed over and the search goes on.
        if (value.rfind("$HOME", 0) == 0) {
            value = home() + value.substr(5);
        }
        if (!value.empty() && value[0] == '/') {
            return value;
        }
    }
    return {};
}

bool makeFolderFor(const std::string& path, std::string& error) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        // An existing folder is no error here, and a path without a folder part leaves ec clear.
        std::filesystem::create_directories(folder, ec);
    }
    if (ec) {
        error = "cannot make " + folder.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

std::string userFolder(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    if (set != nullptr && set[0] == '/') {
        return set;
    }
    std::string listed = fromUserDirs(variable);
    return listed.empty() ? home() + "/" + fallback : listed;
}

std::string fileStem(const std::string& roomName, std::int32_t roomId) {
    const std::string name = platform::sanitizeUtf8(roomName);
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        // The length comes from the lead byte alone, so this step needs well-formed UTF-8: 0xE5
        // gives 3.
        const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // Tested before appending, so no character is split: 21 three-byte characters make 63
        // bytes and the next one ends the loop.
        if (out.size() + len > 64) {
            break;
        }
        if (len == 1) {
            const bool bad = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' ||
                             c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
            // Dots and spaces are dropped until something has been kept, so "..a/b" becomes "a_b".
            if (!(out.empty() && (c == '.' || c == ' '))) {
                out += bad ? '_' : static_cast<char>(c);
            }
        } else {
            out.append(name, i, len);
        }
        i += len;
    }
    // Runs after the cut, which may itself leave a space or dot at the end.
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "room" + std::to_string(roomId) : out;
}

std::string timeStamp(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::string recordingPath(const std::string& folder, const std::string& stem, std::time_t when) {
    return folder + "/" + stem + "-" + timeStamp(when) + ".wmv";
}

std::string snapshotPath(const std::string& folder, const std::string& stem, int mic,
                         std::time_t when) {
    return folder + "/" + stem + "-mic" + std::to_string(mic) + "-" + timeStamp(when) + ".jpg";
}

RoomRecording::~RoomRecording() {
    stop();
}

bool RoomRecording::start(const std::string& path) {
    // Ends a running recording first; if a later step fails, recording_ is therefore already
    // false.
    stop();
    error_.clear();
    if (!makeFolderFor(path, error_)) {
        return false;
    }
    // The library gets the name in the code page, while path_ keeps the UTF-8 form.
    const std::string ansi = platform::utf8ToCodePage(path);
    if (session_.recordStart(ansi.c_str(), kRoomVideoMode) == 0) {
        error_ = "no session to record";
        return false;
    }
    recording_ = true;
    startMs_ = clock_.nowMs();
    path_ = path;
    return true;
}

// Leaves path_ as it is, so the last file can still be named after the recording ends.
void RoomRecording::stop() {
    if (!recording_) {
        return;
    }
    session_.recordStop(kRoomVideoMode);
    recording_ = false;
}

std::string RoomRecording::markText() const {
    if (!recording_) {
        return {};
    }
    // 65 seconds read as 01:05, 3725 seconds as 1:02:05.
    const std::int64_t s = elapsedMs() / 1000;
    char buf[64];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%s %lld:%02lld:%02lld", kRecordingMarkText,
                      static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                      static_cast<long long>(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%s %02lld:%02lld", kRecordingMarkText,
                      static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    }
    return buf;
}

int saveSnapshot(CSingleDrawObject& draw, const std::string& path) {
    std::vector<std::uint8_t> pixels;
    BITMAPINFOHEADER header{};
    // The pixels are copied inside the callback, so the folder and file work is done after paint
    // has returned.
    const bool copied = draw.paint([&](const FrameView& v) {
        header.biSize = sizeof header;
        header.biWidth = v.width;
        // In a bitmap header a positive height means bottom-up rows and a negative one top-down
        // rows.
        header.biHeight = v.bottomUp ? v.height : -v.height;
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biSizeImage = static_cast<std::uint32_t>(v.stride * v.height);
        pixels.assign(v.pixels, v.pixels + static_cast<std::size_t>(v.stride) * v.height);
    });
    if (!copied || pixels.empty() || header.biWidth <= 0) {
        return 0;
    }
    std::string error;
    if (!makeFolderFor(path, error)) {
        return -1;
    }
    const std::string ansi = platform::utf8ToCodePage(path);
    return OsmoBmpArrayToJpegFile(ansi.c_str(), pixels.data(), 1, &header, kSnapshotQuality);
}

}  // namespace parla::room
