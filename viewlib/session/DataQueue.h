// Received room data (MSG_DATA) waiting for ClarvoLib_FetchData: a FIFO under
// a mutex. The ControlReceiver appends, application threads fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace parla::viewlib {

class DataQueue {
  public:
    // Entries beyond this are dropped, so that a peer that floods the room
    // cannot grow the queue without bound while the application does not fetch.
    static constexpr std::size_t kMaxEntries = 8192;

    struct Entry {
        std::int32_t from = 0;
        std::int32_t to = 0;
        std::uint8_t kind = 0;
        std::string text;
    };

    // False when the queue is full (the entry is dropped).
    bool append(Entry entry);

    // Pops the oldest entry: zeroes buffer over capacity, copies min(length,
    // capacity) bytes, stores the three values (null pointers are skipped) and
    // returns the text length; 0 when empty.
    std::size_t fetch(char* buffer, std::size_t capacity, std::int32_t* from, std::int32_t* to,
                      std::int32_t* kind);

    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // guarded by mutex_
};

}  // namespace parla::viewlib
