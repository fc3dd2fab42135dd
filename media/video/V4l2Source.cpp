/*
 * Drives one V4L2 camera from the probe of its node to raw frames in a sink. The node is opened
 * first; configure then settles the format, and start requests, maps and queues buffers before it
 * turns streaming on. From there a worker thread takes filled buffers from the driver, hands their
 * bytes to the sink and queues them again. stop ends that thread before it releases the buffers,
 * so buffers_ does not change under it. Device calls go through V4l2Io, those of libv4lconvert
 * included.
 */
#include "media/video/V4l2Source.h"

#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <numeric>

namespace parla::media {
namespace {

// Bounds both loops of capabilities(), so a driver that never reports the end of a list cannot
// keep them running.
constexpr int kMaxEnumerated = 64;  // formats, and sizes per format
constexpr int kWaitMs = 50;
// 64 MiB, the limit for the image size a format reports and for the length of a mapped buffer.
constexpr std::uint32_t kMaxImageBytes = 64u << 20;

// Camera formats taken: what the composer or libv4lconvert turns into RGB.
bool acceptedFormat(std::uint32_t f) {
    switch (f) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_YVYU:
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_NV21:
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
        case V4L2_PIX_FMT_SBGGR8:
        case V4L2_PIX_FMT_SGBRG8:
        case V4L2_PIX_FMT_SGRBG8:
        case V4L2_PIX_FMT_SRGGB8:
        case V4L2_PIX_FMT_GREY:
            return true;
        default:
            return false;
    }
}

std::uint32_t captureCaps(const v4l2_capability& cap) {
    // capabilities describes the whole physical device and device_caps just the opened node.
    // Without this choice, a camera's metadata node could pass for a capture node.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
}

// libv4lconvert asks the device through the same seam.
int convertIoctl(void* priv, int fd, unsigned long request, void* arg) {
    return static_cast<V4l2Io*>(priv)->ioctl(fd, request, arg);
}
// The device seam has no read or write, so both hooks fail with EINVAL and the library is left
// with ioctl.
ssize_t convertRead(void*, int, void*, std::size_t) {
    errno = EINVAL;
    return -1;
}
ssize_t convertWrite(void*, int, const void*, std::size_t) {
    errno = EINVAL;
    return -1;
}
const libv4l_dev_ops* convertOps() {
    // Built once and kept for the life of the program, because a converter holds on to the
    // pointer. Hooks not set here stay null.
    static const libv4l_dev_ops ops = [] {
        libv4l_dev_ops o{};
        o.ioctl = convertIoctl;
        o.read = convertRead;
        o.write = convertWrite;
        return o;
    }();
    return &ops;
}

}  // namespace

std::string v4l2CaptureCardName(V4l2Io& io, const std::string& path) {
    const int fd = io.open(path);
    if (fd < 0) {
        return {};
    }
    v4l2_capability cap{};
    std::string name;
    if (xioctl(io, fd, VIDIOC_QUERYCAP, &cap) == 0) {
        const std::uint32_t caps = captureCaps(cap);
        if ((caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0) {
            const auto* card = reinterpret_cast<const char*>(cap.card);
            // The driver's card field is a fixed array, so the length is bounded in case no NUL
            // ends it.
            name.assign(card, strnlen(card, sizeof cap.card));
            if (name.empty()) {
                // An empty result means "no capture device", so a nameless camera goes by its path
                // instead.
                name = path;
            }
        }
    }
    io.close(fd);
    return name;
}

V4l2Source::V4l2Source(V4l2Io& io, std::string path) : io_(io), path_(std::move(path)) {}

V4l2Source::~V4l2Source() {
    // The thread and the buffer release both use fd_, so they must be finished before it is
    // closed.
    stop();
    if (fd_ >= 0) {
        io_.close(fd_);
    }
}

bool V4l2Source::open() {
    if (v4l2CaptureCardName(io_, path_).empty()) {
        return false;
    }
    // The probe has closed its own descriptor; this one stays open until the destructor.
    fd_ = io_.open(path_);
    return fd_ >= 0;
}

std::vector<Capability> V4l2Source::capabilities() {
    std::vector<Capability> caps;
    for (int i = 0; i < kMaxEnumerated; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = static_cast<std::uint32_t>(i);
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(io_, fd_, VIDIOC_ENUM_FMT, &desc) != 0) {
            // The driver refuses the first index past its last format, which is the normal end of
            // the list.
            break;
        }
        if (!acceptedFormat(desc.pixelformat)) {
            continue;
        }
        for (int j = 0; j < kMaxEnumerated; ++j) {
            v4l2_frmsizeenum size{};
            size.index = static_cast<std::uint32_t>(j);
            size.pixel_format = desc.pixelformat;
            if (xioctl(io_, fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0 ||
                size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
                // Also leaves on a stepwise or continuous range, which adds no entry. A camera
                // with nothing but ranges yields an empty list, and configure(nullptr) then keeps
                // its current format.
                break;
            }
            const auto w = size.discrete.width;
            const auto h = size.discrete.height;
            if (w > 0 && h > 0 && w <= kMaxCaptureDimension && h <= kMaxCaptureDimension) {
                caps.push_back(
                    Capability{desc.pixelformat, static_cast<int>(w), static_cast<int>(h)});
            }
        }
    }
    return caps;
}

bool V4l2Source::configure(const Capability* capability, std::int64_t avgTimePerFrame) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (capability != nullptr) {
        fmt.fmt.pix.width = static_cast<std::uint32_t>(capability->width);
        fmt.fmt.pix.height = static_cast<std::uint32_t>(capability->height);
        fmt.fmt.pix.pixelformat = capability->pixelFormat;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        // The driver may adjust the size or format and still report success, so the values asked
        // for are not relied on below.
        if (xioctl(io_, fd_, VIDIOC_S_FMT, &fmt) != 0) {
            return false;
        }
    }
    // Reads back what the device really uses. With a null capability this is the format it already
    // had.
    fmt = v4l2_format{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(io_, fd_, VIDIOC_G_FMT, &fmt) != 0) {
        return false;
    }
    const v4l2_pix_format& pix = fmt.fmt.pix;
    if (pix.width == 0 || pix.height == 0 || pix.width > kMaxCaptureDimension ||
        pix.height > kMaxCaptureDimension || pix.sizeimage > kMaxImageBytes ||
        !acceptedFormat(pix.pixelformat)) {
        return false;
    }
    // Reached after the checks, so a refused format leaves the earlier format_ in place.
    format_ =
        NativeFormat{pix.pixelformat, static_cast<int>(pix.width), static_cast<int>(pix.height),
                     static_cast<int>(pix.bytesperline), pix.sizeimage};
    if (avgTimePerFrame > 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The interval is in units of 100 ns, 10000000 to the second. 400000 has the divisor
        // 400000 and becomes 1/25 s; 333333 has no common divisor and stays 333333/10000000.
        const std::int64_t g = std::gcd(avgTimePerFrame, std::int64_t{10000000});
        std::int64_t num = avgTimePerFrame / g;
        std::int64_t den = 10000000 / g;
        // The driver's fields hold 32 bits, so both parts shrink together and keep the ratio
        // roughly: 10000000001/10000000 becomes 1000000000/1000000. The denominator never drops
        // below 1, as zero would be no valid fraction.
        while (num > UINT32_MAX) {
            num /= 10;
            den = den / 10 > 0 ? den / 10 : 1;
        }
        parm.parm.capture.timeperframe.numerator = static_cast<std::uint32_t>(num);
        parm.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(den);
        // A device without frame-rate control keeps its own rate: the delivery drops frames.
        xioctl(io_, fd_, VIDIOC_S_PARM, &parm);
    }
    return true;
}

v4lconvert_data* V4l2Source::createConverter() {
    // The converter keeps fd_, the address of io_ and the table, so it must not be used after this
    // source has closed the device.
    return v4lconvert_create_with_dev_ops(fd_, &io_, convertOps());
}

bool V4l2Source::start(FrameSink* sink) {
    // Makes a restart begin with no thread and no buffers; releasing them here also lets REQBUFS
    // start afresh.
    stop();
    v4l2_requestbuffers req{};
    req.count = kV4l2BufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(io_, fd_, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
        return false;
    }
    // The driver may grant more or fewer buffers than asked. Up to 8 are mapped and queued.
    buffers_.resize(std::min<std::uint32_t>(req.count, kV4l2BufferCount * 2));
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = static_cast<std::uint32_t>(i);
        if (xioctl(io_, fd_, VIDIOC_QUERYBUF, &buf) != 0 || buf.length == 0 ||
            buf.length > kMaxImageBytes) {
            // Buffers not reached yet have a null address, so the release can run from a
            // half-finished loop.
            releaseBuffers();
            return false;
        }
        buffers_[i].address = io_.map(fd_, buf.length, buf.m.offset);
        if (buffers_[i].address == nullptr) {
            releaseBuffers();
            return false;
        }
        buffers_[i].length = buf.length;
        // A buffer must be queued before the driver can fill it, so they are handed over before
        // streaming starts.
        if (xioctl(io_, fd_, VIDIOC_QBUF, &buf) != 0) {
            releaseBuffers();
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(io_, fd_, VIDIOC_STREAMON, &type) != 0) {
        releaseBuffers();
        return false;
    }
    streaming_ = true;
    // The thread keeps the bare sink pointer, so the sink must live until stop() has returned.
    thread_.start("osmo-v4l2", [this, sink] { run(sink); });
    return true;
}

void V4l2Source::run(FrameSink* sink) {
    // The wait for a frame is short, so that a stop is seen soon.
    while (!thread_.stopRequested()) {
        const int ready = io_.waitReadable(fd_, kWaitMs);
        if (ready == 0) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(io_, fd_, VIDIOC_DQBUF, &buf) != 0) {
            if (errno == EAGAIN) {
                continue;
            }
            // The thread just ends here. streaming_ and the buffers stay as they are until stop()
            // cleans up.
            break;  // the device went away
        }
        if (buf.index < buffers_.size()) {
            const Buffer& b = buffers_[buf.index];
            // Keeps the sink inside the mapping even if the driver reports more bytes than the
            // buffer holds.
            const std::size_t used = buf.bytesused <= b.length ? buf.bytesused : b.length;
            if ((buf.flags & V4L2_BUF_FLAG_ERROR) == 0 && used > 0) {
                sink->onFrame(static_cast<const std::uint8_t*>(b.address), used);
            }
            // Queued again after onFrame returns, because the driver may then overwrite the
            // memory. The sink must not keep the pointer. Damaged and empty frames go back too, or
            // the driver would run out of buffers.
            xioctl(io_, fd_, VIDIOC_QBUF, &buf);
        }
    }
}

void V4l2Source::stop() {
    // The thread reads the mapped memory, so it has to end before the unmapping below. Calling
    // stop() again, or before a start, does no harm.
    thread_.stop();
    if (streaming_) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(io_, fd_, VIDIOC_STREAMOFF, &type);
        streaming_ = false;
    }
    releaseBuffers();
}

void V4l2Source::releaseBuffers() {
    // buffers_ is filled after a successful REQBUFS, so a non-empty list means the driver holds
    // buffers for this descriptor.
    const bool requested = !buffers_.empty();
    for (auto& b : buffers_) {
        if (b.address != nullptr) {
            io_.unmap(b.address, b.length);
        }
    }
    buffers_.clear();
    if (requested && fd_ >= 0) {
        v4l2_requestbuffers req{};
        // A count of zero frees the driver's buffers; while they exist, a driver may refuse a new
        // format as busy. The unmapping comes first because mapped buffers can block the release.
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(io_, fd_, VIDIOC_REQBUFS, &req);
    }
}

}  // namespace parla::media
