// A named block of shared memory (the launch record from the lobby to the room
// client). POSIX shm_open; the block belongs to this user only (mode 0600, and
// a block owned by anyone else or open to others is refused).
#pragma once

#include <cstddef>
#include <string>

namespace parla::platform {

class NamedSharedMemory {
  public:
    static constexpr std::size_t kLaunchBlockSize = 65536;
    // "/quellon_ParlaMappingObject.<uid>"
    static std::string launchBlockName();

    enum class Error { kNone, kNotFound, kOpenFailed, kMapFailed };

    NamedSharedMemory() = default;
    ~NamedSharedMemory();
    NamedSharedMemory(const NamedSharedMemory&) = delete;
    NamedSharedMemory& operator=(const NamedSharedMemory&) = delete;

    // Creates the block (or takes over a stale one of ours), sizes it and maps
    // it read/write. The creator removes the name again in close().
    bool create(const std::string& name, std::size_t size);
    // Opens an existing block and maps its first `size` bytes.
    bool open(const std::string& name, std::size_t size, bool writable);
    // Unmaps, closes, and for the creator removes the name.
    void close();

    bool isOpen() const { return data_ != nullptr; }
    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    Error error() const { return error_; }
    // errno of the step that failed.
    int errorCode() const { return errorCode_; }

  private:
    bool fail(Error e, int code);
    bool mapFd(int fd, std::size_t size, bool writable);

    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::string name_;
    bool owner_ = false;
    Error error_ = Error::kNone;
    int errorCode_ = 0;
};

}  // namespace parla::platform
