// The device interface every sound back end offers, and the holders that the
// playout, capture and duplex objects keep: the back end is picked when the
// holder opens (see SoundBackend.h), the play-out logic above stays the same.
#pragma once

#include <memory>

#include "media/Osmo.h"

namespace parla::media {

// One PCM stream in interleaved 8- or 16-bit frames. Every wait has a time-out.
class PcmDevice {
  public:
    virtual ~PcmDevice() = default;
    // periodFrames x periods is the device buffer asked for. False when the
    // device or the format is refused.
    virtual bool open(bool capture, const WAVEFORMATEX& format, int periodFrames, int periods) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Move up to frames frames, waiting at most timeoutMs for the device.
    // Result: frames moved (0 on time-out), -1 when the stream failed for good.
    // Over- and underruns are recovered and counted as nothing moved.
    virtual int read(void* buffer, int frames, int timeoutMs) = 0;
    virtual int write(const void* buffer, int frames, int timeoutMs) = 0;
    // Frames between the application and the sound itself (queued for
    // playout, or captured and not yet read); 0 when unknown. Playout: at
    // least what waits in the device buffer.
    virtual int delayFrames() = 0;
    // Drops what the device holds and makes it ready to start again.
    virtual void drop() = 0;
    // Over- and underruns since open.
    virtual int xruns() const = 0;
    virtual int frameBytes() const = 0;
    virtual int periodFrames() const = 0;
};

// Volume of the sound device: playback or recording.
class MixerDevice {
  public:
    virtual ~MixerDevice() = default;
    virtual bool open(bool capture) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Channel 0's value x 100 / range; 0 when closed or the range is empty.
    virtual int getPercent() = 0;
    // Writes pct (clamped to 0..100) x range / 100 to every channel; false when closed.
    virtual bool setPercent(int pct) = 0;
    // The value on a 0..65535 scale: the larger of the first two channels.
    virtual int getWord() = 0;
    virtual bool setWord(int value) = 0;
};

// A PCM stream of the back end chosen at open(); closed, it holds none.
class Pcm {
  public:
    bool open(bool capture, const WAVEFORMATEX& format, int periodFrames, int periods);
    void close() { device_.reset(); }
    bool isOpen() const { return device_ != nullptr && device_->isOpen(); }
    int read(void* buffer, int frames, int timeoutMs) {
        return device_ ? device_->read(buffer, frames, timeoutMs) : -1;
    }
    int write(const void* buffer, int frames, int timeoutMs) {
        return device_ ? device_->write(buffer, frames, timeoutMs) : -1;
    }
    int delayFrames() { return device_ ? device_->delayFrames() : 0; }
    void drop() {
        if (device_) {
            device_->drop();
        }
    }
    int xruns() const { return device_ ? device_->xruns() : 0; }
    int frameBytes() const { return device_ ? device_->frameBytes() : 0; }
    int periodFrames() const { return device_ ? device_->periodFrames() : 0; }

  private:
    std::unique_ptr<PcmDevice> device_;
};

// The playback or recording volume of the back end chosen at open().
class Mixer {
  public:
    bool open(bool capture);
    void close() { device_.reset(); }
    bool isOpen() const { return device_ != nullptr && device_->isOpen(); }
    int getPercent() { return device_ ? device_->getPercent() : 0; }
    bool setPercent(int pct) { return device_ && device_->setPercent(pct); }
    int getWord() { return device_ ? device_->getWord() : 0; }
    bool setWord(int value) { return device_ && device_->setWord(value); }

  private:
    std::unique_ptr<MixerDevice> device_;
};

}  // namespace parla::media
