/*
 * Takes coded packets per speaker slot, holds them in jitter buffers and mixes one block per
 * playback turn. A packet goes straight into its buffer, or in the delayed mode first through a
 * FIFO that both putPacket() and mix() drain. Without the delay, arrival times are kept as well;
 * mix() compares them with its own turn time and feeds the aligner, whose answer shifts the next
 * turn.
 */
#include "viewlib/audio/SpeakerJitterSet.h"

#include <cstring>

#include "media/Osmo.h"
#include "platform/Debug.h"
#include "viewlib/ClarvoLib.h"
#include "viewlib/audio/LatencyTrace.h"

namespace parla::viewlib {

SpeakerJitterSet::SpeakerJitterSet(const platform::Clock& clock, platform::MessageTarget* levels,
                                   std::int64_t delayMs)
    : clock_(clock), levels_(levels), delayMs_(delayMs) {
    const std::int64_t now = clock_.nowMs();
    lastMixLevelMs_ = now;
    // Starting at now puts the first level messages one full interval after construction.
    lastSlotLevelMs_.fill(now);
    for (auto& j : jitter_) {
        j = OsmoCreateSJitter();
        if (j != nullptr) {
            // The size is in samples per channel at 2 bytes each: for one channel, 2560 / 2 =
            // 1280.
            OsmoInitialSJitter(j, kAudioRate, kAudioBlockBytes / (2 * kAudioChannels),
                               kAudioChannels);
        }
    }
}

SpeakerJitterSet::~SpeakerJitterSet() {
    for (auto& j : jitter_) {
        if (j != nullptr) {
            OsmoCloseSJitter(j);
            OsmoDestroySJitter(j);
            j = nullptr;
        }
    }
}

// mix() skips a muted slot entirely: nothing is taken from its jitter buffer and no level is
// posted for it.
void SpeakerJitterSet::setMute(int slot, bool mute) {
    if (slot >= 1 && slot <= kSlots) {
        mute_[slot - 1].store(mute);
    }
}

bool SpeakerJitterSet::muted(int slot) const {
    return slot >= 1 && slot <= kSlots && mute_[slot - 1].load();
}

void SpeakerJitterSet::setActive(int slot, bool active) {
    if (slot < 1 || slot > kSlots) {
        return;
    }
    if (jitter_[slot - 1] != nullptr) {
        // Done before the flag is set, so a slot that becomes active does not start with blocks
        // left from its previous speaker. A repeated call with the same flag empties the buffer
        // too.
        OsmoResetSJitter(jitter_[slot - 1]);
    }
    active_[slot - 1].store(active);
}

bool SpeakerJitterSet::active(int slot) const {
    return slot >= 1 && slot <= kSlots && active_[slot - 1].load();
}

void SpeakerJitterSet::store(int slot, std::uint32_t timestamp,
                             std::span<const std::uint8_t> data) {
    // The slot is not checked here; putPacket() has already limited it to 1..kSlots.
    void* j = jitter_[slot - 1];
    if (j == nullptr) {
        return;
    }
    static std::atomic<bool> first{true};
    if (first.exchange(false)) {
        char text[64];
        std::snprintf(text, sizeof text, "first audio recv %u\n", platform::tickCount());
        platform::debugOutput(text);
    }
    if (delayMs_ <= 0) {
        std::lock_guard lock(arrivalMutex_);
        // One cell per block number: with 40 ms blocks, timestamp 1320 gives 33 % 32 = 1, the cell
        // timestamp 40 used before. The timestamp is stored too, so that alignTo() can tell them
        // apart.
        arrivals_[slot - 1][(timestamp / kAudioBlockMs) % kArrivals] = {timestamp, clock_.nowMs()};
    }
    OsmoSJitterPutPacket(j, data.data(), static_cast<std::int32_t>(data.size()),
                         static_cast<std::int32_t>(timestamp));
    stored_.fetch_add(1);
    if (slot == 1) {
        LatencyTrace::mark(trace::kReceived, timestamp);
    }
}

void SpeakerJitterSet::putPacket(std::span<const std::uint8_t> payload) {
    if (payload.size() < kAudioPrefixBytes) {
        return;
    }
    const AudioPrefix prefix = AudioPrefix::read(payload.data());
    if (prefix.slot < 1 || prefix.slot > kSlots) {
        return;
    }
    auto data = payload.subspan(kAudioPrefixBytes);
    if (data.size() > kAudioMaxCoded) {
        data = data.first(kAudioMaxCoded);
    }
    if (delayMs_ <= 0) {
        store(prefix.slot, prefix.timestamp, data);
        return;
    }
    {
        std::lock_guard lock(delayedMutex_);
        if (delayed_.size() < kDelayedLimit) {
            // The clock is read under the lock, so the FIFO stays in order of arrival. When it is
            // full, the new packet is dropped and the waiting ones stay.
            delayed_.push_back(
                {clock_.nowMs(), prefix.slot, prefix.timestamp, {data.begin(), data.end()}});
        }
    }
    drainDelayed();
}

void SpeakerJitterSet::drainDelayed() {
    if (delayMs_ <= 0) {
        return;
    }
    const std::int64_t now = clock_.nowMs();
    std::lock_guard lock(delayedMutex_);
    // Only the front needs testing, as it is the oldest. With a delay of 500, a packet that came
    // at 1000 stays at 1499 and moves at 1500. The lock is held across store(), so two draining
    // threads cannot swap packets.
    while (!delayed_.empty() && now - delayed_.front().arrivalMs >= delayMs_) {
        const Delayed& d = delayed_.front();
        store(d.slot, d.timestamp, d.data);
        delayed_.pop_front();
    }
}

std::uint64_t SpeakerJitterSet::unitsTaken() const {
    std::uint64_t sum = 0;
    for (void* j : jitter_) {
        std::int32_t units = 0;
        OsmoSJitterGetCounts(j, &units, nullptr);
        // Through unsigned 32 bits, so a counter past the int32 range is not sign-extended: -1
        // adds 4294967295, not 2^64 - 1.
        sum += static_cast<std::uint32_t>(units);
    }
    return sum;
}

std::uint64_t SpeakerJitterSet::unitsConcealed() const {
    std::uint64_t sum = 0;
    for (void* j : jitter_) {
        std::int32_t concealed = 0;
        OsmoSJitterGetCounts(j, nullptr, &concealed);
        sum += static_cast<std::uint32_t>(concealed);
    }
    return sum;
}

std::size_t SpeakerJitterSet::delayedCount() const {
    std::lock_guard lock(delayedMutex_);
    return delayed_.size();
}

void SpeakerJitterSet::postLevel(int level, std::intptr_t which) {
    if (levels_ != nullptr) {
        levels_->post(WM_SESSION_AUDIO_LEVEL,
                      static_cast<std::uintptr_t>(static_cast<std::intptr_t>(level)), which);
    }
}

// Tells the aligner how the due block's arrival lies to this turn. A block that came at 990 for a
// turn at 1000 is on time by 10; one missed at 1000 that comes at 1015 is reported late by 15 at a
// later turn.
void SpeakerJitterSet::alignTo(int slot, std::uint32_t due, std::int64_t now) {
    const int i = slot - 1;
    std::lock_guard lock(arrivalMutex_);
    auto& ring = arrivals_[i];
    // The unit missed at an earlier turn: how late its packet came, if it did.
    Arrival& missed = missed_[i];
    if (missed.ms >= 0) {
        const Arrival& a = ring[(missed.timestamp / kAudioBlockMs) % kArrivals];
        // The cell may still hold an older block with the same index, so the timestamp must match.
        if (a.timestamp == missed.timestamp && a.ms >= 0) {
            aligner_.late(static_cast<int>(a.ms - missed.ms));
            late_.fetch_add(1);
            missed.ms = -1;
        } else if (now - missed.ms > 4 * kAudioBlockMs) {
            missed.ms = -1;  // lost
        }
    }
    const Arrival& a = ring[(due / kAudioBlockMs) % kArrivals];
    // An arrival stamped after this turn's time counts as missed, not as on time.
    if (a.timestamp == due && a.ms >= 0 && a.ms <= now) {
        aligner_.onTime(static_cast<int>(now - a.ms));
    } else if (missed.ms < 0) {
        missed = {due, now};
    }
}

void SpeakerJitterSet::mix(std::span<std::int16_t, kAudioBlockSamples> out) {
    // Also drained here, so that the delayed packets of a speaker who stopped
    // still play out.
    drainDelayed();
    std::fill(out.begin(), out.end(), std::int16_t{0});
    const std::int64_t now = clock_.nowMs();
    for (int slot = 1; slot <= kSlots; ++slot) {
        const int i = slot - 1;
        if (!active_[i].load() || mute_[i].load() || jitter_[i] == nullptr) {
            continue;
        }
        // Set again for each slot, because the call below gets its address and may change it.
        std::int32_t length = kAudioBlockBytes;
        // The buffer is shared by the slots; without clearing, samples of the previous slot could
        // be mixed twice.
        std::memset(slotBuffer_.data(), 0, kAudioBlockBytes);
        // The block due now: the one this turn takes, when it came.
        const auto due = static_cast<std::uint32_t>(OsmoSJitterGetNowTimestamp(jitter_[i]));
        if (delayMs_ <= 0) {
            alignTo(slot, due, now);
        }
        if (slot == 1 && LatencyTrace::on()) {
            lastOut_.store(due);
            LatencyTrace::mark(trace::kJitterOut, due);
        }
        OsmoSJitterGetPacket(jitter_[i], slotBuffer_.data(), &length);
        if (now - lastSlotLevelMs_[i] >= kLevelIntervalMs) {
            lastSlotLevelMs_[i] = now;
            // Measured on the slot alone, before mixing; the slot is reported as 0..2. With 40 ms
            // turns this comes at every fifth turn.
            postLevel(blockLevel(slotBuffer_), i);
        }
        mixInto(out, slotBuffer_);
    }
    // Posted with no active slot as well, so the level of the mix then falls to that of silence.
    if (now - lastMixLevelMs_ >= kLevelIntervalMs) {
        lastMixLevelMs_ = now;
        postLevel(blockLevel(out), kLevelMix);
    }
    // One aligner serves all slots, so it is asked once per turn, after each slot mixed has
    // reported its arrival.
    turnShift_ = delayMs_ <= 0 ? aligner_.turn() : 0;
}

}  // namespace parla::viewlib
