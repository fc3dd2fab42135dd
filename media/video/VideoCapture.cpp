/*
 * Keeps the device list, the selected source and the running delivery of one capture object.
 * Listing comes first, then a selection opens a source, and a start fits that source to the wanted
 * picture and connects it to a new FrameDelivery. Public operations refuse to run inside the frame
 * callback and then take lock_; the methods ending in Locked expect it to be held. Stopping drops
 * the delivery but keeps the source, so a capture can start again without a new selection.
 */
#include "media/video/VideoCapture.h"

#include <algorithm>
#include <cstring>

#include "media/core/Settings.h"
#include "media/video/TestSource.h"
#include "media/video/V4l2Source.h"
#include "platform/CodePage.h"
#include "platform/Debug.h"
#include "platform/Process.h"

namespace parla::media {
namespace {

bool supportedBits(int bits) {
    return bits == 16 || bits == 24 || bits == 32;
}

}  // namespace

const Capability* chooseCapability(std::vector<Capability>& caps, int wantedWidth,
                                   int wantedHeight) {
    if (caps.empty()) {
        return nullptr;
    }
    // The sort reorders the caller's list, and the result points into it, so the list must outlive
    // the result. Being stable, it keeps the device's order among formats of one size, and the
    // first listed wins.
    std::stable_sort(caps.begin(), caps.end(), [](const Capability& a, const Capability& b) {
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    // With 320x240, 640x480 and 1280x720, a wish for 640x360 gives 640x480; a wish for 1920x1080
    // is covered by none and gives 1280x720.
    for (const Capability& c : caps) {
        if (c.width >= wantedWidth && c.height >= wantedHeight) {
            return &c;
        }
    }
    return &caps.back();
}

VideoCapture::VideoCapture() : VideoCapture(systemV4l2Io(), platform::steadyClock(), true) {}

VideoCapture::VideoCapture(V4l2Io& io, const platform::Clock& clock, bool pacedTestSource)
    : io_(io), clock_(clock), pacedTestSource_(pacedTestSource) {
    std::lock_guard lock(lock_);
    // Lists the devices at once, so a device can be selected without a refresh before it.
    enumerateLocked(kMaxVideoDevices);
}

VideoCapture::~VideoCapture() {
    std::lock_guard lock(lock_);
    releaseSelectionLocked();
}

void VideoCapture::enumerateLocked(int capacity) {
    devices_.clear();
    // A capacity of zero gives an empty list, and more than kMaxVideoDevices is cut to that
    // number.
    const int limit = std::min(capacity, kMaxVideoDevices);
    for (const std::string& path : io_.devicePaths()) {
        if (static_cast<int>(devices_.size()) >= limit) {
            break;
        }
        std::string name = v4l2CaptureCardName(io_, path);
        if (!name.empty()) {
            devices_.push_back(Device{std::move(name), path, {}});
        }
    }
    const std::string test = Settings::videoTestSource();
    TestSourceSpec spec;
    if (static_cast<int>(devices_.size()) < limit && parseTestSourceSetting(test, &spec)) {
        // The empty path marks the test camera for selectDevice, which parses the stored setting
        // again.
        devices_.push_back(Device{testSourceName(spec), {}, test});
    }
    enumerated_ = true;
}

void VideoCapture::copyNamesLocked(char16_t* names) const {
    if (names == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        std::u16string name = platform::utf8ToUtf16(devices_[i].name);
        // Leaves room for the terminator: a name of 300 units is cut to 255. Entries lie 256 units
        // apart, so the third begins at unit 512, and names needs room for the whole list.
        name.resize(std::min<std::size_t>(name.size(), kDeviceNameChars - 1));
        char16_t* entry = names + i * kDeviceNameChars;
        std::memcpy(entry, name.data(), name.size() * sizeof(char16_t));
        entry[name.size()] = u'\0';
    }
}

// Without force, an existing list is returned as it is and the selection stays. With force, count
// carries the capacity in and the number found out.
int VideoCapture::refreshDeviceList(char16_t* names, std::int32_t* count, bool force) {
    if (FrameDelivery::inCallback) {
        if (count != nullptr) {
            *count = 0;
        }
        return -1;
    }
    std::lock_guard lock(lock_);
    if (!force && enumerated_) {
        copyNamesLocked(names);
        if (count != nullptr) {
            *count = static_cast<std::int32_t>(devices_.size());
        }
        return 1;
    }
    // Indexes belong to the old list, so a new one ends the capture and drops the selection.
    releaseSelectionLocked();
    // Stays false if the listing throws, so selecting and starting are refused until a later
    // refresh succeeds.
    enumerated_ = false;
    // A negative count is taken as zero; a null one asks for the full kMaxVideoDevices.
    enumerateLocked(count != nullptr ? std::max(0, *count) : kMaxVideoDevices);
    copyNamesLocked(names);
    if (count != nullptr) {
        *count = static_cast<std::int32_t>(devices_.size());
    }
    return 1;
}

void VideoCapture::stopLocked() {
    if (source_ != nullptr) {
        source_->stop();  // waits for the source's thread: no frame is delivered after this
    }
    // Must follow the source's stop, whose thread calls into this object through a bare pointer.
    delivery_.reset();
    capturing_ = false;
}

void VideoCapture::releaseSelectionLocked() {
    stopLocked();
    source_.reset();
    selected_ = -1;
}

// Returns 1 when the device is open, 0 for an index outside the list, -1 when opening fails or
// inside the callback, and -2 without a list.
int VideoCapture::selectDevice(int index) {
    if (FrameDelivery::inCallback) {
        return -1;
    }
    std::lock_guard lock(lock_);
    if (!enumerated_) {
        return -2;
    }
    // Happens before the index is checked, so an index such as -1 serves to deselect, and a failed
    // open leaves no device selected.
    releaseSelectionLocked();
    if (index < 0 || index >= static_cast<int>(devices_.size())) {
        return 0;
    }
    const Device& d = devices_[index];
    if (d.path.empty()) {
        TestSourceSpec spec;
        std::string error;
        if (!parseTestSourceSetting(d.testSetting, &spec)) {
            return -1;
        }
        auto test = std::make_unique<TestSource>(spec, pacedTestSource_);
        if (!test->open(&error)) {
            platform::debugOutput("Osmo: test camera: " + error + "\n");
            return -1;
        }
        source_ = std::move(test);
    } else {
        auto camera = std::make_unique<V4l2Source>(io_, d.path);
        if (!camera->open()) {
            return -1;
        }
        // Set after a successful open, so a non-null source_ is an opened one.
        source_ = std::move(camera);
    }
    selected_ = index;
    return 1;
}

int VideoCapture::startCapture(void* window, const OsmoPreviewPosition* position,
                               OsmoVideoFrameCallback callback, const VIDEOINFOHEADER* wanted,
                               void* user) {
    if (FrameDelivery::inCallback) {
        return -1;
    }
    std::lock_guard lock(lock_);
    if (!enumerated_) {
        return -3;
    }
    if (source_ == nullptr) {
        return -2;
    }
    // A running capture ends even if the new request is then refused. A null wanted asks for
    // nothing more than that.
    stopLocked();
    if (wanted == nullptr) {
        return 0;
    }
    const int result = startLocked(window, position, callback, *wanted, user);
    if (result != 1) {
        // Undoes a half-finished start, such as a delivery whose source failed to start. The
        // selection is kept for another try.
        stopLocked();
    }
    return result;
}

int VideoCapture::startLocked(void* window, const OsmoPreviewPosition* position,
                              OsmoVideoFrameCallback callback, const VIDEOINFOHEADER& wanted,
                              void* user) {
    const BITMAPINFOHEADER& want = wanted.bmiHeader;
    if (!supportedBits(want.biBitCount)) {
        return 0;
    }
    // Bottom-up pictures of a sane size that fit the output buffer.
    if (want.biWidth <= 0 || want.biHeight <= 0 || want.biWidth > kMaxCaptureDimension ||
        want.biHeight > kMaxCaptureDimension) {
        return 0;
    }
    // Rows are padded to a multiple of 4 bytes: 161 pixels at 24 bits take 483 bytes and become
    // 484. The 64-bit type keeps the products from overflowing.
    const std::int64_t stride =
        (static_cast<std::int64_t>(want.biWidth) * want.biBitCount / 8 + 3) & ~3;
    if (stride * want.biHeight > kCaptureOutputBytes) {
        return 0;
    }
    std::vector<Capability> caps = source_->capabilities();
    // Points into caps, or is null when the source lists no sizes; configure then leaves the
    // choice to the source.
    const Capability* chosen = chooseCapability(caps, want.biWidth, want.biHeight);
    if (!source_->configure(chosen, wanted.AvgTimePerFrame)) {
        return -1;
    }
    // Read after configure, as the device may have settled on something other than the chosen
    // capability.
    const NativeFormat native = source_->format();
    auto delivery = std::make_unique<FrameDelivery>(clock_);
    v4lconvert_data* converter =
        composesDirectly(native.pixelFormat) ? nullptr : source_->createConverter();
    if (!delivery->configure(native, wanted, converter, callback, user)) {
        return -1;
    }
    delivery->setPreview(static_cast<platform::Surface*>(window), position);
    // In place before the start, because the first frame can arrive on the source's thread before
    // start returns.
    delivery_ = std::move(delivery);
    capturing_ = true;
    if (!source_->start(delivery_.get())) {
        return -1;
    }
    return 1;
}

int VideoCapture::stopCapture() {
    if (FrameDelivery::inCallback) {
        return 0;  // the stop would wait for the thread that runs the callback
    }
    std::lock_guard lock(lock_);
    stopLocked();
    return 1;
}

int VideoCapture::deviceConfig() {
    if (FrameDelivery::inCallback) {
        return -1;
    }
    std::lock_guard lock(lock_);
    if (!enumerated_) {
        return -2;
    }
    if (source_ == nullptr) {
        return -3;
    }
    const std::string node = source_->settingsDevice();
    // A source without a device node has no settings to show.
    if (node.empty()) {
        return -1;
    }
    return platform::spawnCommandLine(Settings::videoConfigProgram() + " -d " + node) ? 1 : -1;
}

int VideoCapture::previewResize(void* window, const OsmoPreviewPosition* position) {
    if (FrameDelivery::inCallback) {
        return -1;
    }
    std::lock_guard lock(lock_);
    // The preview belongs to the delivery, so there is nothing to resize until a capture has
    // started.
    if (!capturing_ || delivery_ == nullptr) {
        return -1;
    }
    delivery_->setPreview(static_cast<platform::Surface*>(window), position);
    return 1;
}

CaptureSource* VideoCapture::sourceForTest() {
    std::lock_guard lock(lock_);
    return source_.get();
}

FrameDelivery* VideoCapture::deliveryForTest() {
    std::lock_guard lock(lock_);
    return delivery_.get();
}

}  // namespace parla::media
