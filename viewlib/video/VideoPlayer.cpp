/*
 * Turns video fragments into decoded pictures, with a separate chain for each slot. input() joins
 * fragments and queues whole units; playTurn(), run by the timer, takes due units, decodes them
 * and hands the pictures to events_. The two sides meet in the slot's queue, which has its own
 * lock. sid and assembler belong to input() under inputMutex_, while unit, picture and decoder are
 * used without that lock on the playing side.
 */
#include "viewlib/video/VideoPlayer.h"

#include <cstdlib>
#include <cstring>

namespace parla::viewlib {

using protocol::VideoFragmentHeader;

BITMAPINFOHEADER pictureFormatOf(const BITMAPINFOHEADER& coded) {
    BITMAPINFOHEADER out{};
    out.biSize = sizeof out;
    out.biWidth = coded.biWidth;
    out.biHeight = coded.biHeight;
    out.biPlanes = 1;
    out.biBitCount = coded.biBitCount;
    out.biCompression = 0;
    // Sizes from the wire: anything outside what a picture buffer holds gives size 0.
    constexpr std::int32_t kMaxSide = 8192;
    if (coded.biWidth <= 0 || coded.biWidth > kMaxSide || coded.biHeight == 0 ||
        coded.biHeight < -kMaxSide || coded.biHeight > kMaxSide || coded.biBitCount > 32) {
        out.biSizeImage = 0;
        return out;
    }
    // Rows are padded to 4 bytes: 175 pixels of 24 bits are 525 bytes and take 528. The limits
    // above keep the product within 32 bits, and the absolute height allows for top-down pictures,
    // whose height is negative.
    const std::int64_t stride = (std::int64_t{coded.biWidth} * coded.biBitCount / 8 + 3) / 4 * 4;
    out.biSizeImage = static_cast<std::uint32_t>(stride * std::llabs(coded.biHeight));
    return out;
}

VideoPlayer::VideoPlayer(VideoPlayerEvents& events, const platform::Clock& clock,
                         std::uint32_t baseDelayMs)
    : events_(events), clock_(clock) {
    for (Slot& s : slots_) {
        s.unit = std::make_unique<CVideoPacketQueue::Unit>();
        s.picture = std::make_unique<std::uint8_t[]>(kPictureCapacity);
        s.queue = std::make_unique<CVideoPacketQueue>(baseDelayMs);
    }
}

VideoPlayer::~VideoPlayer() {
    join();
}

void VideoPlayer::start() {
    // A slow decode drops the turns it overran; the grid keeps its phase.
    timer_.start({"video-play", kTimerMs, platform::ThreadPriority::kTimeCritical, 0},
                 [this](std::int64_t) { playTurn(); });
}

void VideoPlayer::join() {
    // playTurn() uses the decoders, so the timer stops before they are dropped.
    timer_.stop();
    for (Slot& s : slots_) {
        dropDecoder(s);
    }
}

void VideoPlayer::input(std::span<const std::uint8_t> fragment) {
    VideoFragmentHeader h;
    if (!VideoFragmentHeader::decode(fragment, h) || h.slot >= kSlots) {
        return;
    }
    std::optional<std::int32_t> rate;
    bool gap = false;
    {
        std::lock_guard lock(inputMutex_);
        Slot& s = slots_[h.slot];
        const std::int64_t now = clock_.nowMs();
        // A new sender takes over the slot: units still waiting are discarded, and the assembler
        // then needs a key unit to start.
        if (h.senderSid != s.sid) {
            s.queue->reset();
            s.assembler.reset();
            s.sid = h.senderSid;
        }
        switch (s.assembler.put(fragment, now)) {
            case VideoAssembler::Result::kComplete:
                if (s.queue->put(s.assembler.header(), s.assembler.unit(), now, &rate)) {
                    unitsQueued_.fetch_add(1);
                }
                break;
            case VideoAssembler::Result::kGap:
                gap = true;
                break;
            default:
                break;
        }
    }
    // Events are raised after inputMutex_ is released, so a handler does not hold up other input.
    if (gap) {
        events_.videoGap();
    }
    if (rate) {
        events_.videoRate(h.position, *rate);
    }
}

int VideoPlayer::playTurn() {
    int played = 0;
    for (Slot& s : slots_) {
        // At most one unit per slot and turn. get() copies it into s.unit, so decoding does not
        // hold the queue's lock.
        if (s.queue->get(*s.unit, clock_.nowMs())) {
            decodeAndDeliver(s);
            ++played;
        }
    }
    return played;
}

void VideoPlayer::dropDecoder(Slot& s) {
    if (s.decoder != nullptr) {
        OsmoDeinitializeVideoCodec(s.decoder);
        OsmoDestroyVideoCodec(s.decoder);
        s.decoder = nullptr;
    }
    s.decoderFormat.clear();
}

// Decodes the unit in s.unit and reports the picture. Only key units carry a format block, so only
// they can create a decoder; each unit that yields no picture counts in undecoded_.
void VideoPlayer::decodeAndDeliver(Slot& s) {
    const CVideoPacketQueue::Unit& u = *s.unit;
    const bool key = u.header.key();
    const std::int32_t sender = u.header.senderSid;
    std::span<const std::uint8_t> frame(u.bytes.data(), u.length);
    std::span<const std::uint8_t> format;
    if (key) {
        // The format block leads: a BITMAPINFOHEADER whose first int32 is its own length.
        std::int32_t blockLength = 0;
        if (frame.size() >= sizeof(BITMAPINFOHEADER)) {
            std::memcpy(&blockLength, frame.data(), sizeof blockLength);
        }
        // A unit too short for the header leaves blockLength at 0 and fails here. Negative lengths
        // fail the signed comparison before the cast to size_t.
        if (blockLength < static_cast<std::int32_t>(sizeof(BITMAPINFOHEADER)) ||
            static_cast<std::size_t>(blockLength) > std::min(kMaxFormatBlock, frame.size())) {
            undecoded_.fetch_add(1);
            return;
        }
        format = frame.first(static_cast<std::size_t>(blockLength));
        frame = frame.subspan(static_cast<std::size_t>(blockLength));
    }
    if (s.decoder != nullptr &&
        ((!key && sender != s.decoderSender) ||
         (key && !std::equal(format.begin(), format.end(), s.decoderFormat.begin(),
                             s.decoderFormat.end())))) {
        dropDecoder(s);
    }
    s.lastSender = sender;
    if (s.decoder == nullptr && key) {
        // Works on a copy, because the block may be changed below and the unit is const.
        std::vector<std::uint8_t> block(format.begin(), format.end());
        BITMAPINFOHEADER coded;
        std::memcpy(&coded, block.data(), sizeof coded);
        if (coded.biCompression == 0) {
            coded.biCompression = kFourccMp42;
            // Written back because the codec is initialized from the block, not from coded.
            std::memcpy(block.data(), &coded, sizeof coded);
        }
        BITMAPINFOHEADER out = pictureFormatOf(coded);
        // The decoder writes into s.picture, so a picture above its capacity must be refused
        // before a decoder exists.
        if (coded.biWidth <= 0 || coded.biHeight == 0 || coded.biBitCount == 0 ||
            out.biSizeImage == 0 || out.biSizeImage > kPictureCapacity) {
            undecoded_.fetch_add(1);
            return;
        }
        OsmoHandle d = OsmoCreateVideoCodec(coded.biCompression);
        if (d == nullptr ||
            OsmoInitializeVideoCodec(d, 0, &out, sizeof out,
                                     reinterpret_cast<BITMAPINFOHEADER*>(block.data()),
                                     static_cast<std::int32_t>(block.size()), 0, 0, 0) == 0) {
            OsmoDestroyVideoCodec(d);
            undecoded_.fetch_add(1);
            return;
        }
        // Kept only once initialized, so dropDecoder() never deinitializes a codec that failed to
        // start. After a failure the slot has no decoder, and the next key unit tries again.
        s.decoder = d;
        // The block as received, not the changed copy: the next key unit is compared with it, and
        // a filled-in biCompression would differ each time and rebuild the decoder.
        s.decoderFormat.assign(format.begin(), format.end());
        s.decoderSender = sender;
        s.output = out;
    }
    if (s.decoder == nullptr) {
        undecoded_.fetch_add(1);
        return;
    }
    std::int32_t length = static_cast<std::int32_t>(kPictureCapacity);
    if (OsmoVideoCodecDecode(s.decoder, frame.data(), static_cast<std::int32_t>(frame.size()),
                             s.picture.get(), &length, 0) == 0) {
        // The decoder stays after a failed unit, so the next one is tried with it.
        undecoded_.fetch_add(1);
        return;
    }
    delivered_.fetch_add(1);
    // The size comes from the picture format, not from the length the decoder returned. The slot's
    // next decode overwrites s.picture, so a handler that needs the picture longer has to copy it.
    events_.videoFrame(s.picture.get(), static_cast<std::int32_t>(s.output.biSizeImage), s.output,
                       sender, u.header.position);
}

std::size_t VideoPlayer::queued(int slot) const {
    // slot must be a valid index into slots_.
    return slots_[static_cast<std::size_t>(slot)].queue->size();
}

}  // namespace parla::viewlib
