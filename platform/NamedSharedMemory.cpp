/*
 * Creates or opens a named POSIX shared memory object and maps it into the process. Both ways
 * first release any earlier block, then check the object's owner and permissions, and finally map
 * it, recording a failure's kind and system code. The creating side owns the name and removes it
 * on close; an opening side merely unmaps.
 */
#include "platform/NamedSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace parla::platform {

namespace {

// The block must be ours alone: owned by this user, no rights for others.
bool trustworthy(int fd, int& code) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        code = errno;
        return false;
    }
    // The mask 077 covers group and others: 0600 passes, while 0640 leaves 040 and is refused with
    // EACCES.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        code = EACCES;
        return false;
    }
    return true;
}

}  // namespace

std::string NamedSharedMemory::launchBlockName() {
    return "/quellon_ParlaMappingObject." + std::to_string(getuid());
}

NamedSharedMemory::~NamedSharedMemory() {
    close();
}

bool NamedSharedMemory::fail(Error e, int code) {
    error_ = e;
    errorCode_ = code;
    return false;
}

bool NamedSharedMemory::mapFd(int fd, std::size_t size, bool writable) {
    const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    // Saved before the descriptor is closed, as that call may overwrite errno. The mapping stays
    // valid without the descriptor.
    const int code = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        return fail(Error::kMapFailed, code);
    }
    data_ = p;
    size_ = size;
    return true;
}

bool NamedSharedMemory::create(const std::string& name, std::size_t size) {
    close();
    error_ = Error::kNone;
    if (size == 0) {
        return fail(Error::kMapFailed, EINVAL);
    }
    // Without O_EXCL an existing object of that name is reused, and the mode 0600 applies only to
    // a new one, hence the check that follows.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(Error::kOpenFailed, errno);
    }
    int code = 0;
    if (!trustworthy(fd, code)) {
        ::close(fd);
        return fail(Error::kOpenFailed, code);
    }
    // A new object has length zero and must be sized before it is mapped. A reused one keeps its
    // bytes up to the new size.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        code = errno;
        ::close(fd);
        return fail(Error::kMapFailed, code);
    }
    if (!mapFd(fd, size, true)) {
        return false;
    }
    name_ = name;
    owner_ = true;
    return true;
}

bool NamedSharedMemory::open(const std::string& name, std::size_t size, bool writable) {
    close();
    error_ = Error::kNone;
    int fd = shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        const int code = errno;
        // A missing object gets its own error, so callers can tell "not there" from "not
        // accessible".
        return fail(code == ENOENT ? Error::kNotFound : Error::kOpenFailed, code);
    }
    int code = 0;
    if (!trustworthy(fd, code)) {
        ::close(fd);
        return fail(Error::kOpenFailed, code);
    }
    struct stat st {};
    if (size == 0 || fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
        // Mapping past the end of the object would fault on access.
        ::close(fd);
        return fail(Error::kMapFailed, EINVAL);
    }
    if (!mapFd(fd, size, writable)) {
        return false;
    }
    name_ = name;
    owner_ = false;
    return true;
}

void NamedSharedMemory::close() {
    if (data_ != nullptr) {
        munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
    // Unlinking removes just the name; processes that already mapped the block keep their memory
    // until they unmap it. Clearing the flag makes a second close harmless.
    if (owner_) {
        shm_unlink(name_.c_str());
        owner_ = false;
    }
    name_.clear();
}

}  // namespace parla::platform
