// Exports of the sound devices.
#include "media/Osmo.h"
#include "media/audio/AudioCapture.h"
#include "media/audio/DSOut.h"
#include "media/audio/DuplexDirectsound.h"
#include "media/audio/SingleWaveOut.h"
#include "media/audio/WaveOut.h"

using parla::media::AudioCapture;
using parla::media::DSOut;
using parla::media::DuplexDirectsound;
using parla::media::fromHandle;
using parla::media::guarded;
using parla::media::guardedVoid;
using parla::media::OsmoObject;
using parla::media::SingleWaveOut;
using parla::media::WaveOut;
using parla::media::WaveOutVolume;

namespace {

// Either wave-out class.
WaveOutVolume* waveOutVolume(OsmoHandle h) {
    // Both families are accepted, so one pair of helpers can serve all four volume exports below.
    OsmoObject* o = parla::media::liveObject(
        h, {parla::media::Family::kSingleWaveOut, parla::media::Family::kWaveOut});
    // The cast goes by the object's run-time type to its WaveOutVolume part, and gives null when
    // it has none.
    return o == nullptr ? nullptr : dynamic_cast<WaveOutVolume*>(o);
}

int32_t setWaveOutVolume(OsmoHandle h, int32_t volume) {
    auto* v = waveOutVolume(h);
    return v == nullptr ? 0 : guarded(0, [&] { return v->setVolume(volume); });
}

int32_t getWaveOutVolume(OsmoHandle h) {
    auto* v = waveOutVolume(h);
    // A caller cannot tell a bad handle from a volume of 0 by this result.
    return v == nullptr ? 0 : guarded(0, [&] { return v->getVolume(); });
}

}  // namespace

extern "C" {

// --- capture -------------------------------------------------------------------

OsmoHandle OsmoCreateAudio(void) {
    return parla::media::create<AudioCapture>();
}

// name must hold 23 char16_t units, the terminating zero included. Either pointer may be null, and
// that output is then left out. The last argument is not used.
int32_t OsmoRefreshAudioDeviceList(OsmoHandle h, char16_t* name, int32_t* count, int32_t) {
    auto* a = fromHandle<AudioCapture>(h);
    return a == nullptr ? 0 : guarded(0, [&] { return a->refreshDeviceList(name, count); });
}

// Only index 0 gives 1, and even a refused index ends a running capture.
int32_t OsmoSelectAudioDevice(OsmoHandle h, int32_t index) {
    auto* a = fromHandle<AudioCapture>(h);
    return a == nullptr ? 0 : guarded(0, [&] { return a->selectDevice(index); });
}

// The two unnamed numbers are ignored. The result is 1 when capture has started, 0 for a bad
// handle or refused arguments and -1 when the worker does not start. callback and user are kept
// and used from the worker thread, so what user points to must stay valid until capture has
// stopped.
int32_t OsmoAudioStartCapture(OsmoHandle h, int32_t, int32_t, OsmoAudioCaptureCallback callback,
                              const WAVEFORMATEX* format, int32_t bufferBytes, void* user) {
    auto* a = fromHandle<AudioCapture>(h);
    return a == nullptr
               ? 0
               : guarded(0, [&] { return a->startCapture(callback, format, bufferBytes, user); });
}

// Gives 1 for a good handle even when nothing was being captured, so a second call does no harm.
int32_t OsmoAudioStopCapture(OsmoHandle h) {
    auto* a = fromHandle<AudioCapture>(h);
    return a == nullptr ? 0 : guarded(0, [&] { return a->stopCapture(); });
}

// Launches the configured volume control program. The launch result is not looked at, so 1 does
// not prove that the program came up. The second argument has no effect.
int32_t OsmoAudioDeviceConfig(OsmoHandle h, int32_t) {
    auto* a = fromHandle<AudioCapture>(h);
    return a == nullptr ? 0 : guarded(0, [&] { return a->deviceConfig(); });
}

// volume is a percentage. The mixer is open only while capturing, so before the start and after
// the stop of a capture this gives 0 and changes nothing.
int32_t OsmoAudioDeviceSetVolume(OsmoHandle h, int32_t volume) {
    auto* a = fromHandle<AudioCapture>(h);
    return a == nullptr ? 0 : guarded(0, [&] { return a->setVolume(volume); });
}

// 0 stands for a level of 0 as well as for no running capture.
int32_t OsmoAudioDeviceGetVolume(OsmoHandle h) {
    auto* a = fromHandle<AudioCapture>(h);
    return a == nullptr ? 0 : guarded(0, [&] { return a->getVolume(); });
}

// --- single wave-out ----------------------------------------------------------

OsmoHandle OsmoCreateSingleWaveOut(void) {
    return parla::media::create<SingleWaveOut>();
}

int32_t OsmoInitializeSingleWaveOut(OsmoHandle h, const WAVEFORMATEX* format, int32_t formatLength,
                                    int32_t deviceIndex, int32_t bufferBytes, int32_t bufferCount) {
    auto* w = fromHandle<SingleWaveOut>(h);
    return w == nullptr ? 0 : guarded(0, [&] {
        return w->initialize(format, formatLength, deviceIndex, bufferBytes, bufferCount);
    });
}

// A bad handle gives -1 here, not 0 as in the calls around it.
int32_t OsmoSingleWaveOutPlayData(OsmoHandle h, const void* data, int32_t length) {
    auto* w = fromHandle<SingleWaveOut>(h);
    return w == nullptr ? -1 : guarded(-1, [&] { return w->playData(data, length); });
}

int32_t OsmoCloseSingleWaveOut(OsmoHandle h) {
    auto* w = fromHandle<SingleWaveOut>(h);
    return w == nullptr ? 0 : guarded(0, [&] { return w->close(); });
}

int32_t OsmoSingleWaveOutGetDelay(OsmoHandle h) {
    auto* w = fromHandle<SingleWaveOut>(h);
    // The delay is asked for only while the device is open; a closed one reports 0 ms.
    return w == nullptr ? 0 : guarded(0, [&] { return w->isOpen() ? w->deviceDelayMs() : 0; });
}

int32_t OsmoSingleWaveOutGetCounts(OsmoHandle h, int32_t* underruns, int32_t* cut) {
    auto* w = fromHandle<SingleWaveOut>(h);
    // A true open implies that w is not null, which the reads below depend on.
    const bool open = w != nullptr && guarded(0, [&] { return w->isOpen() ? 1 : 0; }) == 1;
    if (underruns != nullptr) {
        *underruns = open ? w->underruns() : 0;
    }
    // Dropped and shortened buffers are added up: 2 dropped and 3 shortened give 5.
    if (cut != nullptr) {
        *cut = open ? w->droppedBuffers() + w->shortenedBuffers() : 0;
    }
    // Lets the caller tell the zero counts of an open device from the zeros written for a closed
    // one or a bad handle.
    return open ? 1 : 0;
}

int32_t OsmoSingleWaveOutSetVolume(OsmoHandle h, int32_t volume) {
    // Goes through the shared helper, so a handle from OsmoCreateWaveOut works here too, just as a
    // single wave-out handle works with the OsmoWaveOut volume calls.
    return setWaveOutVolume(h, volume);
}
int32_t OsmoWaveOutSetVolume(OsmoHandle h, int32_t volume) {
    return setWaveOutVolume(h, volume);
}
int32_t OsmoSingleWaveOutGetVolume(OsmoHandle h) {
    return getWaveOutVolume(h);
}
int32_t OsmoWaveOutGetVolume(OsmoHandle h) {
    return getWaveOutVolume(h);
}

// --- mixing wave-out ------------------------------------------------------------

OsmoHandle OsmoCreateWaveOut(void) {
    return parla::media::create<WaveOut>();
}

int32_t OsmoInitializeWaveOut(OsmoHandle h, const WAVEFORMATEX* format, int32_t formatLength,
                              int32_t deviceId, int32_t channelCount, int32_t blockBytes,
                              int32_t n) {
    auto* w = fromHandle<WaveOut>(h);
    return w == nullptr ? 0 : guarded(0, [&] {
        return w->initialize(format, formatLength, deviceId, channelCount, blockBytes, n);
    });
}

int32_t OsmoGetWaveOutChannel(OsmoHandle h, int32_t ringBytes) {
    auto* w = fromHandle<WaveOut>(h);
    return w == nullptr ? -1 : guarded(-1, [&] { return w->getChannel(ringBytes); });
}

void OsmoFreeWaveOutChannel(OsmoHandle h, int32_t channel) {
    // There is no result to report with, so a bad handle is passed over silently.
    if (auto* w = fromHandle<WaveOut>(h)) {
        guardedVoid([&] { w->freeChannel(channel); });
    }
}

int32_t OsmoWaveOutPlayData(OsmoHandle h, int32_t channel, const void* data, int32_t length) {
    auto* w = fromHandle<WaveOut>(h);
    return w == nullptr ? -1 : guarded(-1, [&] { return w->playData(channel, data, length); });
}

int32_t OsmoCloseWaveOut(OsmoHandle h) {
    auto* w = fromHandle<WaveOut>(h);
    return w == nullptr ? 0 : guarded(0, [&] { return w->close(); });
}

// --- streaming buffers ----------------------------------------------------------

OsmoHandle OsmoCreateDSOut(void) {
    return parla::media::create<DSOut>();
}

// The window-like pointer and the unnamed number are ignored. primaryFormat may be null, but one
// that is given must have format tag 1. A channel count above kMaxChannels is lowered to it. A
// second call first closes the channels of the earlier setup.
int32_t OsmoInitialDSOut(OsmoHandle h, void*, const WAVEFORMATEX* primaryFormat, int32_t,
                         int32_t maxChannels) {
    auto* d = fromHandle<DSOut>(h);
    return d == nullptr ? 0 : guarded(0, [&] { return d->initial(primaryFormat, maxChannels); });
}

int32_t OsmoGetDSChannel(OsmoHandle h, int32_t bufferBytes, int32_t ringBytes,
                         const WAVEFORMATEX* format, int32_t) {
    // Channel numbers start at 0, so failures are negative. A bad handle shares -1 with bad
    // arguments, and the fallback -4 is also the code for a sound buffer that could not be set up.
    auto* d = fromHandle<DSOut>(h);
    return d == nullptr
               ? -1
               : guarded(-4, [&] { return d->getChannel(bufferBytes, ringBytes, format); });
}

// While the timer runs, this returns only once the channel has been released. An index out of
// range also gives 1, so 1 does not prove that a channel was closed.
int32_t OsmoCloseDSChannel(OsmoHandle h, int32_t channel) {
    auto* d = fromHandle<DSOut>(h);
    return d == nullptr ? 0 : guarded(0, [&] { return d->closeChannel(channel); });
}

// The data only goes into the channel's ring, and the timer plays it later. Null data or a length
// below 1 gives 0; a channel that is not playing gives -1.
int32_t OsmoDSPlayBackData(OsmoHandle h, int32_t channel, const void* data, int32_t length) {
    auto* d = fromHandle<DSOut>(h);
    return d == nullptr ? -1 : guarded(-1, [&] { return d->playBackData(channel, data, length); });
}

// Ends the timer and the channels but keeps the object, so OsmoInitialDSOut can follow on the same
// handle.
int32_t OsmoFreeDSOut(OsmoHandle h) {
    auto* d = fromHandle<DSOut>(h);
    return d == nullptr ? 0 : guarded(0, [&] { return d->free(); });
}

// --- full duplex ------------------------------------------------------------------

OsmoHandle OsmoCreateDuplexDirectsound(void) {
    return parla::media::create<DuplexDirectsound>();
}

int32_t OsmoInitializeDuplexDirectsound(OsmoHandle h, const WAVEFORMATEX* format, void*,
                                        int32_t periodBytes, int32_t periodCount,
                                        OsmoDuplexCaptureCallback captureCallback,
                                        void* captureUser, OsmoDuplexRenderCallback renderCallback,
                                        void* renderUser) {
    auto* d = fromHandle<DuplexDirectsound>(h);
    // A bad handle gives 0 while the fallback is -1, so a caller can tell the two apart.
    return d == nullptr ? 0 : guarded(-1, [&] {
        return d->initialize(format, periodBytes, periodCount, captureCallback, captureUser,
                             renderCallback, renderUser);
    });
}

int32_t OsmoCloseDuplexDirectsound(OsmoHandle h) {
    auto* d = fromHandle<DuplexDirectsound>(h);
    return d == nullptr ? 0 : guarded(0, [&] { return d->close(); });
}

int32_t OsmoSetDeviceDuplexDirectsound(OsmoHandle h, int32_t captureDevice, int32_t renderDevice) {
    auto* d = fromHandle<DuplexDirectsound>(h);
    if (d == nullptr) {
        return 0;
    }
    // setDevices has no result that is used here, so 1 says only that the handle was good, not
    // that the devices exist.
    d->setDevices(captureDevice, renderDevice);
    return 1;
}

int32_t OsmoIsEffectOKDuplexDirectsound(OsmoHandle h) {
    auto* d = fromHandle<DuplexDirectsound>(h);
    return d == nullptr ? 0 : d->isEffectOk();
}

int32_t OsmoGetVolumeDuplexDirectsound(OsmoHandle h, int32_t kind) {
    auto* d = fromHandle<DuplexDirectsound>(h);
    return d == nullptr ? 0 : guarded(0, [&] { return d->getVolume(kind); });
}

int32_t OsmoSetVolumeDuplexDirectsound(OsmoHandle h, int32_t kind, int32_t volume) {
    auto* d = fromHandle<DuplexDirectsound>(h);
    return d == nullptr ? 0 : guarded(0, [&] { return d->setVolume(kind, volume); });
}

}  // extern "C"
