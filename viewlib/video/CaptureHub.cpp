/*
 * Turns raw pictures, from a capture device or a drawn still picture, into a local preview and
 * encoded units for subscriber slots. A start settles the raw format first, then opens an encoder
 * for it, then lets still frames flow, because the encoder takes its size from that format. Both
 * sources end in onFrame, which encodes under encoderMutex_ when somebody needs the result and
 * afterwards calls the preview callback under callbackMutex_. A rate change replaces the encoder
 * under the same encoder mutex, so it falls between two frames.
 */
#include "viewlib/video/CaptureHub.h"

#include <cstring>

#include "platform/MessageBox.h"
#include "viewlib/video/VideoPlayer.h"
#include "viewlib/video/VideoSender.h"

namespace parla::viewlib {

namespace {
constexpr int kMaxCameras = 32;
constexpr int kNameEntry = 256;  // UTF-16 units of one device name entry

BITMAPINFOHEADER rawFormat(int width, int height, int depth) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<std::uint16_t>(depth);
    h.biCompression = 0;
    // Rows are padded to a multiple of 4 bytes: 322 pixels at 24 bits take 966 bytes, padded to
    // 968. onFrame refuses buffers smaller than the resulting biSizeImage.
    const std::uint32_t stride = static_cast<std::uint32_t>((width * depth / 8 + 3) / 4 * 4);
    h.biSizeImage = stride * static_cast<std::uint32_t>(height);
    return h;
}

const char* fourccName(std::uint32_t f) {
    if (f == kFourccWmv3) {
        return "WMV3";
    }
    return f == kFourccMp42 ? "MP42" : "XVID";
}
}  // namespace

std::uint32_t codecFourcc(std::int32_t codecParam) {
    if (codecParam == VIDEO_CODEC_WMV3) {
        return kFourccWmv3;
    }
    return codecParam == VIDEO_CODEC_MP42 ? kFourccMp42 : kFourccXvid;
}

// Our own picture for a session without a camera: a dark field with a lighter
// frame and a lens-like ring in the middle, so the viewers see "no camera"
// rather than a frozen face.
std::vector<std::uint8_t> drawStillPicture() {
    // Must agree with rawFormat at 24 bits, or onFrame would drop the picture as too small: 352 *
    // 3 = 1056 bytes a row, 304128 in all.
    const int stride = (kStillWidth * 3 + 3) / 4 * 4;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * kStillHeight);
    for (int y = 0; y < kStillHeight; ++y) {
        for (int x = 0; x < kStillWidth; ++x) {
            std::uint8_t* p = px.data() + y * stride + x * 3;
            const int dx = x - kStillWidth / 2;
            const int dy = y - kStillHeight / 2;
            const int r2 = dx * dx + dy * dy;
            std::uint8_t b = 70, g = 48, r = 40;  // BGR
            // The tests run from the border inwards and compare squared distances, so no root is
            // needed: the ring covers radii from 50 up to 62, the disc those below 24.
            if (x < 8 || y < 8 || x >= kStillWidth - 8 || y >= kStillHeight - 8) {
                b = 150, g = 120, r = 110;
            } else if (r2 >= 50 * 50 && r2 < 62 * 62) {
                b = 200, g = 190, r = 185;
            } else if (r2 < 24 * 24) {
                b = 120, g = 100, r = 95;
            }
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    }
    return px;
}

// createdMs_ is the zero point of the unit timestamps, so they run on across camera restarts. The
// two large buffers are allocated once and reused for each frame.
CaptureHub::CaptureHub(const platform::Clock& clock, platform::Log& log)
    : clock_(clock),
      log_(log),
      createdMs_(clock.nowMs()),
      encodeBuffer_(std::make_unique<std::uint8_t[]>(kEncodeCapacity)),
      unitBuffer_(std::make_unique<std::uint8_t[]>(SubscriberSlot::kUnitCapacity)),
      still_(drawStillPicture()) {}

// Capture stops before its handle is destroyed, since the capture callback holds a pointer to this
// object.
CaptureHub::~CaptureHub() {
    stopCamera();
    if (capture_ != nullptr) {
        OsmoDestroyVideo(capture_);
        capture_ = nullptr;
    }
}

// onFrame holds the same mutex while it calls the callback, so once this returns the previous
// callback is no longer running. Calling this from inside the callback would deadlock. Null turns
// the preview off.
void CaptureHub::setFrameCallback(ClarvoFrameCallback callback, void* user) {
    std::lock_guard lock(callbackMutex_);
    callback_ = callback;
    user_ = user;
}

void CaptureHub::box(const Camera& c, const char* en, const char* ch) {
    platform::showMessageBox(c.english ? en : ch,
                             c.english ? kVideoErrorTitleEn : kVideoErrorTitleCh,
                             platform::kMbOk | platform::kMbIconError);
}

// Also serves as a restart, as it stops whatever runs first. A missing or failing device is not a
// failure here, because the still picture takes over; only the lack of a working encoder returns
// false.
bool CaptureHub::startCamera(const Camera& c) {
    stopCamera();
    const std::uint32_t wanted = codecFourcc(c.codec);
    int depth = c.depth;
    if (wanted == kFourccXvid &&
        ((c.width == 640 && c.height == 480) || (c.width == 704 && c.height == 576))) {
        depth = 16;
    }
    // The fallback also keeps the divisions by fps_ below from dividing by zero.
    fps_ = c.fps > 0 ? c.fps : 25;
    input_ = rawFormat(c.width, c.height, depth);
    noCamera_.store(false);

    if (capture_ == nullptr) {
        capture_ = OsmoCreateVideo();
    }
    // Goes in as the room in names and comes back as the number of devices. A failed listing sets
    // it to 0, so no device index passes the check below.
    std::int32_t count = kMaxCameras;
    std::vector<char16_t> names(static_cast<std::size_t>(kMaxCameras) * kNameEntry);
    if (capture_ == nullptr || OsmoRefreshVideoDeviceList(capture_, names.data(), &count, 1) != 1) {
        count = 0;
    }
    bool cameraRunning = false;
    if (c.device >= 0 && c.device < count) {
        if (OsmoSelectVideoDevice(capture_, c.device) != 1) {
            box(c, kVideoDeviceErrorEn, kVideoDeviceErrorCh);
        } else {
            VIDEOINFOHEADER format{};
            // In units of 100 ns: 25 fps gives 400000, which is 40 ms.
            format.AvgTimePerFrame = 10000000 / fps_;
            format.bmiHeader = input_;
            if (OsmoVideoStartCapture(capture_, nullptr, nullptr, &CaptureHub::captureCallback,
                                      &format, this) == 1) {
                cameraRunning = true;
            } else {
                box(c, kVideoRecordErrorEn, kVideoDeviceErrorCh);
            }
        }
    }
    // noCamera_ and input_ have to change before openEncoder, which reads both for the frame
    // interval and the picture size.
    if (!cameraRunning) {
        noCamera_.store(true);
        input_ = rawFormat(kStillWidth, kStillHeight, 24);
        log_.writef(platform::Log::kInfo, "no camera %d of %d: the still picture is sent", c.device,
                    count);
    }

    {
        // The camera may already deliver frames at this point. Until the encoder is open, onFrame
        // finds encoder_ null and only previews them.
        std::lock_guard lock(encoderMutex_);
        bool ok = openEncoder(wanted, c.kbps);
        if (!ok && wanted == kFourccWmv3) {
            // No WMV3 encoder on this platform: the next codec that works.
            for (std::uint32_t f : {kFourccXvid, kFourccMp42}) {
                if (openEncoder(f, c.kbps)) {
                    log_.writef(platform::Log::kWarn,
                                "video encoder WMV3 is not available, %s is used instead",
                                fourccName(f));
                    ok = true;
                    break;
                }
            }
        }
        // running_ is still false from stopCamera, and the still-picture thread has not been
        // started, so only the capture needs undoing.
        if (!ok) {
            if (cameraRunning) {
                OsmoVideoStopCapture(capture_);
            }
            box(c, kVideoCodecErrorEn, kVideoCodecErrorCh);
            return false;
        }
    }
    if (recorder_ != nullptr) {
        std::lock_guard lock(encoderMutex_);
        recorder_->prepare(format_.data(), static_cast<int>(formatLength_));
    }
    if (!cameraRunning) {
        stillThread_.start("video-still", [this] { stillPictureLoop(); });
    }
    running_.store(true);
    return true;
}

// Closes the current encoder first, so after a failure encoder_ is null, while fourcc_, kbps_ and
// frameMs_ keep their former values.
bool CaptureHub::openEncoder(std::uint32_t fourcc, int kbps) {
    closeEncoder();
    OsmoHandle e = OsmoCreateVideoCodec(fourcc);
    if (e == nullptr) {
        return false;
    }
    format_.fill(0);
    BITMAPINFOHEADER out{};
    out.biSize = sizeof out;
    out.biWidth = input_.biWidth;
    out.biHeight = input_.biHeight;
    out.biPlanes = 1;
    out.biBitCount = input_.biBitCount;
    out.biCompression = fourcc;
    std::memcpy(format_.data(), &out, sizeof out);
    // The still picture comes every 100 ms whatever the frame rate: told 1000 / fps, the
    // encoder would make a key unit every 10 s instead of 4 (and undershoot the bit rate).
    const int frameMs = noCamera_.load() ? kStillPeriodMs : 1000 / fps_;
    // A result of 0 means failure. The rate is passed in bit/s, and the interval is at least 1 ms
    // because 1000 / fps_ gives 0 above 1000 fps.
    if (OsmoInitializeVideoCodec(e, 1, &input_, sizeof input_,
                                 reinterpret_cast<BITMAPINFOHEADER*>(format_.data()),
                                 static_cast<std::int32_t>(kFormatCapacity), kbps * 1000,
                                 kKeySeconds, frameMs > 0 ? frameMs : 1) == 0) {
        OsmoDestroyVideoCodec(e);
        return false;
    }
    // The block starts with its header's biSize, read back here as the length of the whole block,
    // including codec data behind the header. A value outside the buffer's bounds falls back to
    // the bare header.
    std::uint32_t length = 0;
    std::memcpy(&length, format_.data(), sizeof length);
    formatLength_ = length >= sizeof(BITMAPINFOHEADER) && length <= kFormatCapacity
                        ? length
                        : sizeof(BITMAPINFOHEADER);
    encoder_ = e;
    fourcc_ = fourcc;
    kbps_ = kbps;
    frameMs_ = frameMs > 0 ? frameMs : 1;
    return true;
}

void CaptureHub::closeEncoder() {
    if (encoder_ != nullptr) {
        OsmoDeinitializeVideoCodec(encoder_);
        OsmoDestroyVideoCodec(encoder_);
        encoder_ = nullptr;
    }
}

// Frame sources stop before the encoder closes. A frame that still arrives late sees the null
// encoder_ under the mutex and is not encoded.
void CaptureHub::stopCamera() {
    stillThread_.stop();
    if (capture_ != nullptr) {
        OsmoVideoStopCapture(capture_);
    }
    std::lock_guard lock(encoderMutex_);
    closeEncoder();
    running_.store(false);
}

// Without an encoder the new rate is not remembered; the next startCamera brings its own.
// Reopening uses fourcc_, the codec really in use, so after a fallback from WMV3 the fallback
// codec is kept.
void CaptureHub::setBitrate(int kbps) {
    std::lock_guard lock(encoderMutex_);
    if (encoder_ == nullptr || kbps <= 0 || kbps == kbps_) {
        return;
    }
    const std::uint32_t f = fourcc_;
    if (!openEncoder(f, kbps)) {
        log_.writef(platform::Log::kError, "video encoder could not change to %d kbit/s", kbps);
    }
}

// Unlike the two getters below, this keeps reporting the last rate after the encoder has closed.
int CaptureHub::bitrateKbps() const {
    std::lock_guard lock(encoderMutex_);
    return kbps_;
}

int CaptureHub::encoderFrameMs() const {
    std::lock_guard lock(encoderMutex_);
    return encoder_ != nullptr ? frameMs_ : 0;
}

std::uint32_t CaptureHub::encoderFourcc() const {
    std::lock_guard lock(encoderMutex_);
    return encoder_ != nullptr ? fourcc_ : 0;
}

// Takes the first slot that opens. The mutex keeps the slot states and subscribers_ in step;
// onFrame reads that count to decide whether encoding is worthwhile.
int CaptureHub::registerSubscriber() {
    std::lock_guard lock(subscribersMutex_);
    for (int i = 0; i < kSubscribers; ++i) {
        if (slots_[static_cast<std::size_t>(i)].open()) {
            subscribers_.fetch_add(1);
            return i;
        }
    }
    return -1;
}

void CaptureHub::unregisterSubscriber(int index) {
    std::lock_guard lock(subscribersMutex_);
    // A bad index or a slot already free is ignored, so a repeated call does not lower the count
    // twice.
    if (index >= 0 && index < kSubscribers &&
        slots_[static_cast<std::size_t>(index)].kind() != SubscriberSlot::kFree) {
        slots_[static_cast<std::size_t>(index)].close();
        subscribers_.fetch_sub(1);
    }
}

SubscriberSlot* CaptureHub::slot(int index) {
    if (index < 0 || index >= kSubscribers) {
        return nullptr;
    }
    return &slots_[static_cast<std::size_t>(index)];
}

void CaptureHub::captureCallback(double, const void* image, std::int32_t bytes, void* user) {
    if (image != nullptr && bytes > 0) {
        static_cast<CaptureHub*>(user)->onFrame(static_cast<const std::uint8_t*>(image),
                                                static_cast<std::size_t>(bytes));
    }
}

void CaptureHub::stillPictureLoop() {
    while (!stillThread_.stopRequested()) {
        onFrame(still_.data(), still_.size());
        // The pause follows the work, so the real period is 100 ms plus the time onFrame took.
        stillThread_.sleepFor(kStillPeriodMs);
    }
}

void CaptureHub::onFrame(const std::uint8_t* image, std::size_t bytes) {
    // The callback receives a pointer to this local copy, so the pointer is valid only during the
    // call.
    const BITMAPINFOHEADER format = input_;
    if (bytes < format.biSizeImage) {
        return;  // not the size that was asked for
    }
    const bool sending = sendingEnabled_.load() && sendingPermitted_.load();
    const bool recording = recorder_ != nullptr && recorder_->recording();
    // Recording alone is enough to encode, even with sending off, but either way there must be a
    // subscriber.
    if ((sending || recording) && subscribers_.load() > 0) {
        std::lock_guard lock(encoderMutex_);
        std::int32_t length = static_cast<std::int32_t>(kEncodeCapacity);
        std::int32_t key = 0;
        if (encoder_ != nullptr &&
            OsmoVideoCodecEncode(encoder_, image, static_cast<std::int32_t>(format.biSizeImage),
                                 encodeBuffer_.get(), &length, &key) != 0 &&
            length > 0) {
            if (recording) {
                recorder_->writeFrame(encodeBuffer_.get(), length, key != 0);
            }
            // The unit: timestamp, key byte, the format block of key units, the frame.
            const std::size_t block = key != 0 ? formatLength_ : 0;
            // Key units carry the format block so that a receiver can begin decoding there. With a
            // 40-byte block and a 5000-byte frame, a key unit is the prefix plus 5040 bytes, any
            // other the prefix plus 5000. Units above the slot capacity are not offered, though
            // the recorder already has the frame.
            const std::size_t total = kUnitPrefixSize + block + static_cast<std::size_t>(length);
            if (sending && total <= SubscriberSlot::kUnitCapacity) {
                std::uint8_t* u = unitBuffer_.get();
                // Milliseconds cut to 32 bits, so the value wraps to 0 after about 49.7 days.
                const auto timestamp = static_cast<std::uint32_t>(clock_.nowMs() - createdMs_);
                std::memcpy(u, &timestamp, sizeof timestamp);
                u[4] = key != 0 ? 1 : 0;
                std::memcpy(u + kUnitPrefixSize, format_.data(), block);
                std::memcpy(u + kUnitPrefixSize + block, encodeBuffer_.get(),
                            static_cast<std::size_t>(length));
                encoded_.fetch_add(1);
                const std::span<const std::uint8_t> unit(u, total);
                for (SubscriberSlot& s : slots_) {
                    if (s.kind() == SubscriberSlot::kEncodedUnits) {
                        // encoderMutex_ is still held here, so time spent waiting on a slot delays
                        // this frame's preview and any rate change.
                        s.offer(unit, key != 0, std::chrono::milliseconds(kPushWaitMs));
                    }
                }
            }
        }
    }
    // The encoder mutex is released by now, so the callback may call setBitrate or the encoder
    // getters. The preview does not depend on sending, recording or a working encoder.
    std::lock_guard lock(callbackMutex_);
    if (callback_ != nullptr) {
        shown_.fetch_add(1);
        callback_(image, static_cast<std::int32_t>(format.biSizeImage), &format, user_, -1, -1);
    }
}

}  // namespace parla::viewlib
