// Every export that takes a handle, given one it must refuse: null, a live
// object of another family, a destroyed object of any family, or a pointer
// that is no object of ours. Each refuses with its failure value, touches
// neither the objects nor the caller's buffers, and calls no callback.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "media/Osmo.h"

namespace parla::media::test {

namespace {

// The values are also indexes: kFamilyNames and the handle arrays are laid out in this order, and
// the threaded test leaves out the video capture by counting from 1. So kVideoCapture must stay 0
// and kFamilies must stay last, where it is the count. A new family also needs a name, a case in
// create() and one in probe().
enum Family {
    kVideoCapture,
    kAudioCapture,
    kSingleWaveOut,
    kWaveOut,
    kDSOut,
    kDuplex,
    kAudioCodec,
    kSJitter,
    kAudioProcessor,
    kVideoCodec,
    kDrawObject,
    kWMVWriter,
    kFamilies
};

// Indexed by Family, so the order must match. A name left off the end would be a null pointer,
// which cannot be joined to the strings that describe the handles.
const char* const kFamilyNames[kFamilies] = {
    "video capture", "audio capture", "single wave-out", "wave-out",    "DSOut",       "duplex",
    "audio codec",   "jitter",        "processor",       "video codec", "draw object", "writer"};

// Gives a fresh object with no initialise call made on it. A family without a case here yields
// null, which the first test stops on and the threaded test counts as a fault, so it cannot be
// skipped unnoticed.
OsmoHandle create(int family) {
    switch (family) {
        case kVideoCapture:
            return OsmoCreateVideo();
        case kAudioCapture:
            return OsmoCreateAudio();
        case kSingleWaveOut:
            return OsmoCreateSingleWaveOut();
        case kWaveOut:
            return OsmoCreateWaveOut();
        case kDSOut:
            return OsmoCreateDSOut();
        case kDuplex:
            return OsmoCreateDuplexDirectsound();
        case kAudioCodec:
            return OsmoCreateAudioCodec(3);
        case kSJitter:
            return OsmoCreateSJitter();
        case kAudioProcessor:
            return OsmoCreateAudioProcessor();
        case kVideoCodec:
            return OsmoCreateVideoCodec(OSMO_FOURCC('X', 'V', 'I', 'D'));
        case kDrawObject:
            return OsmoCreateDrawObject();
        case kWMVWriter:
            return OsmoCreateWMVWriter();
        default:
            return nullptr;
    }
}

// The destroy's own answer is dropped; the tests judge life and death by probe() instead.
void destroy(int family, OsmoHandle h) {
    if (family == kVideoCapture) {
        OsmoDestroyVideo(h);
    } else {
        OsmoDestroyAudio(h);  // one function behind every other family's destroy
    }
}

// A call of the family's own that answers 1 while the object lives; none for
// the processor, whose exports return nothing.
std::optional<int32_t> probe(int family, OsmoHandle h) {
    // Most probes are the family's close, stop or deinitialise call, expected to answer 1 even on
    // an object that was never initialised. They can change the object's state, so probe only when
    // that no longer matters. Compare the answer with 1, not with zero: a refused writer answers
    // -1, which is also non-zero. Whether there is an answer depends on the family alone, not on
    // the handle.
    switch (family) {
        case kVideoCapture: {
            int32_t count = 0;
            return OsmoRefreshVideoDeviceList(h, nullptr, &count, 0);
        }
        case kAudioCapture:
            return OsmoRefreshAudioDeviceList(h, nullptr, nullptr, 0);
        case kSingleWaveOut:
            return OsmoCloseSingleWaveOut(h);
        case kWaveOut:
            return OsmoCloseWaveOut(h);
        case kDSOut:
            return OsmoFreeDSOut(h);
        case kDuplex:
            return OsmoCloseDuplexDirectsound(h);
        case kAudioCodec:
            return OsmoDeinitializeAudioCodec(h);
        case kSJitter:
            return OsmoInitialSJitter(h, 16000, 320, 1);
        case kVideoCodec:
            return OsmoDeinitializeVideoCodec(h);
        case kDrawObject:
            return OsmoDeinitialDrawObject(h);
        case kWMVWriter:
            return OsmoStopWMVWriter(h);
        default:
            return std::nullopt;
    }
}

// What the calls may write to or call; all of it must stay untouched.
struct Scratch {
    // Not zero, so that a call which clears the buffer on refusal is caught as well as one that
    // fills it.
    static constexpr uint8_t kFill = 0xA5;
    Scratch() { reset(); }
    void reset() {
        bytes.fill(kFill);
        // Passed to the exports as an in-out length, so it starts as the real capacity, 2048. A
        // refusal that zeroed it, as if reporting no output, would fail untouched().
        length = static_cast<int32_t>(bytes.size());
        flag = 7;
        calls = 0;
    }
    // Compares against exactly what reset() sets, so the two must change together: a new field
    // needs a start value there and a check here.
    bool untouched() const {
        for (uint8_t b : bytes) {
            if (b != kFill) {
                return false;
            }
        }
        return length == static_cast<int32_t>(bytes.size()) && flag == 7 && calls == 0;
    }
    std::array<uint8_t, 2048> bytes{};
    int32_t length = 0;
    int32_t flag = 0;
    int calls = 0;
};

// Where the callbacks count. It is set only while the first test runs its table; the threaded test
// hands out no callbacks and leaves it null.
Scratch* gScratch = nullptr;

// This and the next three callbacks ignore the context pointer they are given and count through
// gScratch, so a call made with a wrong context is still counted.
void audioCaptureCallback(double, const void*, int32_t, void*) {
    ++gScratch->calls;
}
void duplexCapture(const void*, int32_t, void*) {
    ++gScratch->calls;
}
void duplexRender(void*, int32_t, void*) {
    ++gScratch->calls;
}
void frameCallback(double, const void*, int32_t, void*) {
    ++gScratch->calls;
}

WAVEFORMATEX pcm16k() {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = 1;
    f.nSamplesPerSec = 16000;
    f.wBitsPerSample = 16;
    // Derived from the fields above: 1 channel * 16 bits / 8 = 2 bytes a frame, and 16000 frames *
    // 2 = 32000 bytes a second. Change these along with the rate, channels or sample size.
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = 32000;
    return f;
}

BITMAPINFOHEADER rgb(int width, int height) {
    BITMAPINFOHEADER b{};
    b.biSize = sizeof b;
    b.biWidth = width;
    b.biHeight = height;
    b.biPlanes = 1;
    b.biBitCount = 24;
    // No row padding is added, which fits widths whose rows are already a multiple of four bytes:
    // 176 * 3 = 528. A width of 175 would give 525, and a bitmap row would have to be padded to
    // 528.
    b.biSizeImage = static_cast<uint32_t>(width * height * 3);
    return b;
}

// One row of the table: an export wrapped so that all of them can be called alike, whatever their
// own parameters. The other arguments are filled in by the wrapper, so the handle is the one thing
// that varies between calls.
struct Export {
    const char* name;
    std::vector<int> families;  // the families it takes
    // Differs by export: 0 for many, -1 for several that play, write or hand out a channel or
    // stream, 1 for the destroys, and kVoid where there is no answer.
    int32_t failure;            // what it answers to any other handle
    std::function<int32_t(OsmoHandle, Scratch&)> call;
};

// The wrapper returns this itself, so the comparison of answers passes by construction for such a
// call. What tests it is the untouched scratch and the probes of the live objects afterwards.
constexpr int32_t kVoid = 0x5A5A;  // the answer of the calls that return nothing

// The formats are static because the wrappers run after this function has returned; a static can
// be named in a lambda without being captured. The file name is different: the caller passes a
// temporary string, so the writer's start wrapper keeps its own copy.
std::vector<Export> exports(const std::string& fileName) {
    static WAVEFORMATEX pcm = pcm16k();
    // Shared by many rows and handed out by pointer, so a call that changed it would change the
    // input of the later rows.
    static WAVEFORMATEX coded = [] {
        WAVEFORMATEX f = pcm16k();
        f.wFormatTag = 0xA109;
        return f;
    }();
    static BITMAPINFOHEADER raw = rgb(176, 144);
    static BITMAPINFOHEADER xvid = [] {
        BITMAPINFOHEADER b = rgb(176, 144);
        b.biCompression = OSMO_FOURCC('X', 'V', 'I', 'D');
        b.biBitCount = 0;
        return b;
    }();
    static VIDEOINFOHEADER wanted = [] {
        VIDEOINFOHEADER v{};
        // In units of 100 ns: 400000 is 40 ms a frame, or 25 frames a second.
        v.AvgTimePerFrame = 400000;
        v.bmiHeader = rgb(176, 144);
        return v;
    }();
    static RECT destination{0, 0, 176, 144};
    static OsmoPreviewPosition position{0, 0, 176, 144};
    // The four volume exports take either kind of wave-out, and the two deinitialise exports
    // either kind of codec. Both families must be listed, or the test would pass a live object
    // that is accepted and expect a refusal.
    const std::vector<int> waveOuts{kSingleWaveOut, kWaveOut};
    const std::vector<int> codecs{kAudioCodec, kVideoCodec};
    // Holds every family but the video capture. The list does more than set expectations: a live
    // object of a family left out here would be handed to the shared destroys and really be
    // destroyed, halfway through the table.
    std::vector<int> destroyable;
    for (int f = 0; f < kFamilies; ++f) {
        if (f != kVideoCapture) {
            destroyable.push_back(f);
        }
    }
    // Three typed views of the same scratch bytes, so that whatever pointer type an export wants,
    // a write through it lands where untouched() looks.
    auto u8 = [](Scratch& s) { return s.bytes.data(); };
    auto u16 = [](Scratch& s) { return reinterpret_cast<char16_t*>(s.bytes.data()); };
    auto i16 = [](Scratch& s) { return reinterpret_cast<int16_t*>(s.bytes.data()); };
    std::vector<Export> e = {
        // audio capture
        {"OsmoRefreshAudioDeviceList",
         {kAudioCapture},
         0,
         [=](OsmoHandle h, Scratch& s) {
             return OsmoRefreshAudioDeviceList(h, u16(s), &s.length, 0);
         }},
        {"OsmoSelectAudioDevice",
         {kAudioCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoSelectAudioDevice(h, 0); }},
        {"OsmoAudioStartCapture",
         {kAudioCapture},
         0,
         [](OsmoHandle h, Scratch& s) {
             // Everything but the handle is filled in, callback included, so a refusal can be put
             // down to the handle rather than to a missing argument.
             return OsmoAudioStartCapture(h, 0, 0, audioCaptureCallback, &pcm, 640, &s);
         }},
        {"OsmoAudioStopCapture",
         {kAudioCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoAudioStopCapture(h); }},
        {"OsmoAudioDeviceConfig",
         {kAudioCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoAudioDeviceConfig(h, 0); }},
        {"OsmoAudioDeviceSetVolume",
         {kAudioCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoAudioDeviceSetVolume(h, 50); }},
        {"OsmoAudioDeviceGetVolume",
         {kAudioCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoAudioDeviceGetVolume(h); }},
        // single wave-out
        {"OsmoInitializeSingleWaveOut",
         {kSingleWaveOut},
         0,
         [](OsmoHandle h, Scratch&) {
             return OsmoInitializeSingleWaveOut(h, &pcm, sizeof pcm, 0, 1280, 4);
         }},
        {"OsmoSingleWaveOutPlayData",
         {kSingleWaveOut},
         -1,
         [=](OsmoHandle h, Scratch& s) { return OsmoSingleWaveOutPlayData(h, u8(s), 640); }},
        {"OsmoCloseSingleWaveOut",
         {kSingleWaveOut},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoCloseSingleWaveOut(h); }},
        {"OsmoSingleWaveOutGetDelay",
         {kSingleWaveOut},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoSingleWaveOutGetDelay(h); }},
        {"OsmoSingleWaveOutGetCounts",
         {kSingleWaveOut},
         0,
         [](OsmoHandle h, Scratch&) {
             // These outputs are locals and not part of the scratch, because here a refusal does
             // write: it must set both to 0. Starting at -1 shows whether it did, and 99 can never
             // equal the expected 0, so a count left alone fails the row.
             int32_t underruns = -1;
             int32_t cut = -1;
             const int32_t r = OsmoSingleWaveOutGetCounts(h, &underruns, &cut);
             return underruns == 0 && cut == 0 ? r : 99;  // refused: both counts 0
         }},
        {"OsmoSingleWaveOutSetVolume", waveOuts, 0,
         [](OsmoHandle h, Scratch&) { return OsmoSingleWaveOutSetVolume(h, 50); }},
        {"OsmoWaveOutSetVolume", waveOuts, 0,
         [](OsmoHandle h, Scratch&) { return OsmoWaveOutSetVolume(h, 50); }},
        {"OsmoSingleWaveOutGetVolume", waveOuts, 0,
         [](OsmoHandle h, Scratch&) { return OsmoSingleWaveOutGetVolume(h); }},
        {"OsmoWaveOutGetVolume", waveOuts, 0,
         [](OsmoHandle h, Scratch&) { return OsmoWaveOutGetVolume(h); }},
        // mixing wave-out
        {"OsmoInitializeWaveOut",
         {kWaveOut},
         0,
         [](OsmoHandle h, Scratch&) {
             return OsmoInitializeWaveOut(h, &pcm, sizeof pcm, 0, 4, 1280, 4);
         }},
        {"OsmoGetWaveOutChannel",
         {kWaveOut},
         -1,
         [](OsmoHandle h, Scratch&) { return OsmoGetWaveOutChannel(h, 8192); }},
        {"OsmoFreeWaveOutChannel",
         {kWaveOut},
         kVoid,
         [](OsmoHandle h, Scratch&) {
             OsmoFreeWaveOutChannel(h, 0);
             return kVoid;
         }},
        {"OsmoWaveOutPlayData",
         {kWaveOut},
         -1,
         [=](OsmoHandle h, Scratch& s) { return OsmoWaveOutPlayData(h, 0, u8(s), 640); }},
        {"OsmoCloseWaveOut",
         {kWaveOut},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoCloseWaveOut(h); }},
        // streaming buffers
        {"OsmoInitialDSOut",
         {kDSOut},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoInitialDSOut(h, nullptr, &pcm, 0, 4); }},
        {"OsmoGetDSChannel",
         {kDSOut},
         -1,
         [](OsmoHandle h, Scratch&) { return OsmoGetDSChannel(h, 6400, 8192, &pcm, 0); }},
        {"OsmoCloseDSChannel",
         {kDSOut},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoCloseDSChannel(h, 0); }},
        {"OsmoDSPlayBackData",
         {kDSOut},
         -1,
         [=](OsmoHandle h, Scratch& s) { return OsmoDSPlayBackData(h, 0, u8(s), 640); }},
        {"OsmoFreeDSOut", {kDSOut}, 0, [](OsmoHandle h, Scratch&) { return OsmoFreeDSOut(h); }},
        // full duplex
        {"OsmoInitializeDuplexDirectsound",
         {kDuplex},
         0,
         [](OsmoHandle h, Scratch& s) {
             // Capture and render get the same context and add to the same counter, so either one
             // being called fails the check.
             return OsmoInitializeDuplexDirectsound(h, &pcm, nullptr, 320, 4, duplexCapture, &s,
                                                    duplexRender, &s);
         }},
        {"OsmoCloseDuplexDirectsound",
         {kDuplex},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoCloseDuplexDirectsound(h); }},
        {"OsmoSetDeviceDuplexDirectsound",
         {kDuplex},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoSetDeviceDuplexDirectsound(h, 1, 1); }},
        {"OsmoIsEffectOKDuplexDirectsound",
         {kDuplex},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoIsEffectOKDuplexDirectsound(h); }},
        {"OsmoGetVolumeDuplexDirectsound",
         {kDuplex},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoGetVolumeDuplexDirectsound(h, 5); }},
        {"OsmoSetVolumeDuplexDirectsound",
         {kDuplex},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoSetVolumeDuplexDirectsound(h, 5, 50); }},
        // audio coding
        {"OsmoInitializeAudioCodec",
         {kAudioCodec},
         0,
         [](OsmoHandle h, Scratch&) {
             return OsmoInitializeAudioCodec(h, 1, &pcm, sizeof pcm, &coded, sizeof coded);
         }},
        {"OsmoDeinitializeAudioCodec", codecs, 0,
         [](OsmoHandle h, Scratch&) { return OsmoDeinitializeAudioCodec(h); }},
        {"OsmoDeinitializeVideoCodec", codecs, 0,
         [](OsmoHandle h, Scratch&) { return OsmoDeinitializeVideoCodec(h); }},
        {"OsmoAudioCodecEncode",
         {kAudioCodec},
         0,
         [=](OsmoHandle h, Scratch& s) {
             // The input takes bytes 0 to 639 and the output starts at 1024, so the two do not
             // overlap and both lie in the array that is checked afterwards.
             return OsmoAudioCodecEncode(h, u8(s), 640, u8(s) + 1024, &s.length);
         }},
        {"OsmoAudioCodecDecode",
         {kAudioCodec},
         0,
         [=](OsmoHandle h, Scratch& s) {
             return OsmoAudioCodecDecode(h, nullptr, 0, u8(s), &s.length);
         }},
        // jitter buffer
        {"OsmoInitialSJitter",
         {kSJitter},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoInitialSJitter(h, 16000, 320, 1); }},
        {"OsmoCloseSJitter",
         {kSJitter},
         kVoid,
         [](OsmoHandle h, Scratch&) {
             OsmoCloseSJitter(h);
             return kVoid;
         }},
        {"OsmoResetSJitter",
         {kSJitter},
         kVoid,
         [](OsmoHandle h, Scratch&) {
             OsmoResetSJitter(h);
             return kVoid;
         }},
        {"OsmoSJitterPutPacket",
         {kSJitter},
         0,
         [=](OsmoHandle h, Scratch& s) { return OsmoSJitterPutPacket(h, u8(s), 20, 0); }},
        {"OsmoSJitterGetPacket",
         {kSJitter},
         0,
         [=](OsmoHandle h, Scratch& s) { return OsmoSJitterGetPacket(h, u8(s), &s.length); }},
        {"OsmoSJitterGetNowTimestamp",
         {kSJitter},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoSJitterGetNowTimestamp(h); }},
        {"OsmoSJitterGetCounts",
         {kSJitter},
         0,
         [](OsmoHandle h, Scratch&) {
             // The same scheme as for the single wave-out's counts: a refusal must overwrite both
             // -1 values with 0.
             int32_t units = -1;
             int32_t concealed = -1;
             const int32_t r = OsmoSJitterGetCounts(h, &units, &concealed);
             return units == 0 && concealed == 0 ? r : 99;  // refused: both counts 0
         }},
        // preprocessor
        {"OsmoInitialAudioProcessor",
         {kAudioProcessor},
         kVoid,
         [](OsmoHandle h, Scratch&) {
             OsmoInitialAudioProcessor(h, 16000, 320);
             return kVoid;
         }},
        {"OsmoDeinitialAudioProcessor",
         {kAudioProcessor},
         kVoid,
         [](OsmoHandle h, Scratch&) {
             OsmoDeinitialAudioProcessor(h);
             return kVoid;
         }},
        {"OsmoAudioProcessorProcess",
         {kAudioProcessor},
         kVoid,
         [=](OsmoHandle h, Scratch& s) {
             // There is no answer to compare, so the samples keeping their fill pattern is what
             // shows that a refused call did not process them.
             OsmoAudioProcessorProcess(h, i16(s), 0);
             return kVoid;
         }},
        // video capture
        {"OsmoRefreshVideoDeviceList",
         {kVideoCapture},
         0,
         [=](OsmoHandle h, Scratch& s) {
             return OsmoRefreshVideoDeviceList(h, u16(s), &s.length, 1);
         }},
        {"OsmoSelectVideoDevice",
         {kVideoCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoSelectVideoDevice(h, 0); }},
        {"OsmoVideoStartCapture",
         {kVideoCapture},
         0,
         [](OsmoHandle h, Scratch& s) {
             return OsmoVideoStartCapture(h, nullptr, &position, frameCallback, &wanted, &s);
         }},
        {"OsmoVideoStopCapture",
         {kVideoCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoVideoStopCapture(h); }},
        {"OsmoVideoDeviceConfig",
         {kVideoCapture},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoVideoDeviceConfig(h, nullptr); }},
        {"OsmoVideoPreviewWndResize",
         {kVideoCapture},
         -1,
         [](OsmoHandle h, Scratch&) { return OsmoVideoPreviewWndResize(h, nullptr, &position); }},
        // video coding
        {"OsmoInitializeVideoCodec",
         {kVideoCodec},
         0,
         [](OsmoHandle h, Scratch&) {
             return OsmoInitializeVideoCodec(h, 1, &raw, sizeof raw, &xvid, sizeof xvid, 300000, 4,
                                             40);
         }},
        {"OsmoVideoCodecEncode",
         {kVideoCodec},
         0,
         [=](OsmoHandle h, Scratch& s) {
             // The one row that hands out the scratch's flag, which must still be 7 afterwards.
             return OsmoVideoCodecEncode(h, u8(s), 1024, u8(s) + 1024, &s.length, &s.flag);
         }},
        {"OsmoVideoCodecDecode",
         {kVideoCodec},
         0,
         [=](OsmoHandle h, Scratch& s) {
             return OsmoVideoCodecDecode(h, u8(s), 16, u8(s) + 1024, &s.length, 0);
         }},
        // draw object
        {"OsmoInitialDrawObject",
         {kDrawObject},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoInitialDrawObject(h, nullptr, 176, 144, 24, 1); }},
        {"OsmoDrawObjectDraw",
         {kDrawObject},
         0,
         [=](OsmoHandle h, Scratch& s) {
             return OsmoDrawObjectDraw(h, u8(s), &raw, &destination);
         }},
        {"OsmoDeinitialDrawObject",
         {kDrawObject},
         0,
         [](OsmoHandle h, Scratch&) { return OsmoDeinitialDrawObject(h); }},
        // file writer
        {"OsmoWMVWriterAddVideoStream",
         {kWMVWriter},
         -1,
         [](OsmoHandle h, Scratch&) {
             return OsmoWMVWriterAddVideoStream(h, &xvid, sizeof xvid, 300000, 25, 0);
         }},
        {"OsmoWMVWriterAddAudioStream",
         {kWMVWriter},
         -1,
         [](OsmoHandle h, Scratch&) {
             return OsmoWMVWriterAddAudioStream(h, &pcm, sizeof pcm, 0);
         }},
        {"OsmoStartWMVWriter",
         {kWMVWriter},
         0,
         [fileName](OsmoHandle h, Scratch&) { return OsmoStartWMVWriter(h, fileName.c_str()); }},
        {"OsmoWMVWriterWrite",
         {kWMVWriter},
         -1,
         [=](OsmoHandle h, Scratch& s) { return OsmoWMVWriterWrite(h, 0, 40, u8(s), 100, 1); }},
        {"OsmoStopWMVWriter",
         {kWMVWriter},
         -1,
         [](OsmoHandle h, Scratch&) { return OsmoStopWMVWriter(h); }},
        // destruction: one function for every family but the capture's, which has its own
        {"OsmoDestroyVideo",
         {kVideoCapture},
         1,
         [](OsmoHandle h, Scratch&) { return OsmoDestroyVideo(h); }},
    };
    using DestroyFn = int32_t (*)(OsmoHandle);
    // These share one signature, so their rows are built in a loop. A refused destroy answers 1,
    // which is why the return value alone is not relied on: the probes at the end of the test show
    // that no live object was destroyed.
    const std::pair<const char*, DestroyFn> shared[] = {
        {"OsmoDestroyAudio", OsmoDestroyAudio},
        {"OsmoDestroyAudioCodec", OsmoDestroyAudioCodec},
        {"OsmoDestroyAudioProcessor", OsmoDestroyAudioProcessor},
        {"OsmoDestroyDSOut", OsmoDestroyDSOut},
        {"OsmoDestroyDuplexDirectsound", OsmoDestroyDuplexDirectsound},
        {"OsmoDestroySJitter", OsmoDestroySJitter},
        {"OsmoDestroySingleWaveOut", OsmoDestroySingleWaveOut},
        {"OsmoDestroyVideoCodec", OsmoDestroyVideoCodec},
        {"OsmoDestroyWaveOut", OsmoDestroyWaveOut},
        {"OsmoDestroyDrawObject", OsmoDestroyDrawObject},
        {"OsmoDestroyWMVWriter", OsmoDestroyWMVWriter},
    };
    for (const auto& d : shared) {
        // Copied out so that the lambda holds the function pointer itself; the array it comes from
        // is gone once this function returns.
        const DestroyFn fn = d.second;
        e.push_back({d.first, destroyable, 1, [fn](OsmoHandle h, Scratch&) { return fn(h); }});
    }
    return e;
}

// Decides which live objects an export is tried on: just those of families for which this answers
// false, so no call in the table should succeed.
bool takes(const Export& e, int family) {
    for (int f : e.families) {
        if (f == family) {
            return true;
        }
    }
    return false;
}

TEST(OsmoHandleFamilies, EveryExportRefusesWhatIsNotALiveHandleOfItsFamily) {
    // The process id keeps test runs that share a temporary directory from using each other's
    // file.
    const std::filesystem::path fileName =
        std::filesystem::path(testing::TempDir()) /
        ("osmo-handle-test-" + std::to_string(::getpid()) + ".wmv");
    // A file left by an earlier process with the same id would otherwise make the check for a
    // created file fail.
    std::filesystem::remove(fileName);

    // The live objects first, then the destroyed ones: no object is made after
    // a destroy, so no live object can take the address of a destroyed one.
    std::array<OsmoHandle, kFamilies> live{};
    std::array<OsmoHandle, kFamilies> destroyed{};
    for (int f = 0; f < kFamilies; ++f) {
        live[static_cast<std::size_t>(f)] = create(f);
        ASSERT_NE(live[static_cast<std::size_t>(f)], nullptr) << kFamilyNames[f];
    }
    for (int f = 0; f < kFamilies; ++f) {
        destroyed[static_cast<std::size_t>(f)] = create(f);
        ASSERT_NE(destroyed[static_cast<std::size_t>(f)], nullptr) << kFamilyNames[f];
    }
    for (int f = 0; f < kFamilies; ++f) {
        destroy(f, destroyed[static_cast<std::size_t>(f)]);
    }
    // Readable memory, so looking into it does no harm by itself; what is tested is that the
    // address is not taken for an object.
    std::array<uint64_t, 8> notAnObject{};

    Scratch scratch;
    gScratch = &scratch;
    struct Refused {
        std::string what;
        OsmoHandle handle;
    };
    // Handles that every export must refuse, its own family's destroyed object included: null, our
    // own data and one destroyed object for each of the 12 families make 14.
    std::vector<Refused> common{{"null", nullptr}, {"a pointer to our own data", &notAnObject}};
    for (int f = 0; f < kFamilies; ++f) {
        common.push_back({std::string("a destroyed ") + kFamilyNames[f],
                          destroyed[static_cast<std::size_t>(f)]});
    }

    const std::vector<Export> table = exports(fileName.string());
    int refusals = 0;
    for (const Export& e : table) {
        // Adds the live objects of the families the export does not take. One that takes a single
        // family gets 14 + 11 = 25 handles; a shared destroy gets 14 + 1 = 15, its only live one
        // being the video capture.
        std::vector<Refused> handles = common;
        for (int f = 0; f < kFamilies; ++f) {
            if (!takes(e, f)) {
                handles.push_back(
                    {std::string("a live ") + kFamilyNames[f], live[static_cast<std::size_t>(f)]});
            }
        }
        for (const Refused& r : handles) {
            // Done before each call, so that damage from one is not reported again for those after
            // it.
            scratch.reset();
            // Expectations rather than assertions, so one wrong answer does not hide the rest of
            // the table; the message names both the export and the handle.
            EXPECT_EQ(e.call(r.handle, scratch), e.failure) << e.name << " given " << r.what;
            EXPECT_TRUE(scratch.untouched()) << e.name << " given " << r.what;
            ++refusals;
        }
    }
    gScratch = nullptr;
    // Guards against a table or handle list that has shrunk and so tests little while passing. It
    // is a floor and not the exact count, so new exports can be added without changing it.
    EXPECT_GT(refusals, 1000);
    // The writer's start was given this name with each handle it must refuse, so a file here means
    // it was opened before the handle was checked.
    EXPECT_FALSE(std::filesystem::exists(fileName)) << "a refused start made its file";

    // Every live object survived the calls of the other families, the
    // destroys included; the destroyed ones stay dead.
    for (int f = 0; f < kFamilies; ++f) {
        const auto i = static_cast<std::size_t>(f);
        // The audio processor has no answer to give and is passed over here.
        if (const std::optional<int32_t> answer = probe(f, live[i])) {
            EXPECT_EQ(*answer, 1) << "the live " << kFamilyNames[f];
            // Reading the answer without a check is allowed because the same family has just given
            // one for the live object. Not 1, rather than 0, because the refusal values differ.
            EXPECT_NE(*probe(f, destroyed[i]), 1) << "the destroyed " << kFamilyNames[f];
        }
    }
    // Must come after the probes, which need these objects alive.
    for (int f = 0; f < kFamilies; ++f) {
        destroy(f, live[static_cast<std::size_t>(f)]);
    }
}

// Exports run on many threads at once (each session thread on its own
// objects): the registry is shared by objects made, used and destroyed on
// several threads together.
TEST(OsmoHandleFamilies, ObjectsMadeUsedAndDestroyedOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 120;
    std::array<uint64_t, 4> notAnObject{};
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed. The threads only count, and the main thread
    // reports after joining them.
    std::array<int, kThreads> faults{};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the arrays
        // are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([t, &faults, &notAnObject] {
            for (int i = 0; i < kRounds; ++i) {
                // Every family but the capture (which scans the camera devices).
                const int f = 1 + (t + i) % (kFamilies - 1);
                // The threads start one family apart and step through the 11 families in turn: in
                // round 0 they make families 1, 2, 3 and 4. In 120 rounds each thread makes every
                // family 10 or 11 times.
                OsmoHandle h = create(f);
                // Counted and passed over: there is nothing to probe or destroy, and the thread
                // goes on with the next family.
                if (h == nullptr) {
                    ++faults[static_cast<std::size_t>(t)];
                    continue;
                }
                // Its own family takes it; another one (not the other codec,
                // whose deinitialise is shared) and a stray pointer are refused.
                int g = 1 + (f + 2) % (kFamilies - 1);
                // The other family lies three places on in the cycle of 11, so it is never the
                // object's own. The audio codec (6) would get the video codec (9), and the duplex
                // (5) the processor (8), whose empty probe would test nothing; both get the jitter
                // buffer instead. The draw object stands in should the object itself be a jitter
                // buffer.
                if ((f == kAudioCodec && g == kVideoCodec) ||
                    (f == kVideoCodec && g == kAudioCodec) || g == kAudioProcessor) {
                    g = kSJitter == f ? kDrawObject : kSJitter;
                }
                const std::optional<int32_t> own = probe(f, h);
                // An empty answer never equals 1, so a processor object passes the first test
                // unexamined and the other two work on plain comparison.
                if ((own && *own != 1) || probe(g, h) == 1 || probe(g, &notAnObject) == 1) {
                    ++faults[static_cast<std::size_t>(t)];
                }
                // Last in the round, after every probe that uses the handle. The memory may then
                // be reused by an object of another thread, which is part of what the rounds
                // exercise.
                destroy(f, h);
            }
        });
    }
    // Every thread must have ended before the counters are read, and before the arrays they refer
    // to go out of scope.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(faults[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}

}  // namespace

}  // namespace parla::media::test
