/*
 * Turns decoded room pictures into a WMV file of one fixed size. start builds the writer, picks
 * the first encoder that initialises, declares the streams and sets startTick_; onPicture then
 * scales a picture if needed, encodes it and writes it with its elapsed time. stop, the destructor
 * and a repeated start all go through releaseLocked, so no handle is carried from one recording to
 * the next. startTick_ is both the time base and the recording flag, and mutex_ keeps the handles
 * alive while a picture is being encoded.
 */
#include "viewlib/record/RoomVideoRecorder.h"

#include <cstring>

namespace parla::viewlib::record {

namespace {

// No WMV3 encoder exists here: fall back to XVID, then MP42.
constexpr std::uint32_t kEncoderChoices[] = {
    OSMO_FOURCC('W', 'M', 'V', '3'),
    OSMO_FOURCC('X', 'V', 'I', 'D'),
    OSMO_FOURCC('M', 'P', '4', '2'),
};

// Takes the lowest byte first, so 0x44495658 reads "XVID". Code 0 gives four NUL characters, which
// %s prints as nothing.
std::string fourccText(std::uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
    }
    return s;
}

BITMAPINFOHEADER pictureFormat(std::uint32_t compression) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = RoomVideoRecorder::kWidth;
    h.biHeight = RoomVideoRecorder::kHeight;
    h.biPlanes = 1;
    h.biBitCount = RoomVideoRecorder::kBits;
    h.biCompression = compression;
    // Only the uncompressed picture has a size known in advance, 304128 bytes; for a compressed
    // format it stays 0.
    h.biSizeImage = compression == 0 ? RoomVideoRecorder::kImageSize : 0;
    return h;
}

}  // namespace

RoomVideoRecorder::RoomVideoRecorder(const platform::Clock& clock, platform::Log& log)
    : clock_(clock), log_(log) {}

RoomVideoRecorder::~RoomVideoRecorder() {
    stop();
}

void RoomVideoRecorder::releaseLocked() {
    // The writer is stopped while its handle is still valid, and only then destroyed below.
    if (writer_ != nullptr) {
        OsmoStopWMVWriter(writer_);
    }
    OsmoDestroyVideoCodec(encoder_);
    OsmoDestroyAudioCodec(audioCodec_);
    OsmoDestroyWMVWriter(writer_);
    writer_ = encoder_ = audioCodec_ = nullptr;
    codec_ = 0;
    videoStream_ = audioStream_ = -1;
    startTick_.store(0);
}

bool RoomVideoRecorder::createEncoderLocked() {
    const BITMAPINFOHEADER input = pictureFormat(0);
    for (std::uint32_t code : kEncoderChoices) {
        OsmoHandle encoder = OsmoCreateVideoCodec(code);
        if (encoder == nullptr) {
            continue;
        }
        // Cleared for each candidate, so nothing a failed encoder wrote into the block reaches the
        // next one.
        outputFormat_.assign(kFormatBufferBytes, 0);
        const BITMAPINFOHEADER prefill = pictureFormat(code);
        std::memcpy(outputFormat_.data(), &prefill, sizeof prefill);
        if (OsmoInitializeVideoCodec(encoder, 1, &input, sizeof input,
                                     reinterpret_cast<BITMAPINFOHEADER*>(outputFormat_.data()),
                                     kFormatBufferBytes, kBitRate, kKeySeconds, kFrameMs) == 1) {
            // The member takes ownership only on success; a candidate that fails is destroyed
            // below, as nothing else holds its handle.
            encoder_ = encoder;
            codec_ = code;
            return true;
        }
        OsmoDestroyVideoCodec(encoder);
        log_.writef(platform::Log::kWarn, "Record: no %s encoder here, trying the next",
                    fourccText(code).c_str());
    }
    log_.write(platform::Log::kError, "Record: no video encoder works, the room is not recorded");
    return false;
}

std::uint32_t RoomVideoRecorder::start(const char* fileName) {
    std::lock_guard lock(mutex_);
    // Finishes a recording that is still running before its handles are replaced.
    releaseLocked();
    frames_.store(0);
    encoded_.resize(kEncodeBufferBytes);
    writer_ = OsmoCreateWMVWriter();
    // When no encoder works, encoder_ stays null and onPicture drops its pictures.
    if (createEncoderLocked()) {
        std::int32_t length = 0;
        std::memcpy(&length, outputFormat_.data(), sizeof length);
        // The length comes from the block's first int32 and must lie within 40 to 1000, so the
        // writer is not told to read past the buffer: 60 is kept, 0 or 1200 becomes 40.
        if (length < static_cast<int>(sizeof(BITMAPINFOHEADER)) || length > kFormatBufferBytes) {
            length = sizeof(BITMAPINFOHEADER);
        }
        videoStream_ = OsmoWMVWriterAddVideoStream(
            writer_, reinterpret_cast<const BITMAPINFOHEADER*>(outputFormat_.data()), length,
            kVideoStreamBitRate, kVideoStreamFps, kDirectSamples);
    }
    Mp3WaveFormat coded = mp3StreamFormat();
    audioCodec_ = createMp3Codec(coded);
    if (audioCodec_ != nullptr) {
        Mp3WaveFormat declared = mp3StreamFormat();
        audioStream_ =
            OsmoWMVWriterAddAudioStream(writer_, &declared.wfx, sizeof declared, kDirectSamples);
    } else {
        log_.write(platform::Log::kWarn, "Record: no MP3 codec, the recording has no audio stream");
    }
    if (OsmoStartWMVWriter(writer_, fileName) != 1) {
        log_.writef(platform::Log::kError, "Record: cannot write %s",
                    fileName != nullptr ? fileName : "(null)");
    } else {
        log_.writef(platform::Log::kInfo, "Record: room video into %s (%s)", fileName,
                    fourccText(codec_).c_str());
    }
    const std::uint32_t tick = startTick(clock_.nowMs());
    startTick_.store(tick);
    return tick;
}

int RoomVideoRecorder::stop() {
    std::lock_guard lock(mutex_);
    releaseLocked();
    return 0;
}

// For each output pixel, picks one source pixel by integer scaling, without blending. out must
// hold kImageSize bytes.
bool RoomVideoRecorder::scalePicture(const void* pixels, int bytes, const BITMAPINFOHEADER& format,
                                     std::uint8_t* out) {
    const int bits = format.biBitCount;
    const int w = format.biWidth;
    const int h = format.biHeight < 0 ? -format.biHeight : format.biHeight;
    if (pixels == nullptr || format.biCompression != 0 ||
        (bits != 16 && bits != 24 && bits != 32) || w <= 0 || h <= 0 || w > 4096 || h > 4096) {
        return false;
    }
    // Rows are padded to a multiple of 4 bytes: 350 pixels of 24 bits take 1050 bytes, so the
    // stride is 1052.
    const std::size_t stride = (static_cast<std::size_t>(w) * bits / 8 + 3) / 4 * 4;
    // With this many bytes present, every row picked below lies inside the source.
    if (bytes < 0 || static_cast<std::size_t>(bytes) < stride * static_cast<std::size_t>(h)) {
        return false;
    }
    const auto* src = static_cast<const std::uint8_t*>(pixels);
    const bool topDown = format.biHeight < 0;
    constexpr std::size_t kOutStride = kImageSize / kHeight;
    for (int y = 0; y < kHeight; ++y) {
        // Output rows are bottom-up; so are the source's unless topDown.
        const int sy = static_cast<int>(static_cast<long long>(y) * h / kHeight);
        // A top-down source is read from its end: with h 240, output row 0 takes row 239, the
        // bottom line of the picture.
        const std::uint8_t* row =
            src + stride * static_cast<std::size_t>(topDown ? h - 1 - sy : sy);
        std::uint8_t* o = out + kOutStride * static_cast<std::size_t>(y);
        for (int x = 0; x < kWidth; ++x, o += 3) {
            const int sx = static_cast<int>(static_cast<long long>(x) * w / kWidth);
            if (bits == 16) {
                // Little-endian 5-5-5 with blue in the low bits. Each part is shifted up to 8
                // bits, so full white 0x7FFF becomes 248, 248, 248.
                const unsigned v = row[sx * 2] | (row[sx * 2 + 1] << 8);
                o[0] = static_cast<std::uint8_t>((v & 31) << 3);
                o[1] = static_cast<std::uint8_t>(((v >> 5) & 31) << 3);
                o[2] = static_cast<std::uint8_t>(((v >> 10) & 31) << 3);
            } else {
                // Blue, green and red come first at both depths; the fourth byte of a 32-bit pixel
                // is skipped.
                const std::uint8_t* p = row + static_cast<std::size_t>(sx) * (bits / 8);
                o[0] = p[0];
                o[1] = p[1];
                o[2] = p[2];
            }
        }
    }
    return true;
}

void RoomVideoRecorder::onPicture(const void* pixels, int bytes, const BITMAPINFOHEADER& format,
                                  int position) {
    // Checked before locking, so pictures for other positions, or while nothing is recorded, do
    // not wait for the mutex.
    if (position != kRecordedPosition || startTick_.load() == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Read again under the lock, because a stop may have cleared it since the first check.
    const std::uint32_t tick = startTick_.load();
    if (tick == 0 || encoder_ == nullptr || pixels == nullptr) {
        return;
    }
    const void* input = pixels;
    // The height must be +288: a top-down picture with -288 goes through scalePicture, which turns
    // it over. The byte count matters too, since the encoder is told to read kImageSize bytes.
    const bool fixedFormat = format.biWidth == kWidth && format.biHeight == kHeight &&
                             format.biBitCount == kBits && format.biCompression == 0 &&
                             bytes >= kImageSize;
    if (!fixedFormat) {
        scaled_.resize(kImageSize);
        if (!scalePicture(pixels, bytes, format, scaled_.data())) {
            return;
        }
        input = scaled_.data();
    }
    // Goes in as the room in encoded_ and comes back as the size of the encoded frame.
    std::int32_t length = kEncodeBufferBytes;
    std::int32_t key = 0;
    if (OsmoVideoCodecEncode(encoder_, input, kImageSize, encoded_.data(), &length, &key) != 1 ||
        length <= 0) {
        return;
    }
    // Subtracted as unsigned 32-bit values, so the stamp stays right when the clock's low 32 bits
    // wrap during a recording.
    const auto elapsed =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(clock_.nowMs()) - tick);
    // Only samples the writer accepts are counted.
    if (OsmoWMVWriterWrite(writer_, videoStream_, elapsed, encoded_.data(), length, key) == 1) {
        frames_.fetch_add(1);
    }
}

std::uint32_t RoomVideoRecorder::codec() const {
    std::lock_guard lock(mutex_);
    return codec_;
}

}  // namespace parla::viewlib::record
