#include "media/writer/WMVWriter.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "platform/CodePage.h"

namespace osmo {

namespace {

constexpr int kVideoInfoPrefix =
    static_cast<int>(sizeof(VIDEOINFOHEADER) - sizeof(BITMAPINFOHEADER));
constexpr int kMinWaveFormat = 16;  // a WAVEFORMAT without its cbSize
// Format blocks beyond this are refused (codec set-up data is a few bytes).
constexpr int kMaxFormatLength = 1 << 16;
constexpr AVRational kSampleTimeBase{1, static_cast<int>(WMVWriter::kUnitsPerSecond)};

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

}  // namespace

WMVWriter::~WMVWriter() {
    stop();
}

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
    info.AvgTimePerFrame = kUnitsPerSecond / framesPerSecond;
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

bool WMVWriter::addStreamToFile(StreamRecord& r, int index) {
    AVStream* st = avformat_new_stream(context_, nullptr);
    if (st == nullptr) {
        return false;
    }
    st->id = index + 1;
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
        par->height = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
        par->bit_rate = info.dwBitRate;
        par->bits_per_coded_sample = bih.biBitCount;
        if (info.AvgTimePerFrame > 0) {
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
        std::memcpy(&wf, r.format.data(), std::min(r.format.size(), sizeof wf));
        if (r.format.size() < sizeof wf) {
            wf.cbSize = 0;
        }
        const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = av_codec_get_id(tags, r.subtype);
        av_channel_layout_default(&par->ch_layout, wf.nChannels > 0 ? wf.nChannels : 1);
        par->sample_rate = static_cast<int>(wf.nSamplesPerSec);
        par->bit_rate = static_cast<std::int64_t>(wf.nAvgBytesPerSec) * 8;
        par->block_align = wf.nBlockAlign;
        par->bits_per_coded_sample = wf.wBitsPerSample;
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
    bool opened = false;
    bool ok = avformat_alloc_output_context2(&context_, nullptr, "asf", path_.c_str()) >= 0 &&
              context_ != nullptr;
    for (int i = 0; ok && i < kMaxStreams; ++i) {
        if (records_[i].inUse) {
            ok = addStreamToFile(records_[i], i);
        }
    }
    if (ok) {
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
    std::memcpy(pkt->data, data, static_cast<std::size_t>(length));
    // Streams were added in index order without gaps: the record index is
    // the stream's position in the file.
    AVStream* st = context_->streams[r.streamNumber - 1];
    pkt->stream_index = st->index;
    pkt->pts = av_rescale_q(sampleTime(timeMs), kSampleTimeBase, st->time_base);
    pkt->dts = pkt->pts;
    if (r.inputFlag == 0 && r.video && keyFlag != 0) {
        pkt->flags |= AV_PKT_FLAG_KEY;
    }
    const int rc = av_write_frame(context_, pkt);
    av_packet_free(&pkt);
    if (rc < 0) {
        return kFailed;
    }
    return 1;
}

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
    if (context_ != nullptr && started_) {
        av_write_trailer(context_);
    }
    release();
    for (StreamRecord& r : records_) {
        r = StreamRecord{};
    }
    started_ = false;
    return 1;
}

}  // namespace osmo
