/*
 * Reads uncompressed 4:2:0 video from a YUV4MPEG2 file as an endless loop. open checks the stream
 * header, remembers where the first frame begins and reads one frame as a trial. After that, next
 * returns frame after frame and goes back to the remembered place when a read fails. The frame
 * size comes from the header alone, so open must succeed before next is called.
 */
#include "media/video/Y4mReader.h"

#include <charconv>

#include "media/video/CaptureSource.h"

namespace parla::media {
namespace {

constexpr std::string_view kY4mMagic = "YUV4MPEG2";
constexpr std::string_view kFrameMagic = "FRAME";
constexpr std::size_t kMaxHeaderLine = 1024;

bool parseInt(std::string_view s, int* value) {
    if (s.empty()) {
        return false;
    }
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *value);
    // The whole text must be a number, so "25x" is refused.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// One line up to '\n' (not kept), at most kMaxHeaderLine bytes.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    char c;
    while (in.get(c)) {
        if (c == '\n') {
            return true;
        }
        if (line.size() >= kMaxHeaderLine) {
            // Keeps a file without line ends from being read into memory whole. A last line that
            // lacks its '\n' fails as well.
            return false;
        }
        line.push_back(c);
    }
    return false;
}

}  // namespace

bool parseY4mHeader(std::string_view line, Y4mHeader* header) {
    if (line.substr(0, kY4mMagic.size()) != kY4mMagic) {
        return false;
    }
    // Filled apart from the caller's header, which stays untouched on failure. Missing tags keep
    // their defaults: no F means 30:1, while no W leaves 0 and is refused below. Unknown tags are
    // skipped.
    Y4mHeader h;
    std::string_view rest = line.substr(kY4mMagic.size());
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest = rest.substr(start);
        const std::size_t end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        const char tag = token[0];
        const std::string_view value = token.substr(1);
        if (tag == 'W' && !parseInt(value, &h.width)) {
            return false;
        }
        if (tag == 'H' && !parseInt(value, &h.height)) {
            return false;
        }
        if (tag == 'F') {
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos ||
                !parseInt(value.substr(0, colon), &h.rateNumerator) ||
                !parseInt(value.substr(colon + 1), &h.rateDenominator)) {
                return false;
            }
        }
        // 4:2:0 in 8 bits only: not 4:2:2, 4:4:4, mono or "420p10".
        if (tag == 'C' && value != "420" && value != "420jpeg" && value != "420paldv" &&
            value != "420mpeg2") {
            return false;
        }
    }
    // The rate check divides whole numbers: 30000:1001 counts as 29 and passes, 1000:1 is refused.
    if (h.width <= 0 || h.height <= 0 || h.width > kMaxCaptureDimension ||
        h.height > kMaxCaptureDimension || h.rateNumerator <= 0 || h.rateDenominator <= 0 ||
        h.rateNumerator / h.rateDenominator > 240) {
        return false;
    }
    *header = h;
    return true;
}

bool Y4mReader::open(const std::string& path, std::string* error) {
    file_.open(path, std::ios::binary);
    if (!file_) {
        *error = "cannot open " + path;
        return false;
    }
    std::string line;
    if (!readLine(file_, line) || !parseY4mHeader(line, &header_)) {
        *error = path + " is not a 4:2:0 YUV4MPEG2 file";
        return false;
    }
    firstFrame_ = file_.tellg();
    std::vector<std::uint8_t> frame;
    // The trial read proves that next has at least one frame to loop over.
    if (!readFrame(frame)) {
        *error = path + " holds no whole frame";
        return false;
    }
    file_.seekg(firstFrame_);
    return true;
}

bool Y4mReader::readFrame(std::vector<std::uint8_t>& frame) {
    std::string line;
    // Compares the start of the line, since parameters may follow the word FRAME.
    if (!readLine(file_, line) || line.substr(0, kFrameMagic.size()) != kFrameMagic) {
        return false;
    }
    // 640x480 takes 307200 bytes of luma and twice 76800 of chroma, 460800 together.
    frame.resize(static_cast<std::size_t>(header_.frameBytes()));
    return static_cast<bool>(file_.read(reinterpret_cast<char*>(frame.data()),
                                        static_cast<std::streamsize>(frame.size())));
}

bool Y4mReader::next(std::vector<std::uint8_t>& frame) {
    if (readFrame(frame)) {
        return true;
    }
    // A stream that hit its end refuses to seek until its error state is cleared. The second read
    // is not repeated, so a file that has become unreadable ends in false instead of an endless
    // loop.
    file_.clear();
    file_.seekg(firstFrame_);
    return readFrame(frame);
}

}  // namespace parla::media
