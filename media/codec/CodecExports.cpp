// Exports of the audio codecs, the jitter buffer and the preprocessor.
#include "media/Osmo.h"
#include "media/codec/AudioCodec.h"
#include "media/codec/AudioProcessor.h"
#include "media/codec/SJitter.h"

using parla::media::AudioProcessor;
using parla::media::Codec;
using parla::media::Family;
using parla::media::fromHandle;
using parla::media::guarded;
using parla::media::guardedVoid;
using parla::media::SJitter;

namespace {

// The family list makes a handle of another family, a video codec for instance, come back as null,
// which the callers below turn into a result of 0.
Codec* audioCodec(OsmoHandle h) {
    return fromHandle<Codec>(h, {Family::kAudioCodec});
}

}  // namespace

extern "C" {

// A bare nullptr has type std::nullptr_t, so the template argument and the lambda's return type
// both spell out OsmoHandle. Creation and publishing share one guarded call.
OsmoHandle OsmoCreateAudioCodec(int32_t type) {
    return guarded<OsmoHandle>(nullptr, [&]() -> OsmoHandle {
        return parla::media::publish(parla::media::createAudioCodec(type), Family::kAudioCodec);
    });
}

// The coded record is written as well as read: SpeexCodec::Initialize stores the block alignment
// it worked out there, so callers must pass writable memory and read the record again afterwards.
int32_t OsmoInitializeAudioCodec(OsmoHandle h, int32_t mode, const WAVEFORMATEX* raw,
                                 int32_t rawLength, WAVEFORMATEX* coded, int32_t codedLength) {
    auto* codec = audioCodec(h);
    if (codec == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return codec->Initialize(mode, raw, rawLength, coded, codedLength); });
}

// One function with OsmoDeinitializeVideoCodec: either codec family.
int32_t OsmoDeinitializeAudioCodec(OsmoHandle h) {
    // Both families are listed because the video export shares this function; narrowing the list
    // to audio would make it return 0 for video handles without deinitialising them.
    auto* codec = fromHandle<Codec>(h, {Family::kAudioCodec, Family::kVideoCodec});
    if (codec == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return codec->Deinitialize(); });
}

// For a SpeexCodec, *outLength holds the room in out on entry and the bytes written on return, so
// it must be set again before each call.
int32_t OsmoAudioCodecEncode(OsmoHandle h, const void* pcm, int32_t pcmLength, void* out,
                             int32_t* outLength) {
    auto* codec = audioCodec(h);
    if (codec == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return codec->Encode(pcm, pcmLength, out, outLength); });
}

// A null coded pointer is a valid request to a SpeexCodec: it fills pcm with concealment frames,
// so null is passed on here and not refused.
int32_t OsmoAudioCodecDecode(OsmoHandle h, const void* coded, int32_t codedLength, void* pcm,
                             int32_t* pcmLength) {
    auto* codec = audioCodec(h);
    if (codec == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return codec->Decode(coded, codedLength, pcm, pcmLength); });
}

OsmoHandle OsmoCreateSJitter(void) {
    return parla::media::create<SJitter>();
}

int32_t OsmoInitialSJitter(OsmoHandle h, int32_t sampleRate, int32_t samplesPerUnit,
                           int32_t channels) {
    auto* jitter = fromHandle<SJitter>(h);
    if (jitter == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return jitter->initial(sampleRate, samplesPerUnit, channels); });
}

void OsmoCloseSJitter(OsmoHandle h) {
    if (auto* jitter = fromHandle<SJitter>(h)) {
        guardedVoid([&] { jitter->close(); });
    }
}

void OsmoResetSJitter(OsmoHandle h) {
    if (auto* jitter = fromHandle<SJitter>(h)) {
        guardedVoid([&] { jitter->reset(); });
    }
}

// The time stamp must be in milliseconds, because SJitter::put gives each packet a span in that
// unit.
int32_t OsmoSJitterPutPacket(OsmoHandle h, const void* data, int32_t length, int32_t timestamp) {
    auto* jitter = fromHandle<SJitter>(h);
    if (jitter == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return jitter->put(data, length, timestamp); });
}

// On entry *pcmLength is the room in pcm, on return the bytes decoded. Each successful call also
// moves the playback clock on by one unit.
int32_t OsmoSJitterGetPacket(OsmoHandle h, void* pcm, int32_t* pcmLength) {
    auto* jitter = fromHandle<SJitter>(h);
    if (jitter == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return jitter->get(pcm, pcmLength); });
}

// Either output pointer may be null when the caller wants just the other count. Outputs that are
// given get 0 on failure, so they are never left unset.
int32_t OsmoSJitterGetCounts(OsmoHandle h, int32_t* units, int32_t* concealed) {
    auto* jitter = fromHandle<SJitter>(h);
    SJitter::Counts c;
    // The lookup result is tested inside the expression so that a null handle still reaches the
    // code that zeroes the outputs.
    const int ok = jitter == nullptr ? 0 : guarded(0, [&] { return jitter->counts(c); });
    if (units != nullptr) {
        *units = ok == 1 ? static_cast<int32_t>(c.units) : 0;
    }
    if (concealed != nullptr) {
        *concealed = ok == 1 ? static_cast<int32_t>(c.concealed) : 0;
    }
    return ok;
}

// A result of 0 is ambiguous: it stands for a bad handle or an uninitialised buffer, but can also
// be a real time stamp.
int32_t OsmoSJitterGetNowTimestamp(OsmoHandle h) {
    auto* jitter = fromHandle<SJitter>(h);
    if (jitter == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return jitter->nowTimestamp(); });
}

OsmoHandle OsmoCreateAudioProcessor(void) {
    return parla::media::create<AudioProcessor>();
}

void OsmoInitialAudioProcessor(OsmoHandle h, int32_t sampleRate, int32_t frameSize) {
    if (auto* p = fromHandle<AudioProcessor>(h)) {
        guardedVoid([&] { p->initial(sampleRate, frameSize); });
    }
}

void OsmoDeinitialAudioProcessor(OsmoHandle h) {
    if (auto* p = fromHandle<AudioProcessor>(h)) {
        guardedVoid([&] { p->deinitial(); });
    }
}

// The last argument is ignored: the number of samples handled does not follow what the caller
// passes here.
void OsmoAudioProcessorProcess(OsmoHandle h, int16_t* samples, int32_t) {
    if (auto* p = fromHandle<AudioProcessor>(h)) {
        guardedVoid([&] { p->process(samples); });
    }
}

// Accepts any arguments and changes nothing; the handle is not even looked up.
void OsmoAudioProcessorSetParam(OsmoHandle, int32_t, int32_t) {}

}  // extern "C"
