/*
 * Writes camera frames that are already encoded into a WMV file, without encoding them again.
 * prepare builds the writer and declares its streams, start and stop open and finish files on it,
 * and writeFrame adds a frame stamped with the milliseconds since the start. A non-zero startTick_
 * marks a recording and also carries a start over to the next prepare when no writer exists yet.
 * The methods here hold mutex_ while they touch the handles.
 */
#include "viewlib/record/OwnStreamRecorder.h"

#include <cstring>

namespace parla::viewlib::record {

OwnStreamRecorder::OwnStreamRecorder(const platform::Clock& clock, platform::Log& log)
    : clock_(clock), log_(log) {}

OwnStreamRecorder::~OwnStreamRecorder() {
    std::lock_guard lock(mutex_);
    if (startTick_.load() != 0 && writer_ != nullptr) {
        OsmoStopWMVWriter(writer_);
    }
    startTick_.store(0);
    releaseLocked();
}

void OwnStreamRecorder::releaseLocked() {
    OsmoDestroyWMVWriter(writer_);  // finishes a file that is still being written
    OsmoDestroyAudioCodec(audioCodec_);
    writer_ = nullptr;
    audioCodec_ = nullptr;
    videoStream_ = audioStream_ = -1;
    writerStarted_ = false;
    declared_ = false;
}

void OwnStreamRecorder::declareStreamsLocked() {
    // Reset first, so a missing format block or codec leaves -1 and not an index from an earlier
    // declaration.
    videoStream_ = audioStream_ = -1;
    if (!videoFormat_.empty()) {
        videoStream_ = OsmoWMVWriterAddVideoStream(
            writer_, reinterpret_cast<const BITMAPINFOHEADER*>(videoFormat_.data()),
            static_cast<int>(videoFormat_.size()), kVideoStreamBitRate, kVideoStreamFps,
            kDirectSamples);
    }
    if (audioCodec_ != nullptr) {
        Mp3WaveFormat declared = mp3StreamFormat();
        audioStream_ =
            OsmoWMVWriterAddAudioStream(writer_, &declared.wfx, sizeof declared, kDirectSamples);
    }
    declared_ = true;
}

void OwnStreamRecorder::prepare(const void* formatBlock, int length) {
    std::lock_guard lock(mutex_);
    if (writerStarted_) {
        log_.writef(platform::Log::kInfo, "Record: camera restarted, %s finished",
                    fileName_.c_str());
        OsmoStopWMVWriter(writer_);
        // Without this the check at the end of prepare would start the writer on the same name
        // again, over the file just finished.
        startTick_.store(0);
    }
    releaseLocked();
    writer_ = OsmoCreateWMVWriter();
    if (writer_ == nullptr) {
        // A pending start keeps its tick here, so a later prepare can still begin it.
        return;
    }
    videoFormat_.clear();
    if (formatBlock != nullptr && length >= static_cast<int>(sizeof(BITMAPINFOHEADER))) {
        std::int32_t own = 0;
        std::memcpy(&own, formatBlock, sizeof own);
        // The block's own length wins when it is plausible: with length 60, an own length of 40
        // stores 40 bytes, while 0 or 80 stores all 60.
        const int blockLength =
            own >= static_cast<int>(sizeof(BITMAPINFOHEADER)) && own <= length ? own : length;
        const auto* bytes = static_cast<const std::uint8_t*>(formatBlock);
        videoFormat_.assign(bytes, bytes + blockLength);
    }
    audioFormat_ = mp3StreamFormat();
    audioCodec_ = createMp3Codec(audioFormat_);
    if (audioCodec_ == nullptr) {
        log_.write(platform::Log::kWarn, "Record: no MP3 codec, recordings carry no audio stream");
    }
    declareStreamsLocked();
    // Start came before the camera: the recording begins now.
    if (startTick_.load() != 0 && !fileName_.empty()) {
        writerStarted_ = OsmoStartWMVWriter(writer_, fileName_.c_str()) == 1;
    }
}

std::uint32_t OwnStreamRecorder::start(const char* fileName) {
    std::lock_guard lock(mutex_);
    fileName_ = fileName != nullptr ? fileName : "";
    if (writer_ != nullptr) {
        if (writerStarted_) {
            OsmoStopWMVWriter(writer_);  // a second start finishes the first file
            declared_ = false;
        }
        // Streams declared by prepare are still good for the first start; after a stop they have
        // to be added again.
        if (!declared_) {
            declareStreamsLocked();
        }
        writerStarted_ = OsmoStartWMVWriter(writer_, fileName_.c_str()) == 1;
        if (!writerStarted_) {
            log_.writef(platform::Log::kError, "Record: cannot write %s", fileName_.c_str());
        }
    }
    frames_.store(0);
    const std::uint32_t tick = startTick(clock_.nowMs());
    startTick_.store(tick);
    return tick;
}

int OwnStreamRecorder::stop() {
    std::lock_guard lock(mutex_);
    // The writer itself is kept, so the next start needs no new prepare.
    const int result = OsmoStopWMVWriter(writer_);
    writerStarted_ = false;
    declared_ = false;
    startTick_.store(0);
    return result;
}

void OwnStreamRecorder::writeFrame(const void* data, int length, bool key) {
    std::lock_guard lock(mutex_);
    const std::uint32_t tick = startTick_.load();
    if (tick == 0 || writer_ == nullptr) {
        return;
    }
    // Unsigned subtraction survives the 32-bit wrap: tick 4294967290 and a clock now at 10 give 16
    // ms.
    const auto elapsed =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(clock_.nowMs()) - tick);
    if (OsmoWMVWriterWrite(writer_, videoStream_, elapsed, data, length, key ? 1 : 0) == 1) {
        frames_.fetch_add(1);
    }
}

int OwnStreamRecorder::videoStream() const {
    std::lock_guard lock(mutex_);
    return videoStream_;
}

int OwnStreamRecorder::audioStream() const {
    std::lock_guard lock(mutex_);
    return audioStream_;
}

}  // namespace parla::viewlib::record
