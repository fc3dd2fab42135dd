/*
 * Holds the process-wide session parameters as one record behind a single mutex and turns coded
 * writes into typed fields. set() works in stages: pointer codes come first because null is valid
 * for them, then null values and negative lengths are refused, then text and block codes are
 * copied, and last come four-byte integers. Readers take copies, so a running session keeps the
 * values it copied even when the application changes them later. sessionSettings() builds the
 * record on first use and then puts the stored language into it.
 */
#include "viewlib/session/SessionSettings.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "platform/Registry.h"
#include "protocol/Messages.h"

namespace parla::viewlib {
namespace {

// Codes whose value is kept as a bare pointer. Each must be seeded in defaults(), since set()
// accepts one of these only if it finds the key already in the map.
constexpr std::array<int, 10> kOtherPointerCodes = {776, 777, 784, 785,  801,
                                                    802, 803, 804, 1280, 1281};

SettingsValues defaults() {
    SettingsValues v;
    // The keys double as the list of further integer codes that set() accepts, so dropping an
    // entry makes its code unknown. The last entry holds the bit pattern of 10000.0f (0x461C4000),
    // not the integer 10000.
    v.otherInts = {{259, 0},
                   {260, 1},
                   {265, 0},
                   {513, 0},
                   {514, 1},
                   {518, 0},
                   {769, 4},
                   {1024, 0},
                   {1040, 0},
                   {1041, 250},
                   {1042, 1},
                   {1043, 0},
                   {1044, static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(10000.0f))}};
    for (int code : kOtherPointerCodes) {
        v.otherPointers[code] = nullptr;
    }
    return v;
}

// Text codes: up to 64 bytes, cut at the first NUL.
std::string text64(const void* value, int len) {
    // len must not be negative, because the cast would turn it into a huge size; set() refuses
    // such lengths beforehand. A length of 100 is cut to 64, and text that fills all 64 bytes
    // needs no NUL.
    const std::size_t n = static_cast<std::size_t>(std::min(len, 64));
    const char* p = static_cast<const char*>(value);
    return std::string(p, strnlen(p, n));
}

}  // namespace

SessionSettings::SessionSettings() : values_(defaults()) {}

// This also drops the stored language: sessionSettings() reads it just once, so after a reset the
// language is 0 until setLanguage() is called.
void SessionSettings::reset() {
    std::lock_guard lock(mutex_);
    values_ = defaults();
}

bool SessionSettings::set(int code, const void* value, int len) {
    std::lock_guard lock(mutex_);
    SettingsValues& v = values_;
    // Pointer codes keep the value pointer itself, null included. It may be a tag
    // or a handle rather than an address: it is never read through.
    void* pointer = const_cast<void*>(value);
    switch (code) {
        case PARAM_VIDEO_USER:
            v.videoUser = pointer;
            return true;
        case PARAM_VIDEO_CALLBACK:
            v.videoCallback = reinterpret_cast<ClarvoFrameCallback>(pointer);
            return true;
        case PARAM_EVENT_CALLBACK:
            v.eventCallback = reinterpret_cast<ClarvoEventCallback>(pointer);
            return true;
        case PARAM_EVENT_USER:
            v.eventUser = pointer;
            return true;
        default:
            break;
    }
    // find() rather than operator[], so an unknown code is not added to the map and thereby made
    // known. The length plays no part for pointer codes.
    if (const auto it = v.otherPointers.find(code); it != v.otherPointers.end()) {
        it->second = pointer;
        return true;
    }

    // Text, block and integer codes read through the value.
    if (value == nullptr || len < 0) {
        return false;
    }
    switch (code) {
        case PARAM_PROXY_HOST:
            v.proxyHost = text64(value, len);
            return true;
        case PARAM_PROXY_USER:
            v.proxyUser = text64(value, len);
            return true;
        case PARAM_PROXY_PASSWORD:
            v.proxyPassword = text64(value, len);
            return true;
        case PARAM_LOGIN_TICKET: {
            const char* p = static_cast<const char*>(value);
            // The ticket ends at its first NUL, at len or at kMaxTicket bytes, whichever comes
            // first, so nothing beyond the caller's length is read.
            v.loginTicket.assign(p, strnlen(p, std::min<std::size_t>(static_cast<std::size_t>(len),
                                                                     protocol::kMaxTicket)));
            return true;
        }
        case PARAM_SLOT_MUTE:
            return true;  // applied to the audio engine, never stored
        case PARAM_BLOCK: {
            // Clearing first keeps bytes of an earlier, longer block from surviving: 10 bytes
            // written after 1024 leave those 10 followed by 1014 zeros.
            v.block816.fill(0);
            std::memcpy(v.block816.data(), value,
                        std::min<std::size_t>(static_cast<std::size_t>(len), v.block816.size()));
            return true;
        }
        default:
            break;
    }
    // The remaining codes are 32-bit integers. A length of 3 is refused, while of a longer value
    // just the first four bytes count.
    if (len < 4) {
        return false;
    }
    std::int32_t number = 0;
    // Copied rather than read through a cast pointer, since the caller's value need not be aligned
    // for an int32.
    std::memcpy(&number, value, sizeof number);
    switch (code) {
        case PARAM_PROXY_PORT:
            v.proxyPort = number;
            return true;
        case PARAM_PROXY_TYPE:
            v.proxyType = number;
            return true;
        case PARAM_PROXY_AUTH:
            v.proxyAuth = number;
            return true;
        case PARAM_AUDIO:
            v.audio = number;
            return true;
        case PARAM_AUDIO_SEND:
            v.audioSend = number;
            return true;
        case PARAM_AUDIO_PLAY:
            v.audioPlay = number;
            return true;
        case PARAM_VIDEO:
            v.video = number;
            return true;
        case PARAM_VIDEO_WIDTH:
            v.videoWidth = number;
            // The height follows the width at 4:3, so 640 gives 480. The product is taken in 64
            // bits because a large width times 3 would overflow an int32; fractions are cut, so
            // 322 gives 241.
            v.videoHeight = static_cast<std::int32_t>(std::int64_t{number} * 3 / 4);
            return true;
        case PARAM_VIDEO_FPS:
            v.videoFps = number;
            return true;
        case PARAM_VIDEO_BITRATE:
            v.videoBitrate = number;
            return true;
        case PARAM_VIDEO_CAPTURE:
            v.videoCapture = number;
            return true;
        case PARAM_VIDEO_SEND:
            v.videoSend = number;
            return true;
        case PARAM_VIDEO_DEVICE:
            v.videoDevice = number;
            return true;
        case PARAM_VIDEO_CODEC:
            v.videoCodec = number;
            return true;
        default:
            break;
    }
    if (const auto it = v.otherInts.find(code); it != v.otherInts.end()) {
        it->second = number;
        return true;
    }
    return false;
}

SettingsValues SessionSettings::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

std::pair<ClarvoEventCallback, void*> SessionSettings::eventTarget() const {
    // The lock ends with the return, so the caller can invoke the callback without holding it. The
    // mutex is not recursive: a callback that called set() under the lock would deadlock.
    std::lock_guard lock(mutex_);
    return {values_.eventCallback, values_.eventUser};
}

std::pair<ClarvoFrameCallback, void*> SessionSettings::videoTarget() const {
    std::lock_guard lock(mutex_);
    return {values_.videoCallback, values_.videoUser};
}

void SessionSettings::setDelayedPlayout(std::uint8_t flag) {
    std::lock_guard lock(mutex_);
    values_.delayedPlayout = flag;
}

void SessionSettings::setVideoOnTcp(std::int32_t value) {
    std::lock_guard lock(mutex_);
    values_.videoOnTcp = value;
}

void SessionSettings::disableAudioSendAndPlay() {
    // Both flags change under one lock, so no snapshot shows sending off and playing still on.
    std::lock_guard lock(mutex_);
    values_.audioSend = 0;
    values_.audioPlay = 0;
}

void SessionSettings::setLanguage(std::int32_t language) {
    std::lock_guard lock(mutex_);
    values_.language = language;
}

std::int32_t storedLanguage() {
    static constexpr const char* kKey = "SYSTEM\\CLARVO";
    auto value = platform::Registry::readString(kKey, "Lang");
    if (!value) {
        platform::Registry::writeString(kKey, "Lang", "ch");
        return kLanguageChinese;
    }
    // The match is on the whole text: "En" becomes "en" and gives English, but "english" gives
    // Chinese.
    std::string lower = value->substr(0, 1024);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "en" ? kLanguageEnglish : kLanguageChinese;
}

SessionSettings& sessionSettings() {
    static SessionSettings settings;
    // A second static makes the stored language be read once, after the record is constructed. C++
    // makes other threads that arrive during this initialisation wait, so none gets the record
    // before its language is set.
    static const bool languageRead = (settings.setLanguage(storedLanguage()), true);
    (void)languageRead;
    return settings;
}

}  // namespace parla::viewlib
