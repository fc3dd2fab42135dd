// Base of every object handed out by the media library's factories, and the
// handle rules: a handle is the object's address, known to the library while
// the object lives, and carries the family of its factory. An export takes a
// handle only when it is live and of the export's family.
//
// The live handles are kept in a registry rather than trusted from a tag in the
// object alone: a tag cannot tell a destroyed object (its memory freed, maybe
// reused) or a stray pointer from a live object, and reading it would touch
// that memory; the registry is asked first and the tag is read only from a
// live object. A destroy on one thread while another thread is inside an
// export of the same object is not caught: callers serialise the calls on one
// object, as the interface asks.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>

namespace parla::media {

enum class Family : std::uint32_t {
    kNone = 0,
    kVideoCapture,
    kAudioCapture,
    kSingleWaveOut,
    kWaveOut,
    kDSOut,
    kDuplexDirectsound,
    kAudioCodec,
    kSJitter,
    kAudioProcessor,
    kVideoCodec,
    kDrawObject,
    kWMVWriter,
};

class OsmoObject {
  public:
    virtual ~OsmoObject() = default;
    OsmoObject() = default;
    OsmoObject(const OsmoObject&) = delete;
    OsmoObject& operator=(const OsmoObject&) = delete;

    Family family() const { return family_; }

  private:
    friend void* publish(OsmoObject*, Family) noexcept;
    Family family_ = Family::kNone;  // set once by publish, before the handle is handed out
};

// The family of each class handed out by a factory.
class VideoCapture;
class AudioCapture;
class SingleWaveOut;
class WaveOut;
class DSOut;
class DuplexDirectsound;
class SJitter;
class AudioProcessor;
class VideoCodec;
class DrawObject;
class WMVWriter;

template <typename T>
struct FamilyOf;
#define OSMO_FAMILY_OF(T, F)                       \
    template <>                                    \
    struct FamilyOf<T> {                           \
        static constexpr Family value = Family::F; \
    }
OSMO_FAMILY_OF(VideoCapture, kVideoCapture);
OSMO_FAMILY_OF(AudioCapture, kAudioCapture);
OSMO_FAMILY_OF(SingleWaveOut, kSingleWaveOut);
OSMO_FAMILY_OF(WaveOut, kWaveOut);
OSMO_FAMILY_OF(DSOut, kDSOut);
OSMO_FAMILY_OF(DuplexDirectsound, kDuplexDirectsound);
OSMO_FAMILY_OF(SJitter, kSJitter);
OSMO_FAMILY_OF(AudioProcessor, kAudioProcessor);
OSMO_FAMILY_OF(VideoCodec, kVideoCodec);
OSMO_FAMILY_OF(DrawObject, kDrawObject);
OSMO_FAMILY_OF(WMVWriter, kWMVWriter);
#undef OSMO_FAMILY_OF

// Tags the object with its family and makes its handle live; null stays null.
void* publish(OsmoObject* object, Family family) noexcept;
// The live object behind the handle when its family is one of these; else null.
OsmoObject* liveObject(void* handle, std::initializer_list<Family> families) noexcept;
// Makes the handle dead and returns its object for deletion when it was live
// and not of the excluded family; else null (nothing happens).
OsmoObject* retire(void* handle, Family excluded) noexcept;

template <typename T>
T* fromHandle(void* handle) {
    return static_cast<T*>(liveObject(handle, {FamilyOf<T>::value}));
}

// For classes behind more than one family (the codec interface).
template <typename T>
T* fromHandle(void* handle, std::initializer_list<Family> families) {
    return static_cast<T*>(liveObject(handle, families));
}

// Runs body and turns any exception into the failure value, so that nothing
// escapes through the C interface.
template <typename R, typename F>
R guarded(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename F>
void guardedVoid(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

template <typename T>
void* create() noexcept {
    try {
        return publish(new (std::nothrow) T(), FamilyOf<T>::value);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace parla::media
