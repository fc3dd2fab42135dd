/*
 * Puts packets that arrive out of order back into sequence, asks again for missing ones and steps
 * over a unit group that cannot be completed. insert() files a packet by its distance from the
 * start and sets a timer on each empty position before it; scan() turns due timers into requests,
 * and extract() empties the window from the start. startSeq_ and startIndex_ move together, so a
 * position's sequence and its ring entry stay matched. While startSeq_ is -1, scan() and extract()
 * do nothing, and insert() sets the window anew.
 */
#include "viewlib/video/ReceiveWindow.h"

#include <cstring>

namespace parla::viewlib {

namespace {
constexpr int kSequenceSpace = 65536;

// Steps forward from one sequence to another across the 16-bit wrap: from 65530 to 4 is 10. One
// step back gives 65535, so a late packet looks far out of the window.
int distance(int from, std::uint16_t to) {
    return (to - from + kSequenceSpace) % kSequenceSpace;
}
}  // namespace

ReceiveWindow::ReceiveWindow() : entries_(std::make_unique<std::array<Entry, kEntries>>()) {}

ReceiveWindow::Entry& ReceiveWindow::at(int d) {
    return (*entries_)[static_cast<std::size_t>((startIndex_ + d) % kEntries)];
}

std::uint16_t ReceiveWindow::sequenceAt(int d) const {
    return static_cast<std::uint16_t>(startSeq_ + d);
}

void ReceiveWindow::clear(Entry& e) {
    if (e.present) {
        --present_;
    }
    e.present = false;
    e.timer = false;
    e.retries = 0;
    e.length = 0;
}

void ReceiveWindow::startTimer(Entry& e, std::int64_t nowMs) {
    e.timer = true;
    e.lastRequestMs = nowMs;
    e.intervalMs = kFirstRetryMs;
    e.retries = 0;
}

void ReceiveWindow::restart(std::uint16_t r) {
    for (Entry& e : *entries_) {
        e.present = false;
        e.timer = false;
        e.retries = 0;
        e.length = 0;
    }
    startSeq_ = r;
    startIndex_ = 0;
    present_ = 0;
    outOfWindow_ = 0;
    givenUp_ = 0;
    skipRef_ = -1;
}

// The start moves on by count positions; the entries left behind become the
// window's new end.
void ReceiveWindow::advance(int count) {
    for (int i = 0; i < count; ++i) {
        clear(at(0));
        startIndex_ = (startIndex_ + 1) % kEntries;
        startSeq_ = (startSeq_ + 1) % kSequenceSpace;
    }
}

std::int32_t ReceiveWindow::sender() const {
    std::lock_guard lock(mutex_);
    return sender_;
}

bool ReceiveWindow::setSender(std::int32_t sid) {
    std::lock_guard lock(mutex_);
    if (sid == sender_) {
        return false;
    }
    sender_ = sid;
    // The entries keep their old contents; restart() clears them when the next packet sets the
    // window.
    startSeq_ = -1;
    skipRef_ = -1;
    return true;
}

ReceiveWindow::Insert ReceiveWindow::insert(std::span<const std::uint8_t> packet, std::uint16_t q,
                                            std::uint16_t r, std::int64_t nowMs,
                                            std::int64_t* repairMs) {
    std::lock_guard lock(mutex_);
    // The rest of a skipped group is refused before anything else, or it could set the window
    // again with fragments that cannot be decoded.
    if (skipRef_ >= 0 && r == skipRef_) {
        return Insert::kIgnored;
    }
    if (packet.empty() || packet.size() > kPacketCapacity) {
        return Insert::kDropped;
    }
    Insert result = Insert::kStored;
    // The window starts at the group's reference, not at q: with r = 100 and q = 103, positions
    // 100 to 102 get timers below and are asked for.
    if (startSeq_ < 0) {
        restart(r);
    }
    // In the window: from the start to its end (start + 512), across the wrap.
    int d = distance(startSeq_, q);
    if (d > kEntries) {
        // Stray late packets must not move the window, so it takes 30 rejects with no packet in
        // reach between them.
        if (++outOfWindow_ < kRestartAfterRejected) {
            return Insert::kRejected;
        }
        restart(r);
        result = Insert::kRestarted;
        d = distance(startSeq_, q);
        if (d >= kEntries) {
            return result;
        }
    }
    outOfWindow_ = 0;
    if (d == kEntries) {
        return Insert::kDropped;  // the end sequence itself has no entry
    }
    for (int i = 0; i < d; ++i) {
        Entry& e = at(i);
        if (!e.present && !e.timer) {
            startTimer(e, nowMs);
        }
    }
    Entry& e = at(d);
    if (e.present) {
        return Insert::kDuplicate;
    }
    // retries above 0 means that scan() has set firstRequestMs for this gap; before that the field
    // may be left from an earlier one.
    if (repairMs != nullptr && e.timer && e.retries > 0) {
        *repairMs = nowMs - e.firstRequestMs;
    }
    e.present = true;
    e.timer = false;
    e.length = static_cast<std::uint16_t>(packet.size());
    e.keyRef = r;
    std::memcpy(e.bytes.data(), packet.data(), packet.size());
    ++present_;
    return result;
}

std::optional<std::uint16_t> ReceiveWindow::scan(std::uint16_t q, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (startSeq_ < 0) {
        return std::nullopt;
    }
    const int end = std::min(distance(startSeq_, q), kEntries);
    for (int i = 0; i < end; ++i) {
        Entry& e = at(i);
        // A gap noticed at 0 ms is asked for at 50, 150 and 350 ms at the earliest, one request
        // per call and the position nearest the start first.
        if (!e.present && e.timer && e.retries < kMaxRetries &&
            nowMs - e.lastRequestMs >= e.intervalMs) {
            if (e.retries == 0) {
                e.firstRequestMs = nowMs;
            }
            ++e.retries;
            e.lastRequestMs = nowMs;
            e.intervalMs *= 2;
            return sequenceAt(i);
        }
    }
    return std::nullopt;
}

ReceiveWindow::Extract ReceiveWindow::extract(std::span<std::uint8_t> out, std::size_t& length,
                                              std::uint16_t& skippedRef, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (startSeq_ < 0 || present_ == 0) {
        return Extract::kNothing;
    }
    Entry& s = at(0);
    if (s.present) {
        if (s.length > out.size()) {
            return Extract::kNothing;
        }
        std::memcpy(out.data(), s.bytes.data(), s.length);
        length = s.length;
        advance(1);
        givenUp_ = 0;
        return Extract::kPacket;
    }
    if (!s.timer) {
        startTimer(s, nowMs);  // a later packet is here: the start is missing from now on
        return Extract::kNothing;
    }
    // With the third request sent at 350 ms, the start is given up at 550 ms at the earliest.
    if (s.retries < kMaxRetries || nowMs - s.lastRequestMs < kLastAnswerWaitMs) {
        return Extract::kNothing;
    }
    // Given up: the rest of its unit group cannot be decoded.
    ++givenUp_;
    advance(1);
    skipRef_ = -1;
    bool found = false;
    int stop = -1;
    for (int i = 0; i < kEntries; ++i) {
        Entry& e = at(i);
        if (!e.present) {
            continue;
        }
        const int back = distance(e.keyRef, sequenceAt(i));  // from its reference to it
        if (!found) {
            // If the start is now 101, packet 105 (i = 4) with reference 103 has back = 2, so the
            // start moves to 103. With reference 90, back = 15 reaches behind the start: the group
            // spans the lost packet and is cleared.
            if (back <= i) {
                // Its group began after the lost packet: intact, start there.
                stop = i - back;
                break;
            }
            found = true;
            skipRef_ = e.keyRef;
            clear(e);
        } else if (e.keyRef == skipRef_) {
            clear(e);
        } else {
            // A later group whose reference lies behind the start cannot begin there, so the
            // window begins at its first packet present.
            stop = back <= i ? i - back : i;
            break;
        }
    }
    if (stop > 0) {
        advance(stop);
    } else if (stop < 0 && found) {
        // Nothing of a later group yet: its first packet sets the window again.
        startSeq_ = -1;
    }
    // With sender_ at -1, setSender() takes even the sid just forgotten as a change and unsets the
    // window.
    if (givenUp_ == kForgetAfterGivenUp) {
        sender_ = -1;
    }
    if (!found) {
        return Extract::kNothing;
    }
    skippedRef = static_cast<std::uint16_t>(skipRef_);
    return Extract::kSkip;
}

bool ReceiveWindow::isSet() const {
    std::lock_guard lock(mutex_);
    return startSeq_ >= 0;
}
int ReceiveWindow::startSequence() const {
    std::lock_guard lock(mutex_);
    return startSeq_;
}
int ReceiveWindow::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}
int ReceiveWindow::givenUp() const {
    std::lock_guard lock(mutex_);
    return givenUp_;
}
int ReceiveWindow::skipRef() const {
    std::lock_guard lock(mutex_);
    return skipRef_;
}

}  // namespace parla::viewlib
