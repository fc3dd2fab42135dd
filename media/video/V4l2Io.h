// The few system calls the camera code makes, behind one interface: the
// system's in the program, a fake device's in the tests (no camera runs here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parla::media {

class V4l2Io {
  public:
    virtual ~V4l2Io() = default;
    // The capture device nodes to try, in order (/dev/video0, /dev/video1, ...).
    virtual std::vector<std::string> devicePaths() = 0;
    // A descriptor, or -1 with errno set.
    virtual int open(const std::string& path) = 0;
    virtual void close(int fd) = 0;
    // As ioctl(2): 0 or -1 with errno set.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // A mapping of the device's buffer at offset; null on failure.
    virtual void* map(int fd, std::size_t length, std::int64_t offset) = 0;
    virtual void unmap(void* address, std::size_t length) = 0;
    // Waits for a frame: 1 ready, 0 time-out, -1 error.
    virtual int waitReadable(int fd, int timeoutMs) = 0;
};

// The real system calls; device nodes /dev/video<N> sorted by N.
V4l2Io& systemV4l2Io();

// ioctl that retries when interrupted by a signal.
int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg);

}  // namespace parla::media
