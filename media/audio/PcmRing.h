// A byte ring of one playout channel. Not locked: the channel's lock guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace parla::media {

class PcmRing {
  public:
    void allocate(int size) {
        data_.assign(static_cast<std::size_t>(std::max(size, 0)), 0);
        fill_ = writePos_ = readPos_ = 0;
    }
    void release() {
        data_ = {};
        fill_ = writePos_ = readPos_ = 0;
    }
    int size() const { return static_cast<int>(data_.size()); }
    int fill() const { return fill_; }

    // Appends at most limit - fill bytes; returns the bytes taken.
    int write(const std::uint8_t* src, int length, int limit) {
        const int n = std::clamp(std::min(length, limit - fill_), 0, size() - fill_);
        for (int done = 0; done < n;) {
            const int part = std::min(n - done, size() - writePos_);
            std::memcpy(data_.data() + writePos_, src + done, part);
            writePos_ = (writePos_ + part) % size();
            done += part;
        }
        fill_ += n;
        return n;
    }

    // Takes at most length bytes from the read position; returns the bytes taken.
    int read(std::uint8_t* dst, int length) {
        const int n = std::clamp(std::min(length, fill_), 0, fill_);
        for (int done = 0; done < n;) {
            const int part = std::min(n - done, size() - readPos_);
            std::memcpy(dst + done, data_.data() + readPos_, part);
            readPos_ = (readPos_ + part) % size();
            done += part;
        }
        fill_ -= n;
        return n;
    }

  private:
    std::vector<std::uint8_t> data_;
    int fill_ = 0;
    int writePos_ = 0;
    int readPos_ = 0;
};

}  // namespace parla::media
