// Library-wide exports: start, end, destruction and settings.
#include "media/Osmo.h"
#include "media/core/OsmoObject.h"
#include "media/core/Settings.h"

using parla::media::OsmoObject;

namespace {

// The one destroy function of every family but the video capture's own.
int32_t destroyObject(OsmoHandle h) noexcept {
    // retire takes the handle out of the registry before the delete, so a second destroy of the
    // same handle gets null here, and deleting null does nothing.
    OsmoObject* object = parla::media::retire(h, parla::media::Family::kVideoCapture);
    // The delete runs after retire has released the registry lock, so a slow destructor does not
    // hold up other handle lookups.
    parla::media::guardedVoid([object] { delete object; });
    // The result is 1 even when retire gave null, so a caller cannot tell from it whether an
    // object was destroyed.
    return 1;
}

}  // namespace

extern "C" {

int32_t InitializeOsmoLib(void) {
    return 1;
}
int32_t DeleteOsmoLib(void) {
    return 1;
}
int32_t OsmoGetDxVersion(int32_t, int32_t, int32_t) {
    return 1;
}

int32_t OsmoDestroyAudio(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyAudioCodec(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyAudioProcessor(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyDSOut(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyDuplexDirectsound(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroySJitter(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroySingleWaveOut(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyVideoCodec(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyWaveOut(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyDrawObject(OsmoHandle h) {
    return destroyObject(h);
}
int32_t OsmoDestroyWMVWriter(OsmoHandle h) {
    return destroyObject(h);
}

int32_t OsmoSetSetting(const char* key, const char* value) {
    // Settings::set takes a std::string, which must not be built from a null pointer. A null value
    // is let through, as it restores the default.
    if (key == nullptr) {
        return 0;
    }
    // Building the key string can throw; that ends as 0, just like a refused setting.
    return parla::media::guarded(0,
                                 [&] { return parla::media::Settings::set(key, value) ? 1 : 0; });
}

}  // extern "C"
