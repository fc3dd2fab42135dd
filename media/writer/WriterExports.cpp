// Exports of the ASF file writer and the JPEG export.
#include "media/Osmo.h"
#include "media/writer/JpegExport.h"
#include "media/writer/WMVWriter.h"

using parla::media::fromHandle;
using parla::media::guarded;
using parla::media::WMVWriter;

extern "C" {

OsmoHandle OsmoCreateWMVWriter(void) {
    return parla::media::create<WMVWriter>();
}

// A handle that yields no writer gives the same -1 as a refused stream, so callers have one
// failure value to test; stream indexes start at 0.
int32_t OsmoWMVWriterAddVideoStream(OsmoHandle h, const BITMAPINFOHEADER* header,
                                    int32_t headerLength, int32_t bitRate, int32_t framesPerSecond,
                                    int32_t inputFlag) {
    auto* writer = fromHandle<WMVWriter>(h);
    if (writer == nullptr) {
        return WMVWriter::kFailed;
    }
    return guarded(WMVWriter::kFailed, [&] {
        return writer->addVideoStream(header, headerLength, bitRate, framesPerSecond, inputFlag);
    });
}

int32_t OsmoWMVWriterAddAudioStream(OsmoHandle h, const WAVEFORMATEX* format, int32_t formatLength,
                                    int32_t inputFlag) {
    auto* writer = fromHandle<WMVWriter>(h);
    if (writer == nullptr) {
        return WMVWriter::kFailed;
    }
    return guarded(WMVWriter::kFailed,
                   [&] { return writer->addAudioStream(format, formatLength, inputFlag); });
}

// Failure is 0 here, as in WMVWriter::start, and not the -1 of the stream calls.
int32_t OsmoStartWMVWriter(OsmoHandle h, const char* fileName) {
    auto* writer = fromHandle<WMVWriter>(h);
    if (writer == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return writer->start(fileName); });
}

// The 32-bit time widens to 64 bits on the way into write, before it is multiplied: 300000 ms
// become 3000000000 units, more than 32 bits hold as a signed number.
int32_t OsmoWMVWriterWrite(OsmoHandle h, int32_t stream, int32_t timeMs, const void* data,
                           int32_t length, int32_t keyFlag) {
    auto* writer = fromHandle<WMVWriter>(h);
    if (writer == nullptr) {
        return WMVWriter::kFailed;
    }
    return guarded(WMVWriter::kFailed,
                   [&] { return writer->write(stream, timeMs, data, length, keyFlag); });
}

// Gives 1 for a writer that was not started too. The handle is not released here, so new streams
// can be added to the same writer.
int32_t OsmoStopWMVWriter(OsmoHandle h) {
    auto* writer = fromHandle<WMVWriter>(h);
    if (writer == nullptr) {
        return WMVWriter::kFailed;
    }
    return guarded(WMVWriter::kFailed, [&] { return writer->stop(); });
}

// Works without a handle, and its fallback value equals the result for bad arguments, 0.
int32_t OsmoBmpArrayToJpegFile(const char* fileName, const void* bits, int32_t n,
                               const BITMAPINFOHEADER* header, int32_t quality) {
    return guarded(parla::media::kJpegBadArguments, [&] {
        return parla::media::bmpArrayToJpegFile(fileName, bits, n, header, quality);
    });
}

}  // extern "C"
