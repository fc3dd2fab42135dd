/*
 * Writes already-compressed video and audio samples into an ASF file through libavformat. The add
 * methods keep format blocks in records, start turns the records into muxer streams and writes the
 * header, write sends each sample as a packet, and stop writes the trailer, closes the file and
 * reopens it by path to patch its header. Streams can be added only before start, and samples are
 * taken only between start and stop. The filler tag that start places in the metadata gives stop
 * room for extra header objects without moving the data behind them.
 */
#include "media/writer/WMVWriter.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "platform/CodePage.h"

namespace parla::media {

namespace {

// Bytes of VIDEOINFOHEADER that precede its bitmap header. The caller's header, with codec bytes
// behind it, is stored right after this prefix.
constexpr int kVideoInfoPrefix =
    static_cast<int>(sizeof(VIDEOINFOHEADER) - sizeof(BITMAPINFOHEADER));
constexpr int kMinWaveFormat = 16;  // a WAVEFORMAT without its cbSize
// Format blocks beyond this are refused (codec set-up data is a few bytes).
constexpr int kMaxFormatLength = 1 << 16;
// The tag whose room the header's stream objects take at stop.
constexpr const char* kReserveTag = "ParlaReserved";
// One tick is 100 ns, the unit that sampleTime returns.
constexpr AVRational kSampleTimeBase{1, static_cast<int>(WMVWriter::kUnitsPerSecond)};

// The memory comes from av_mallocz because the codec parameters own it and libavformat frees it
// with the context. The zeroed padding is what FFmpeg requires behind extradata. A size of 0
// succeeds and leaves extradata null.
bool setExtradata(AVCodecParameters* par, const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return true;
    }
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) {
        return false;
    }
    std::memcpy(par->extradata, data, size);
    par->extradata_size = static_cast<int>(size);
    return true;
}

// The muxer writes no Extended Stream Properties objects: the header gets one
// per stream (frame time, bit rate, the 3000 ms buffer window).
namespace asf {

using Guid = std::array<std::uint8_t, 16>;
// GUIDs as stored (the first three fields little-endian).
constexpr Guid kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kHeaderExtension = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                   0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kExtendedContentDescription = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11,
                                              0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
constexpr Guid kPadding = {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45,
                           0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8};
constexpr Guid kExtendedStreamProperties = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                            0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
constexpr std::size_t kObjectHeader = 24;       // GUID and 64-bit size
constexpr std::size_t kHeaderObjectFixed = 30;  // + object count, two reserved bytes
// The 24-byte object header, a 16-byte GUID and a 2-byte field come first: 24 + 16 + 2 = 42.
constexpr std::size_t kExtensionDataSize = 42;  // offset of the extension data size
// The 4-byte data size ends at 46, where the nested objects begin.
constexpr std::size_t kExtensionFixed = 46;
constexpr std::size_t kFileSizeAt = 40;  // in the file properties object
constexpr std::size_t kPlayDurationAt = 64;
constexpr std::size_t kPrerollAt = 80;
// The size of the object with no stream names and no payload extensions behind its fixed fields.
constexpr std::size_t kExtendedStreamPropertiesSize = 88;
constexpr std::uint32_t kBufferWindowMs = 3000;
// Bounds the allocation made from a size read out of the file.
constexpr std::uint64_t kMaxHeader = 1 << 20;

// Copies in host byte order, which matches the file's little-endian fields on a little-endian
// machine. memcpy is needed because offsets need not be aligned. There is no bounds check here:
// the caller makes sure that at + 8 lies inside the buffer. The same holds for put64 and, with 4
// bytes, put32.
std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

struct StreamInfo {
    int number;
    std::uint32_t bitRate;
    std::uint64_t timePerFrame;  // 100-ns units, 0 for audio
};

// Builds one object from zeroed bytes, so the fields not written below, such as the flags, the
// language index and the counts of names and extensions, stay 0.
std::vector<std::uint8_t> extendedStreamProperties(const StreamInfo& s, std::uint64_t endMs) {
    std::vector<std::uint8_t> o(kExtendedStreamPropertiesSize, 0);
    std::memcpy(o.data(), kExtendedStreamProperties.data(), 16);
    put64(o, 16, o.size());
    put64(o, 24, 0);      // start time
    put64(o, 32, endMs);  // end time
    put32(o, 40, s.bitRate);
    put32(o, 44, kBufferWindowMs);
    put32(o, 52, s.bitRate);  // alternate bit rate
    put32(o, 56, kBufferWindowMs);
    // The low byte of a 16-bit field. Stream numbers run from 1 to 16, so the high byte stays 0.
    o[72] = static_cast<std::uint8_t>(s.number);
    put64(o, 76, s.timePerFrame);
    return o;
}

// Room for the objects is kept at start by a filler tag in the extended
// content description that follows the header extension; at stop that
// object's bytes become the header extension's new objects and a padding
// object, in place. When the layout is not the expected one the file stays
// as it is.
bool addExtendedStreamProperties(const std::string& path, const std::vector<StreamInfo>& streams) {
    // Opening for both reading and writing without truncation keeps the file's content, which is
    // needed for a patch in place.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    std::array<std::uint8_t, kHeaderObjectFixed> fixed{};
    if (streams.empty() || !file.read(reinterpret_cast<char*>(fixed.data()), kHeaderObjectFixed)) {
        return false;
    }
    std::uint64_t headerSize = 0;
    std::memcpy(&headerSize, fixed.data() + 16, 8);
    // Checked before the vector is sized; a value below 30 would also make the remaining read
    // length wrap around.
    if (headerSize < kHeaderObjectFixed || headerSize > kMaxHeader) {
        return false;
    }
    std::vector<std::uint8_t> header(static_cast<std::size_t>(headerSize));
    std::memcpy(header.data(), fixed.data(), kHeaderObjectFixed);
    if (!file.read(reinterpret_cast<char*>(header.data()) + kHeaderObjectFixed,
                   static_cast<std::streamsize>(headerSize - kHeaderObjectFixed))) {
        return false;
    }
    // An offset of 0 stands for "not found", which works because the first object starts at byte
    // 30.
    std::size_t extension = 0, fileProperties = 0, reserve = 0;
    for (std::size_t at = kHeaderObjectFixed; at + kObjectHeader <= headerSize;) {
        const std::uint64_t size = get64(header, at + 16);
        // The lower bound makes the walk advance on every pass, as a size of 0 would loop forever.
        // The upper bound keeps the object inside the buffer.
        if (size < kObjectHeader || size > headerSize - at) {
            return false;
        }
        if (std::memcmp(header.data() + at, kHeaderExtension.data(), 16) == 0 &&
            size >= kExtensionFixed) {
            extension = at;
        } else if (std::memcmp(header.data() + at, kFileProperties.data(), 16) == 0 &&
                   size >= kPrerollAt + 8) {
            fileProperties = at;
        } else if (extension != 0 && at == extension + get64(header, extension + 16) &&
                   std::memcmp(header.data() + at, kExtendedContentDescription.data(), 16) == 0) {
            // Only a content description that directly follows the header extension qualifies,
            // because the extension takes the bytes over simply by growing across them.
            reserve = at;
        }
        at += size;
    }
    // 88 bytes for each stream plus 24 for the header of the padding object: two streams need 200.
    const std::size_t needed = streams.size() * kExtendedStreamPropertiesSize + kObjectHeader;
    if (extension == 0 || fileProperties == 0 || reserve == 0 ||
        get64(header, reserve + 16) < needed) {
        return false;
    }
    const std::uint64_t reserveSize = get64(header, reserve + 16);
    // The duration is in 100-ns units while the preroll is in milliseconds, and the duration
    // includes the preroll. With 100000000 units and a preroll of 3000, the streams end at 10000 -
    // 3000 = 7000 ms.
    const std::uint64_t playMs = get64(header, fileProperties + kPlayDurationAt) / 10000;
    const std::uint64_t preroll = get64(header, fileProperties + kPrerollAt);
    const std::uint64_t endMs = playMs > preroll ? playMs - preroll : 0;
    std::vector<std::uint8_t> added;
    for (const StreamInfo& s : streams) {
        const auto o = extendedStreamProperties(s, endMs);
        added.insert(added.end(), o.begin(), o.end());
    }
    // Takes whatever the stream objects leave over, at least 24 bytes after the check above. A
    // reserve of 500 bytes with two streams leaves 500 - 176 = 324. Together they fill the reserve
    // exactly, so nothing behind it shifts.
    std::vector<std::uint8_t> padding(static_cast<std::size_t>(reserveSize) - added.size(), 0);
    std::memcpy(padding.data(), kPadding.data(), 16);
    put64(padding, 16, padding.size());
    added.insert(added.end(), padding.begin(), padding.end());
    // The extension takes over the reserved object's bytes; the header has one object less.
    std::uint32_t dataSize = 0, count = 0;
    std::memcpy(&dataSize, header.data() + extension + kExtensionDataSize, 4);
    // Two sizes describe the extension, its data size and its whole object size, and both must
    // grow by the same amount or a reader would lose its place.
    put32(header, extension + kExtensionDataSize,
          dataSize + static_cast<std::uint32_t>(reserveSize));
    put64(header, extension + 16, get64(header, extension + 16) + reserveSize);
    std::memcpy(&count, header.data() + 24, 4);
    // Objects nested in the extension are not part of this count.
    put32(header, 24, count - 1);
    std::memcpy(header.data() + reserve, added.data(), added.size());
    file.seekp(0);
    file.write(reinterpret_cast<const char*>(header.data()),
               static_cast<std::streamsize>(header.size()));
    // Pushes the bytes out so that a failed write shows in the stream state returned below.
    file.flush();
    return static_cast<bool>(file);
}

// The filler tag: enough for the objects of every declared stream.
std::string reserveText(std::size_t streams) {
    // The length is in characters, and ASF stores this text as UTF-16 with 2 bytes for each. Two
    // streams give 2 * 88 / 2 + 24 = 112 characters, or 224 bytes, where 200 are needed.
    return std::string(streams * kExtendedStreamPropertiesSize / 2 + kObjectHeader, ' ');
}

}  // namespace asf

}  // namespace

// Finishes a file that is still being written when the owner drops the object without calling
// stop.
WMVWriter::~WMVWriter() {
    stop();
}

// Takes the lowest unused index. Records are given up only all together, in stop, so the used ones
// run from 0 without a gap; write depends on this.
int WMVWriter::freeRecord() const {
    for (int i = 0; i < kMaxStreams; ++i) {
        if (!records_[i].inUse) {
            return i;
        }
    }
    return kFailed;
}

int WMVWriter::addVideoStream(const BITMAPINFOHEADER* header, int headerLength, int bitRate,
                              int framesPerSecond, int inputFlag) {
    if (started_ || header == nullptr || headerLength == 0 || bitRate == 0 ||
        framesPerSecond == 0) {
        return kFailed;
    }
    // A negative length fails here too. The minimum guarantees that a complete VIDEOINFOHEADER can
    // later be copied out of the stored block.
    if (headerLength < static_cast<int>(sizeof(BITMAPINFOHEADER)) ||
        headerLength > kMaxFormatLength || framesPerSecond < 0) {
        return kFailed;
    }
    const int index = freeRecord();
    if (index == kFailed) {
        return kFailed;
    }
    StreamRecord& r = records_[index];
    r.format.assign(static_cast<std::size_t>(kVideoInfoPrefix + headerLength), 0);
    VIDEOINFOHEADER info{};
    info.rcSource = RECT{0, 0, header->biWidth, header->biHeight};
    info.rcTarget = info.rcSource;
    info.dwBitRate = static_cast<std::uint32_t>(bitRate);
    info.dwBitErrorRate = 0;
    // Rounded down: 25 frames a second give 400000 units, 30 give 333333.
    info.AvgTimePerFrame = kUnitsPerSecond / framesPerSecond;
    // Copies only the part before the embedded bitmap header; the caller's header with its codec
    // bytes fills the rest.
    std::memcpy(r.format.data(), &info, kVideoInfoPrefix);
    std::memcpy(r.format.data() + kVideoInfoPrefix, header, static_cast<std::size_t>(headerLength));
    r.inUse = true;
    r.streamNumber = -1;
    r.inputFlag = inputFlag;
    r.video = true;
    r.subtype = header->biCompression;
    return index;
}

int WMVWriter::addAudioStream(const WAVEFORMATEX* format, int formatLength, int inputFlag) {
    if (started_ || format == nullptr || formatLength == 0) {
        return kFailed;
    }
    // The minimum admits the 16-byte form that ends before cbSize; the tag read below lies within
    // those bytes.
    if (formatLength < kMinWaveFormat || formatLength > kMaxFormatLength) {
        return kFailed;
    }
    const int index = freeRecord();
    if (index == kFailed) {
        return kFailed;
    }
    StreamRecord& r = records_[index];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
    r.format.assign(bytes, bytes + formatLength);
    r.inUse = true;
    r.streamNumber = -1;
    r.inputFlag = inputFlag;
    r.video = false;
    r.subtype = format->wFormatTag;
    return index;
}

// The new stream belongs to the context, so after a failure here start frees it through release.
bool WMVWriter::addStreamToFile(StreamRecord& r, int index) {
    AVStream* st = avformat_new_stream(context_, nullptr);
    if (st == nullptr) {
        return false;
    }
    st->id = index + 1;
    // Only a request: the muxer may choose another time base when it writes the header, which is
    // why write rescales to the stream's own value.
    st->time_base = kSampleTimeBase;
    AVCodecParameters* par = st->codecpar;
    par->codec_tag = r.subtype;
    if (r.video) {
        VIDEOINFOHEADER info;
        std::memcpy(&info, r.format.data(), sizeof info);
        const BITMAPINFOHEADER& bih = info.bmiHeader;
        const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = av_codec_get_id(tags, r.subtype);
        par->width = bih.biWidth;
        // A top-down picture has a negative height, while the codec parameters take the plain
        // size.
        par->height = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
        par->bit_rate = info.dwBitRate;
        par->bits_per_coded_sample = bih.biBitCount;
        if (info.AvgTimePerFrame > 0) {
            // Expressed as a fraction without dividing: 10000000 / 400000 is 25 frames a second.
            st->avg_frame_rate = AVRational{static_cast<int>(kUnitsPerSecond),
                                            static_cast<int>(info.AvgTimePerFrame)};
            st->r_frame_rate = st->avg_frame_rate;
        }
        // Codec set-up bytes follow the 40-byte header.
        const std::size_t headerEnd = kVideoInfoPrefix + sizeof(BITMAPINFOHEADER);
        if (!setExtradata(par, r.format.data() + headerEnd, r.format.size() - headerEnd)) {
            return false;
        }
    } else {
        WAVEFORMATEX wf{};
        // Copies no more than was stored, so the missing tail of a short block stays zero.
        std::memcpy(&wf, r.format.data(), std::min(r.format.size(), sizeof wf));
        // A 17-byte block would bring in half of cbSize, so the field is cleared for any block
        // that is too short.
        if (r.format.size() < sizeof wf) {
            wf.cbSize = 0;
        }
        const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = av_codec_get_id(tags, r.subtype);
        // A channel count of 0 is treated as mono.
        av_channel_layout_default(&par->ch_layout, wf.nChannels > 0 ? wf.nChannels : 1);
        par->sample_rate = static_cast<int>(wf.nSamplesPerSec);
        par->bit_rate = static_cast<std::int64_t>(wf.nAvgBytesPerSec) * 8;
        par->block_align = wf.nBlockAlign;
        par->bits_per_coded_sample = wf.wBitsPerSample;
        // Takes the smaller of what cbSize claims and what was stored: a cbSize of 10 with 4 bytes
        // present gives 4.
        const std::size_t extra = std::min<std::size_t>(
            wf.cbSize, r.format.size() > sizeof wf ? r.format.size() - sizeof wf : 0);
        if (!setExtradata(par, r.format.data() + sizeof wf, extra)) {
            return false;
        }
    }
    r.streamNumber = st->id;
    return true;
}

int WMVWriter::start(const char* fileName) {
    if (started_) {
        return 0;
    }
    if (fileName == nullptr || fileName[0] == '\0') {
        return 0;
    }
    path_ = platform::codePageToUtf8(fileName);
    // Tells whether this call got as far as creating the file. A failure before that must not
    // delete an existing file of the same name.
    bool opened = false;
    bool ok = avformat_alloc_output_context2(&context_, nullptr, "asf", path_.c_str()) >= 0 &&
              context_ != nullptr;
    for (int i = 0; ok && i < kMaxStreams; ++i) {
        if (records_[i].inUse) {
            ok = addStreamToFile(records_[i], i);
        }
    }
    if (ok) {
        int streams = 0;
        for (const StreamRecord& r : records_) {
            streams += r.inUse ? 1 : 0;
        }
        // Has to be set before avformat_write_header, which writes the metadata into the header.
        av_dict_set(&context_->metadata, kReserveTag,
                    asf::reserveText(static_cast<std::size_t>(streams)).c_str(), 0);
        ok = avio_open(&context_->pb, path_.c_str(), AVIO_FLAG_WRITE) >= 0;
        opened = ok;
    }
    if (ok) {
        ok = avformat_write_header(context_, nullptr) >= 0;
    }
    if (ok) {
        avio_flush(context_->pb);
    }
    if (!ok) {
        // Closes the file before it is unlinked and leaves the records alone, so start can be
        // tried again with the same streams.
        release();
        if (opened) {
            ::unlink(path_.c_str());
        }
        for (StreamRecord& r : records_) {
            r.streamNumber = -1;
        }
        return 0;
    }
    started_ = true;
    return 1;
}

int WMVWriter::write(int stream, std::int64_t timeMs, const void* data, int length, int keyFlag) {
    if (!started_ || stream < 0 || stream >= kMaxStreams || !records_[stream].inUse ||
        data == nullptr || length <= 0) {
        return kFailed;
    }
    const StreamRecord& r = records_[stream];
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, length) < 0) {
        av_packet_free(&pkt);
        return kFailed;
    }
    // The packet gets its own copy, so the caller may reuse its buffer after the call.
    std::memcpy(pkt->data, data, static_cast<std::size_t>(length));
    // Streams were added in index order without gaps: the record index is
    // the stream's position in the file.
    AVStream* st = context_->streams[r.streamNumber - 1];
    pkt->stream_index = st->index;
    // A time of 40 ms is 400000 units; with a millisecond time base it becomes 40 again.
    pkt->pts = av_rescale_q(sampleTime(timeMs), kSampleTimeBase, st->time_base);
    // The caller supplies a single time, so decoding and presentation times are equal.
    pkt->dts = pkt->pts;
    // Only video records with an inputFlag of 0 pass the key flag on.
    if (r.inputFlag == 0 && r.video && keyFlag != 0) {
        pkt->flags |= AV_PKT_FLAG_KEY;
    }
    // Packets go out in the order of the calls, since av_write_frame does not interleave streams.
    // It also leaves the packet with the caller, hence the free below.
    const int rc = av_write_frame(context_, pkt);
    av_packet_free(&pkt);
    if (rc < 0) {
        return kFailed;
    }
    return 1;
}

// Closes the output before freeing the context that points to it. A second call does nothing
// because context_ is then null.
void WMVWriter::release() {
    if (context_ != nullptr) {
        if (context_->pb != nullptr) {
            avio_closep(&context_->pb);
        }
        avformat_free_context(context_);
        context_ = nullptr;
    }
}

int WMVWriter::stop() {
    // Worked out before release, which clears context_.
    const bool finish = context_ != nullptr && started_;
    if (finish) {
        // Needs the output still open, while the header patch below needs it closed; hence the
        // order trailer, release, patch.
        av_write_trailer(context_);
    }
    release();
    if (finish) {
        std::vector<asf::StreamInfo> streams;
        for (const StreamRecord& r : records_) {
            if (!r.inUse) {
                continue;
            }
            asf::StreamInfo info{r.streamNumber, 0, 0};
            if (r.video) {
                VIDEOINFOHEADER v;
                std::memcpy(&v, r.format.data(), sizeof v);
                info.bitRate = v.dwBitRate;
                info.timePerFrame =
                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.AvgTimePerFrame));
            } else {
                WAVEFORMATEX w{};
                std::memcpy(&w, r.format.data(), std::min(r.format.size(), sizeof w));
                info.bitRate = w.nAvgBytesPerSec * 8;
            }
            streams.push_back(info);
        }
        // stop returns 1 whether or not the patch was made; the stream objects are an addition to
        // a file that is already finished.
        asf::addExtendedStreamProperties(path_, streams);
    }
    // Runs even if nothing was started, so declared streams are dropped as well and the next one
    // added gets index 0.
    for (StreamRecord& r : records_) {
        r = StreamRecord{};
    }
    started_ = false;
    return 1;
}

}  // namespace parla::media
