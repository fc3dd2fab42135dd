// libOsmo: the media library's export table. Every object is an opaque handle
// made by a factory and released by its destroy export. No exception leaves
// these functions; failures are results (1 or positive: success).
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define OSMO_API __attribute__((visibility("default")))
#else
#define OSMO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Records that cross the interface (laid out as the Win32 multimedia headers).

#pragma pack(push, 1)
typedef struct WAVEFORMATEX {
    uint16_t wFormatTag;  // 1 = PCM
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;  // extra format bytes that follow the record
} WAVEFORMATEX;
#pragma pack(pop)

typedef struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} RECT;

typedef struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    uint32_t dwBitRate;
    uint32_t dwBitErrorRate;
    int64_t AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER;

#ifdef __cplusplus
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(sizeof(VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER is 88 bytes");
#endif

// Every object carries its family; an export given a handle of another family
// (or one that is not a live object) refuses it with its failure value.
typedef void* OsmoHandle;

// Audio capture: (seconds since the capture thread began, PCM, bytes, user value).
typedef void (*OsmoAudioCaptureCallback)(double seconds, const void* pcm, int32_t bytes,
                                         void* user);
// Full duplex: captured PCM handed out; a render buffer to fill.
typedef void (*OsmoDuplexCaptureCallback)(const void* pcm, int32_t bytes, void* user);
typedef void (*OsmoDuplexRenderCallback)(void* buffer, int32_t bytes, void* user);

// ---------------------------------------------------------------------------
// Library and destruction.

OSMO_API int32_t InitializeOsmoLib(void);
OSMO_API int32_t DeleteOsmoLib(void);
OSMO_API int32_t OsmoGetDxVersion(int32_t a, int32_t b, int32_t c);

// One function behind every name: runs the object's destructor (which closes
// what it holds) and frees it. Null, a handle that is not a live object and a
// video capture handle (OsmoDestroyVideo) are left alone. Always 1.
OSMO_API int32_t OsmoDestroyAudio(OsmoHandle h);
OSMO_API int32_t OsmoDestroyAudioCodec(OsmoHandle h);
OSMO_API int32_t OsmoDestroyAudioProcessor(OsmoHandle h);
OSMO_API int32_t OsmoDestroyDSOut(OsmoHandle h);
OSMO_API int32_t OsmoDestroyDuplexDirectsound(OsmoHandle h);
OSMO_API int32_t OsmoDestroySJitter(OsmoHandle h);
OSMO_API int32_t OsmoDestroySingleWaveOut(OsmoHandle h);
OSMO_API int32_t OsmoDestroyVideoCodec(OsmoHandle h);
OSMO_API int32_t OsmoDestroyWaveOut(OsmoHandle h);

// Settings of the Linux build (keys: "AlsaDevice" default "default";
// "VolumeControlProgram" default "pavucontrol --tab=4"; "DSOutLogPath" default
// empty = no log; "VideoConfigProgram" default "qv4l2"; "VideoTestSource"
// default empty = none, else a test camera listed after the real ones:
// "pattern" or "pattern:640x480,320x240@30" for the moving pattern with its
// frame counter (see media/OsmoTestPattern.h), or the path of a .y4m file;
// "PlayoutCeilingMs" default 50, what a playout device may hold before the
// oldest not yet played sound is dropped, "0" = no ceiling, read when a device
// opens; "SoundBackend" "pulse", "alsa" or "auto", default the environment
// variable PARLA_SOUND_BACKEND, else "auto": the sound server when one answers,
// else ALSA). 1 stored; 0 unknown key, null or a bad value. A null value
// restores the default.
OSMO_API int32_t OsmoSetSetting(const char* key, const char* value);

// ---------------------------------------------------------------------------
// Audio capture.

OSMO_API OsmoHandle OsmoCreateAudio(void);
// name: one 512-byte entry (UTF-16, NUL-terminated), may be null; count may be null.
OSMO_API int32_t OsmoRefreshAudioDeviceList(OsmoHandle h, char16_t* name, int32_t* count,
                                            int32_t ignored);
OSMO_API int32_t OsmoSelectAudioDevice(OsmoHandle h, int32_t index);
OSMO_API int32_t OsmoAudioStartCapture(OsmoHandle h, int32_t ignored1, int32_t ignored2,
                                       OsmoAudioCaptureCallback callback,
                                       const WAVEFORMATEX* format, int32_t bufferBytes, void* user);
OSMO_API int32_t OsmoAudioStopCapture(OsmoHandle h);
OSMO_API int32_t OsmoAudioDeviceConfig(OsmoHandle h, int32_t ignored);
OSMO_API int32_t OsmoAudioDeviceSetVolume(OsmoHandle h, int32_t volume);
OSMO_API int32_t OsmoAudioDeviceGetVolume(OsmoHandle h);

// ---------------------------------------------------------------------------
// Audio playout.

OSMO_API OsmoHandle OsmoCreateSingleWaveOut(void);
OSMO_API int32_t OsmoInitializeSingleWaveOut(OsmoHandle h, const WAVEFORMATEX* format,
                                             int32_t formatLength, int32_t deviceIndex,
                                             int32_t bufferBytes, int32_t bufferCount);
OSMO_API int32_t OsmoSingleWaveOutPlayData(OsmoHandle h, const void* data, int32_t length);
OSMO_API int32_t OsmoCloseSingleWaveOut(OsmoHandle h);
// Linux build: the sound the device held at its last look, in ms (0 when
// closed); the latency trace of the session library reads it.
OSMO_API int32_t OsmoSingleWaveOutGetDelay(OsmoHandle h);
// Linux build: device underruns and buffers cut (unplayed or shortened: the
// device held more than the play-out ceiling, or more than its target for a
// second) since the wave-out opened (either pointer may be null). 1 when
// open; 0 otherwise, with both counts 0.
OSMO_API int32_t OsmoSingleWaveOutGetCounts(OsmoHandle h, int32_t* underruns, int32_t* cut);
// One function each for both wave-out classes.
OSMO_API int32_t OsmoSingleWaveOutSetVolume(OsmoHandle h, int32_t volume);
OSMO_API int32_t OsmoWaveOutSetVolume(OsmoHandle h, int32_t volume);
OSMO_API int32_t OsmoSingleWaveOutGetVolume(OsmoHandle h);
OSMO_API int32_t OsmoWaveOutGetVolume(OsmoHandle h);

OSMO_API OsmoHandle OsmoCreateWaveOut(void);
OSMO_API int32_t OsmoInitializeWaveOut(OsmoHandle h, const WAVEFORMATEX* format,
                                       int32_t formatLength, int32_t deviceId, int32_t channelCount,
                                       int32_t blockBytes, int32_t n);
OSMO_API int32_t OsmoGetWaveOutChannel(OsmoHandle h, int32_t ringBytes);
OSMO_API void OsmoFreeWaveOutChannel(OsmoHandle h, int32_t channel);
OSMO_API int32_t OsmoWaveOutPlayData(OsmoHandle h, int32_t channel, const void* data,
                                     int32_t length);
OSMO_API int32_t OsmoCloseWaveOut(OsmoHandle h);

OSMO_API OsmoHandle OsmoCreateDSOut(void);
OSMO_API int32_t OsmoInitialDSOut(OsmoHandle h, void* window, const WAVEFORMATEX* primaryFormat,
                                  int32_t ignored, int32_t maxChannels);
OSMO_API int32_t OsmoGetDSChannel(OsmoHandle h, int32_t bufferBytes, int32_t ringBytes,
                                  const WAVEFORMATEX* format, int32_t ignored);
OSMO_API int32_t OsmoCloseDSChannel(OsmoHandle h, int32_t channel);
OSMO_API int32_t OsmoDSPlayBackData(OsmoHandle h, int32_t channel, const void* data,
                                    int32_t length);
OSMO_API int32_t OsmoFreeDSOut(OsmoHandle h);

// ---------------------------------------------------------------------------
// Full-duplex sound with echo cancelling and noise suppression.

OSMO_API OsmoHandle OsmoCreateDuplexDirectsound(void);
OSMO_API int32_t OsmoInitializeDuplexDirectsound(
    OsmoHandle h, const WAVEFORMATEX* format, void* window, int32_t periodBytes,
    int32_t periodCount, OsmoDuplexCaptureCallback captureCallback, void* captureUser,
    OsmoDuplexRenderCallback renderCallback, void* renderUser);
OSMO_API int32_t OsmoCloseDuplexDirectsound(OsmoHandle h);
OSMO_API int32_t OsmoSetDeviceDuplexDirectsound(OsmoHandle h, int32_t captureDevice,
                                                int32_t renderDevice);
OSMO_API int32_t OsmoIsEffectOKDuplexDirectsound(OsmoHandle h);
OSMO_API int32_t OsmoGetVolumeDuplexDirectsound(OsmoHandle h, int32_t kind);
OSMO_API int32_t OsmoSetVolumeDuplexDirectsound(OsmoHandle h, int32_t kind, int32_t volume);

// ---------------------------------------------------------------------------
// Audio coding: type 1 ACM, 2 Windows Media audio, 3 Speex.

OSMO_API OsmoHandle OsmoCreateAudioCodec(int32_t type);
// mode 1 encoder, 0 decoder. The Speex codec writes the block alignment back into *coded.
OSMO_API int32_t OsmoInitializeAudioCodec(OsmoHandle h, int32_t mode, const WAVEFORMATEX* raw,
                                          int32_t rawLength, WAVEFORMATEX* coded,
                                          int32_t codedLength);
OSMO_API int32_t OsmoDeinitializeAudioCodec(OsmoHandle h);
// *outLength: capacity on entry, bytes written on return.
OSMO_API int32_t OsmoAudioCodecEncode(OsmoHandle h, const void* pcm, int32_t pcmLength, void* out,
                                      int32_t* outLength);
// coded null: conceal a lost unit (Speex only). *pcmLength: capacity in, bytes out.
OSMO_API int32_t OsmoAudioCodecDecode(OsmoHandle h, const void* coded, int32_t codedLength,
                                      void* pcm, int32_t* pcmLength);

OSMO_API OsmoHandle OsmoCreateSJitter(void);
OSMO_API int32_t OsmoInitialSJitter(OsmoHandle h, int32_t sampleRate, int32_t samplesPerUnit,
                                    int32_t channels);
OSMO_API void OsmoCloseSJitter(OsmoHandle h);
OSMO_API void OsmoResetSJitter(OsmoHandle h);
OSMO_API int32_t OsmoSJitterPutPacket(OsmoHandle h, const void* data, int32_t length,
                                      int32_t timestamp);
// *pcmLength: capacity in, decoded bytes out.
OSMO_API int32_t OsmoSJitterGetPacket(OsmoHandle h, void* pcm, int32_t* pcmLength);
OSMO_API int32_t OsmoSJitterGetNowTimestamp(OsmoHandle h);
// Linux build: units taken and units concealed (no packet was due) since the
// jitter buffer was initialised (either pointer may be null). 1 when
// initialised; 0 otherwise, with both counts 0.
OSMO_API int32_t OsmoSJitterGetCounts(OsmoHandle h, int32_t* units, int32_t* concealed);

OSMO_API OsmoHandle OsmoCreateAudioProcessor(void);
OSMO_API void OsmoInitialAudioProcessor(OsmoHandle h, int32_t sampleRate, int32_t frameSize);
OSMO_API void OsmoDeinitialAudioProcessor(OsmoHandle h);
OSMO_API void OsmoAudioProcessorProcess(OsmoHandle h, int16_t* samples, int32_t ignored);
OSMO_API void OsmoAudioProcessorSetParam(OsmoHandle h, int32_t a, int32_t b);

// ---------------------------------------------------------------------------
// Video capture (V4L2 cameras, and the test source when the "VideoTestSource"
// setting names one).

// Where a preview goes inside its window: left, top, width, height in the
// window's client coordinates.
typedef struct OsmoPreviewPosition {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
} OsmoPreviewPosition;

// One delivered frame: (milliseconds since the capture started, bottom-up RGB
// rows of exactly the wanted size, bytes, user value). Runs on the capture
// thread; the image is valid only during the call. The capture exports wait
// for that thread: called from the callback they fail at once (stop 0, the
// others -1; destroy leaves the object alone and returns 1).
typedef void (*OsmoVideoFrameCallback)(double elapsedMs, const void* image, int32_t bytes,
                                       void* user);

OSMO_API OsmoHandle OsmoCreateVideo(void);
// Stops capture, releases the device, frees the object. Always 1.
OSMO_API int32_t OsmoDestroyVideo(OsmoHandle h);
// names: entries of 512 bytes (UTF-16, NUL-terminated), may be null; count (may
// be null): capacity in, devices found out. Without force the cached list is
// given. 1; -1 the devices cannot be listed (count 0).
OSMO_API int32_t OsmoRefreshVideoDeviceList(OsmoHandle h, char16_t* names, int32_t* count,
                                            int32_t force);
// 1 selected; 0 index out of range; -1 opening the device failed; -2 not enumerated.
OSMO_API int32_t OsmoSelectVideoDevice(OsmoHandle h, int32_t index);
// window: a platform::Surface* for a preview, or null (no preview); position
// null = the whole surface. wanted: AvgTimePerFrame (100 ns), biWidth,
// biHeight, biBitCount (16 = X1R5G5B5 as in a BI_RGB bitmap, 24, 32). A running capture is stopped
// first. 1 running; 0 no format, unsupported bit depth or an image larger than
// 1500000 bytes; -1 device failure; -2 no device selected; -3 not enumerated.
OSMO_API int32_t OsmoVideoStartCapture(OsmoHandle h, void* window,
                                       const OsmoPreviewPosition* position,
                                       OsmoVideoFrameCallback callback,
                                       const VIDEOINFOHEADER* wanted, void* user);
OSMO_API int32_t OsmoVideoStopCapture(OsmoHandle h);
// Starts the camera-settings program ("VideoConfigProgram", default "qv4l2")
// for the selected device. 1 started; -1 it could not be started; -2 not
// enumerated; -3 no device selected.
OSMO_API int32_t OsmoVideoDeviceConfig(OsmoHandle h, void* owner);
// 1; -1 not capturing or no preview.
OSMO_API int32_t OsmoVideoPreviewWndResize(OsmoHandle h, void* window,
                                           const OsmoPreviewPosition* position);

// ---------------------------------------------------------------------------
// Video coding: 'MP42', 'XVID' or 'WMV3' as a little-endian four-character code.

#define OSMO_FOURCC(a, b, c, d)                                                                \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

// Null for any other code.
OSMO_API OsmoHandle OsmoCreateVideoCodec(uint32_t fourcc);
// mode 1 encoder, 0 decoder. raw: the caller's images (BI_RGB 16/24/32 bits,
// positive height = bottom-up rows); coded: biCompression = the code, for
// 'WMV3' followed by the codec private data. The encoder needs bitRate > 0,
// keySeconds > 0 and frameMs 1..1000. The 'WMV3' encoder does not exist on this
// platform: its Initialize returns 0. 1; 0.
OSMO_API int32_t OsmoInitializeVideoCodec(OsmoHandle h, int32_t mode, const BITMAPINFOHEADER* raw,
                                          int32_t rawLength, BITMAPINFOHEADER* coded,
                                          int32_t codedLength, int32_t bitRate, int32_t keySeconds,
                                          int32_t frameMs);
// One function with OsmoDeinitializeAudioCodec. 1.
OSMO_API int32_t OsmoDeinitializeVideoCodec(OsmoHandle h);
// *outLength: capacity in, coded bytes out; *keyFrame: 1 for a key frame. 1; 0.
OSMO_API int32_t OsmoVideoCodecEncode(OsmoHandle h, const void* image, int32_t imageLength,
                                      void* out, int32_t* outLength, int32_t* keyFrame);
// *imageLength must be at least the raw format's biSizeImage. 1 a picture was
// written into image; 0 (also when the frame held no picture yet).
OSMO_API int32_t OsmoVideoCodecDecode(OsmoHandle h, const void* frame, int32_t frameLength,
                                      void* image, int32_t* imageLength, int32_t flags);

// ---------------------------------------------------------------------------
// The draw object: pictures into a rectangle of a platform::Surface (the
// "window" argument), stretched or centred with black bands.

OSMO_API OsmoHandle OsmoCreateDrawObject(void);
OSMO_API int32_t OsmoDestroyDrawObject(OsmoHandle h);
// window: a platform::Surface*. 1 ready; 0.
OSMO_API int32_t OsmoInitialDrawObject(OsmoHandle h, void* window, int32_t maxWidth,
                                       int32_t maxHeight, int32_t bitsPerPixel, int32_t stretch);
// bits null: the last image again; header null: keep the last. destination:
// client coordinates, not null. 1 the picture reached the surface; 0.
OSMO_API int32_t OsmoDrawObjectDraw(OsmoHandle h, const void* bits, const BITMAPINFOHEADER* header,
                                    const RECT* destination);
OSMO_API int32_t OsmoDeinitialDrawObject(OsmoHandle h);

// ---------------------------------------------------------------------------
// The ASF (Windows Media) file writer: compressed samples of up to 16 declared
// streams, no re-encoding. Not locked: callers serialise their calls.

OSMO_API OsmoHandle OsmoCreateWMVWriter(void);
OSMO_API int32_t OsmoDestroyWMVWriter(OsmoHandle h);
// Stream index 0..15; -1 started, bad arguments or all 16 in use. inputFlag 1:
// samples go through the writer's input and carry no clean-point flag.
OSMO_API int32_t OsmoWMVWriterAddVideoStream(OsmoHandle h, const BITMAPINFOHEADER* header,
                                             int32_t headerLength, int32_t bitRate,
                                             int32_t framesPerSecond, int32_t inputFlag);
OSMO_API int32_t OsmoWMVWriterAddAudioStream(OsmoHandle h, const WAVEFORMATEX* format,
                                             int32_t formatLength, int32_t inputFlag);
// fileName in the service code page. 1 writing; 0 already writing or failure
// (the declared streams stay).
OSMO_API int32_t OsmoStartWMVWriter(OsmoHandle h, const char* fileName);
// time in milliseconds (stored as 100-ns units). 1 written; -1.
OSMO_API int32_t OsmoWMVWriterWrite(OsmoHandle h, int32_t stream, int32_t timeMs, const void* data,
                                    int32_t length, int32_t keyFlag);
// Finishes the file and forgets the streams. 1; -1 null handle.
OSMO_API int32_t OsmoStopWMVWriter(OsmoHandle h);

// One bitmap (bottom-up rows padded to 4 bytes; 1, 4, 8, 16, 24 or 32 bits;
// the colour table after the header) into a JPEG file named in the service
// code page. n: any non-zero value. 1 written; 0 a null pointer, n 0, quality
// outside 0..100 or an unsupported bitmap; -1 the file cannot be written.
OSMO_API int32_t OsmoBmpArrayToJpegFile(const char* fileName, const void* bits, int32_t n,
                                        const BITMAPINFOHEADER* header, int32_t quality);

#ifdef __cplusplus
}
#endif
