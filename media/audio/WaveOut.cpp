/*
 * Plays one 16-bit PCM stream mixed from several producers. initialize() sizes the blocks and
 * starts a worker, which opens the device in OnStarted() and queues the blocks as silence; from
 * then on a done message makes ThreadStep() refill that block from the channel rings and queue it
 * again. Producers claim a channel, write to its ring with playData() and free it, meeting the
 * worker under that channel's lock. open_ gates them: these calls are refused until the device has
 * been opened and after it ends.
 */
#include "media/audio/WaveOut.h"

#include <algorithm>
#include <cstring>

namespace parla::media {

// Stops the worker here, while the overrides and buffers it uses still exist.
WaveOut::~WaveOut() {
    close();
}

void WaveOut::mixSaturating(std::int16_t* out, const std::int16_t* in, int n) {
    for (int i = 0; i < n; ++i) {
        // The sum is taken in int, so it cannot wrap: 30000 + 10000 is held at 32767, and -32768 +
        // 0 becomes -32767.
        const int sum = out[i] + in[i];
        out[i] = static_cast<std::int16_t>(std::clamp(sum, -32767, 32767));
    }
}

int WaveOut::initialize(const WAVEFORMATEX* format, int formatLength, int deviceId,
                        int channelCount, int blockBytes, int n) {
    close();
    if (isOpen() || format == nullptr || format->wFormatTag != 1 || format->wBitsPerSample != 16 ||
        formatLength < 0 || blockBytes <= 0 || channelCount <= 0 || n <= 0) {
        return 0;
    }
    format_ = *format;
    format_.cbSize = 0;
    deviceId_ = deviceId;
    // Whole sample frames only, so that every block moves the device on.
    const int frameBytes = std::max(1, format->nChannels * 2);
    // With 4-byte stereo frames 1003 becomes 1000; a block shorter than one frame becomes 0 and is
    // refused below.
    blockBytes_ = blockBytes / frameBytes * frameBytes;
    if (blockBytes_ == 0) {
        return 0;
    }
    channelCount_ = std::min(channelCount, kMaxChannels);
    scratch_.assign(blockBytes_, 0);
    for (int i = 0; i < kBlocks; ++i) {
        blocks_[i].assign(blockBytes_ / 2, 0);
        headers_[i] = WaveHdr{};
        headers_[i].data = reinterpret_cast<std::uint8_t*>(blocks_[i].data());
        headers_[i].bufferLength = static_cast<std::uint32_t>(blockBytes_);
    }
    if (Start(kPriorityTimeCritical, kTimeoutMs) <= 0) {
        close();
        return 0;
    }
    return 1;
}

int WaveOut::OnStarted() {
    if (!device_.open(format_, &messages(), blockBytes_, 2)) {
        return -1;
    }
    openMixer();
    for (auto& header : headers_) {
        header.bytesRecorded = static_cast<std::uint32_t>(blockBytes_);
        header.flags = WaveHdr::kPrepared;
        device_.queue(&header);
    }
    open_.store(true, std::memory_order_release);
    return 1;
}

int WaveOut::getChannel(int ringBytes) {
    if (!isOpen() || ringBytes <= 0) {
        return -1;
    }
    for (int i = 0; i < channelCount_; ++i) {
        Channel& c = channels_[i];
        std::lock_guard lock(c.lock);
        // Tested and set under one lock, so two callers cannot claim the same channel.
        if (!c.inUse) {
            c.ring.allocate(ringBytes);
            c.inUse = true;
            return i;
        }
    }
    return -1;
}

void WaveOut::freeChannel(int channel) {
    if (!isOpen() || channel < 0 || channel >= channelCount_) {
        return;
    }
    Channel& c = channels_[channel];
    std::lock_guard lock(c.lock);
    if (c.inUse) {
        c.ring.release();
        c.inUse = false;
    }
}

int WaveOut::playData(int channel, const void* data, int length) {
    if (!isOpen() || channel < 0 || channel >= channelCount_) {
        return -1;
    }
    Channel& c = channels_[channel];
    std::lock_guard lock(c.lock);
    if (!c.inUse) {
        return -1;
    }
    if (data == nullptr || length <= 0) {
        return 0;
    }
    // The limit is even and below the ring size: a ring of 4096 bytes holds at most 4094.
    return c.ring.write(static_cast<const std::uint8_t*>(data), length, ringLimit(c.ring.size()));
}

void WaveOut::refill(WaveHdr* header) {
    auto* out = reinterpret_cast<std::int16_t*>(header->data);
    // The block is sent at full length even when no channel has data, so silence keeps the blocks
    // circulating.
    header->bytesRecorded = static_cast<std::uint32_t>(blockBytes_);
    std::memset(out, 0, blockBytes_);
    for (int i = 0; i < channelCount_; ++i) {
        Channel& c = channels_[i];
        int n = 0;
        {
            // The lock covers just the copy out of the ring, so a producer does not wait for the
            // mixing. After a short read this channel adds nothing to the rest of the block.
            std::lock_guard lock(c.lock);
            if (c.inUse) {
                n = c.ring.read(scratch_.data(), blockBytes_);
            }
        }
        std::int16_t samples[1024];
        for (int done = 0; done < n / 2;) {
            const int part = std::min(n / 2 - done, 1024);
            std::memcpy(samples, scratch_.data() + done * 2, part * 2);
            mixSaturating(out + done, samples, part);
            done += part;
        }
    }
}

int WaveOut::ThreadStep() {
    platform::Message m;
    if (!messages().get(m, 0, 2024) || m.msg == kWmQuit) {
        return 0;
    }
    if (m.msg == kMmWomDone) {
        auto* header = reinterpret_cast<WaveHdr*>(m.lParam);
        header->flags &= ~WaveHdr::kPrepared;
        refill(header);
        header->flags |= WaveHdr::kPrepared;
        device_.queue(header);
    }
    return 1;
}

void WaveOut::ThreadEnd() {
    open_.store(false, std::memory_order_release);
    device_.close();
    closeMixer();
}

int WaveOut::close() {
    // The worker has to stop before the blocks are freed, since refill() and the queued headers
    // point into them.
    Stop(kTimeoutMs);
    device_.close();
    open_.store(false, std::memory_order_release);
    for (auto& c : channels_) {
        std::lock_guard lock(c.lock);
        c.ring.release();
        c.inUse = false;
    }
    for (auto& b : blocks_) {
        b = {};
    }
    headers_ = {};
    scratch_ = {};
    return 1;
}

}  // namespace parla::media
