// A fake V4L2 camera answering the capture code's ioctls: these machines have
// no /dev/video* and cannot load the kernel's test driver, so the V4L2 layer
// is tested against this stand-in. Frames are handed out only when the test
// pushes them.
#pragma once

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media/video/V4l2Io.h"

namespace parla::media::test {

// A frame comes out when three things hold together: streaming is on, a buffer is queued and a
// pushed frame is pending. mutex_ guards that state because a test may push from one thread while
// capture waits in another. Format, buffers and queue belong to the object, not to a descriptor or
// node, so all open descriptors share them.
class FakeV4l2 final : public media::V4l2Io {
  public:
    struct Format {
        std::uint32_t pixelFormat;
        // Width and height pairs. Needs at least one entry, because S_FMT and G_FMT take front().
        std::vector<std::pair<int, int>> sizes;
    };
    struct Node {
        std::string path;
        std::string card;
        std::uint32_t deviceCaps;
        std::vector<Format> formats;
    };
    // Fills buffer (its length) for frame number n of the current format.
    using Filler = std::function<void(std::uint8_t* buffer, std::size_t length,
                                      const v4l2_pix_format& format, int n)>;

    static constexpr std::uint32_t kCamera = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;

    // Fill this before capture starts: devicePaths() reads it without the lock, and fds_ stores
    // indexes into it, so reordering entries would point open descriptors at other nodes.
    std::vector<Node> nodes;
    // Runs inside DQBUF with mutex_ held, so it must not call push() or currentFormat(), which
    // would lock the same mutex again.
    Filler filler;

    // Frames the device may deliver from now on.
    void push(int frames) {
        {
            std::lock_guard lock(mutex_);
            pending_ += frames;
        }
        cv_.notify_all();
    }

    std::vector<std::string> devicePaths() override {
        std::vector<std::string> paths;
        for (const Node& n : nodes) {
            paths.push_back(n.path);
        }
        return paths;
    }

    int open(const std::string& path) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].path == path) {
                // Numbers count up and are not reused, so a call on a closed descriptor gets EBADF
                // instead of reaching a later open.
                const int fd = nextFd_++;
                fds_[fd] = static_cast<int>(i);
                ++opens;
                return fd;
            }
        }
        errno = ENOENT;
        return -1;
    }

    void close(int fd) override {
        std::lock_guard lock(mutex_);
        fds_.erase(fd);
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) {
            errno = EBADF;
            return -1;
        }
        const Node& node = nodes[it->second];
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* c = static_cast<v4l2_capability*>(arg);
                std::memset(c, 0, sizeof *c);
                std::memcpy(c->card, node.card.data(), std::min(node.card.size(), sizeof c->card));
                std::memcpy(c->driver, "fake", 4);
                c->device_caps = node.deviceCaps;
                c->capabilities = node.deviceCaps | V4L2_CAP_DEVICE_CAPS;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* d = static_cast<v4l2_fmtdesc*>(arg);
                // Failing with EINVAL past the last index is how V4L2 ends an enumeration: a
                // caller counts index up from 0 until it gets this.
                if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= node.formats.size()) {
                    return fail(EINVAL);
                }
                d->pixelformat = node.formats[d->index].pixelFormat;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* s = static_cast<v4l2_frmsizeenum*>(arg);
                const Format* f = find(node, s->pixel_format);
                if (f == nullptr || s->index >= f->sizes.size()) {
                    return fail(EINVAL);
                }
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete.width = static_cast<std::uint32_t>(f->sizes[s->index].first);
                s->discrete.height = static_cast<std::uint32_t>(f->sizes[s->index].second);
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                const Format* known = find(node, f->fmt.pix.pixelformat);
                // An unlisted pixel format is refused, not replaced by another. During streaming
                // the format is fixed, because the buffers in use were sized for it.
                if (known == nullptr || streaming_) {
                    return fail(EINVAL);
                }
                // Like a driver: the nearest listed size.
                std::pair<int, int> best = known->sizes.front();
                // Only widths are compared, and the strict test keeps the earlier entry on a tie:
                // with 320x240 and 640x480 listed, a request for width 480 is 160 away from both
                // and gets 320x240.
                for (const auto& s : known->sizes) {
                    if (std::abs(s.first - static_cast<int>(f->fmt.pix.width)) <
                        std::abs(best.first - static_cast<int>(f->fmt.pix.width))) {
                        best = s;
                    }
                }
                // The result is copied back into the caller's struct, which is how the caller
                // learns the size it really got.
                setFormat(known->pixelFormat, best.first, best.second);
                *f = format_;
                ++setFormats;
                return 0;
            }
            case VIDIOC_G_FMT: {
                // Width 0 means that no format was set yet; the node's first format and size then
                // become the current ones, so the node needs at least one format.
                if (format_.fmt.pix.width == 0) {
                    const Format& f = node.formats.front();
                    setFormat(f.pixelFormat, f.sizes.front().first, f.sizes.front().second);
                }
                *static_cast<v4l2_format*>(arg) = format_;
                return 0;
            }
            case VIDIOC_S_PARM: {
                auto* p = static_cast<v4l2_streamparm*>(arg);
                // Kept for the test to look at; the pace of frames comes from push(), not from
                // this interval.
                timePerFrame = p->parm.capture.timeperframe;
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* r = static_cast<v4l2_requestbuffers*>(arg);
                if (r->memory != V4L2_MEMORY_MMAP || streaming_) {
                    return fail(EINVAL);
                }
                // The size is taken from the format at this moment, so S_FMT or G_FMT has to come
                // first, or the buffers are empty. Pointers from earlier map() calls must not be
                // used after this, since the storage may be replaced.
                buffers_.assign(r->count, std::vector<std::uint8_t>(format_.fmt.pix.sizeimage));
                queued_.clear();
                if (r->count == 0) {
                    ++freedBuffers;
                }
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= buffers_.size()) {
                    return fail(EINVAL);
                }
                b->length = static_cast<std::uint32_t>(buffers_[b->index].size());
                // The offset is a token for the buffer number: buffer 2 gets 2 * 16777216 =
                // 33554432, which map() divides back to 2.
                b->m.offset = b->index * kOffsetStep;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= buffers_.size()) {
                    return fail(EINVAL);
                }
                queued_.push_back(static_cast<int>(b->index));
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                // EAGAIN is a non-blocking device's answer for "no frame yet". This call does not
                // wait; waiting is the part of waitReadable(), which tests the same three
                // conditions.
                if (!streaming_ || queued_.empty() || pending_ == 0) {
                    return fail(EAGAIN);
                }
                // Buffers come back in the order they were queued. The filler writes into the very
                // storage map() handed out, so the caller sees the frame without a copy.
                const int index = queued_.front();
                queued_.pop_front();
                --pending_;
                auto& buffer = buffers_[index];
                if (filler) {
                    filler(buffer.data(), buffer.size(), format_.fmt.pix, delivered++);
                }
                b->index = static_cast<std::uint32_t>(index);
                b->bytesused = static_cast<std::uint32_t>(buffer.size());
                b->flags = 0;
                return 0;
            }
            case VIDIOC_STREAMON:
                streaming_ = true;
                ++streamOns;
                return 0;
            case VIDIOC_STREAMOFF:
                // Pending frames and queued buffers stay as they are; the next REQBUFS clears the
                // queue.
                streaming_ = false;
                ++streamOffs;
                return 0;
            default:
                return fail(ENOTTY);
        }
    }

    void* map(int, std::size_t length, std::int64_t offset) override {
        std::lock_guard lock(mutex_);
        const std::size_t index = static_cast<std::size_t>(offset) / kOffsetStep;
        // Asking for more than the buffer holds fails; a shorter length is accepted.
        if (index >= buffers_.size() || length > buffers_[index].size()) {
            return nullptr;
        }
        ++mapped;
        // buffers_ keeps ownership, so unmap() has nothing to free and just lowers the count,
        // which is back at 0 once each map() has been undone.
        return buffers_[index].data();
    }

    void unmap(void*, std::size_t) override {
        std::lock_guard lock(mutex_);
        --mapped;
    }

    int waitReadable(int, int timeoutMs) override {
        std::unique_lock lock(mutex_);
        // The condition is tested on entry, on each wake by push() and once more at the timeout,
        // so a frame pushed before the wait began is not missed.
        const bool ready = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
            return streaming_ && pending_ > 0 && !queued_.empty();
        });
        return ready ? 1 : 0;
    }

    // What the test looks at afterwards (read after capture stopped).
    int opens = 0;
    int setFormats = 0;
    int streamOns = 0;
    int streamOffs = 0;
    // Counts REQBUFS calls with count 0, the V4L2 way to release buffers.
    int freedBuffers = 0;
    int mapped = 0;
    // Also the number handed to the filler, so frames count from 0 and go on across a stream
    // restart.
    int delivered = 0;
    v4l2_fract timePerFrame{};
    // Takes the lock and returns a copy, so unlike the plain counters it may be called while
    // capture runs.
    v4l2_pix_format currentFormat() {
        std::lock_guard lock(mutex_);
        return format_.fmt.pix;
    }

  private:
    // Must be at least as large as a buffer, as offsets in a real mapping would be. v4l2_buffer's
    // offset has 32 bits, so indexes up to 255 fit.
    static constexpr std::size_t kOffsetStep = 1 << 24;

    static int fail(int e) {
        errno = e;
        return -1;
    }
    static const Format* find(const Node& node, std::uint32_t pixelFormat) {
        for (const Format& f : node.formats) {
            if (f.pixelFormat == pixelFormat) {
                return &f;
            }
        }
        return nullptr;
    }
    // Call with mutex_ held. Existing buffers keep their size until the next REQBUFS.
    void setFormat(std::uint32_t pixelFormat, int w, int h) {
        format_ = v4l2_format{};
        format_.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2_pix_format& p = format_.fmt.pix;
        p.width = static_cast<std::uint32_t>(w);
        p.height = static_cast<std::uint32_t>(h);
        p.pixelformat = pixelFormat;
        p.field = V4L2_FIELD_NONE;
        // Bytes per pixel: 3 for the two 24-bit formats, otherwise 2 as in YUYV. At 2, 640x480
        // gives 1280 bytes per line and 614400 per image; a compressed format gets that same size
        // as its room.
        const int bpp =
            pixelFormat == V4L2_PIX_FMT_RGB24 || pixelFormat == V4L2_PIX_FMT_BGR24 ? 3 : 2;
        p.bytesperline = static_cast<std::uint32_t>(w * bpp);
        p.sizeimage = p.bytesperline * p.height;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, int> fds_;
    int nextFd_ = 100;
    v4l2_format format_{};
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::deque<int> queued_;
    bool streaming_ = false;
    int pending_ = 0;
};

}  // namespace parla::media::test
