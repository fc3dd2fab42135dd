#include "Wav.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace parla_client {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr std::size_t kMaxFile = 256u << 20;

}  // namespace

std::optional<WavData> readWav(const std::string& path, std::string* why) {
    auto fail = [&](const char* text) {
        if (why != nullptr) {
            *why = text;
        }
        return std::nullopt;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot open");
    }
    std::vector<std::uint8_t> b;
    b.assign(std::istreambuf_iterator<char>(in), {});
    if (b.size() > kMaxFile) {
        return fail("too large");
    }
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        return fail("not a RIFF WAVE file");
    }
    WavData out;
    int bits = 0;
    bool haveFormat = false;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::uint32_t size = le32(b.data() + pos + 4);
        const std::size_t body = pos + 8;
        const std::size_t available = b.size() - body;
        const std::size_t n = std::min<std::size_t>(size, available);
        if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && n >= 16) {
            const std::uint16_t tag = le16(b.data() + body);
            out.channels = le16(b.data() + body + 2);
            out.rate = static_cast<int>(le32(b.data() + body + 4));
            bits = le16(b.data() + body + 14);
            if (tag != 1 && tag != 0xFFFE) {
                return fail("not PCM");
            }
            haveFormat = true;
        } else if (std::memcmp(b.data() + pos, "data", 4) == 0 && haveFormat) {
            if (bits != 16 || out.channels < 1 || out.channels > 16 || out.rate < 1000 ||
                out.rate > 384000) {
                return fail("only 16-bit PCM with 1-16 channels is read");
            }
            const std::size_t count = n / 2 / out.channels * out.channels;
            out.samples.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                out.samples[i] = static_cast<std::int16_t>(le16(b.data() + body + 2 * i));
            }
            return out;
        }
        pos = body + n + (n & 1);
    }
    return fail("no data chunk");
}

std::vector<std::int16_t> toSessionFormat(const WavData& in) {
    const std::size_t frames = in.channels > 0 ? in.samples.size() / in.channels : 0;
    if (frames == 0) {
        return {};
    }
    auto sample = [&](std::size_t frame, int ch) {
        const int c = std::min(ch, in.channels - 1);
        return static_cast<double>(in.samples[frame * in.channels + c]);
    };
    const double step = static_cast<double>(in.rate) / 16000.0;
    const auto outFrames = static_cast<std::size_t>(static_cast<double>(frames) / step);
    std::vector<std::int16_t> out(outFrames * 2);
    for (std::size_t i = 0; i < outFrames; ++i) {
        const double pos = static_cast<double>(i) * step;
        const auto f = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(f);
        const std::size_t g = std::min(f + 1, frames - 1);
        for (int ch = 0; ch < 2; ++ch) {
            const double v = sample(f, ch) * (1.0 - frac) + sample(g, ch) * frac;
            out[2 * i + ch] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
    }
    return out;
}

bool WavWriter::open(const std::string& path, int rate, int channels) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        return false;
    }
    std::uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, static_cast<std::uint16_t>(channels));
    put32(h + 24, static_cast<std::uint32_t>(rate));
    put32(h + 28, static_cast<std::uint32_t>(rate * channels * 2));
    put16(h + 32, static_cast<std::uint16_t>(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    dataBytes_ = 0;
    return std::fwrite(h, 1, sizeof h, file_) == sizeof h;
}

void WavWriter::write(const std::int16_t* samples, std::size_t count) {
    if (file_ == nullptr) {
        return;
    }
    std::vector<std::uint8_t> bytes(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
    }
    dataBytes_ += static_cast<std::uint32_t>(std::fwrite(bytes.data(), 1, bytes.size(), file_));
}

void WavWriter::close() {
    if (file_ == nullptr) {
        return;
    }
    std::uint8_t n[4];
    put32(n, dataBytes_ + 36);
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(n, 1, 4, file_);
    put32(n, dataBytes_);
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(n, 1, 4, file_);
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace parla_client
