/*
 * Runs 16-bit frames in place through one Speex preprocessor state; initial does nothing while a
 * state exists, so new settings need deinitial first, and each buffer must hold the frameSize
 * samples given there.
 */
#include "media/codec/AudioProcessor.h"

namespace parla::media {

void AudioProcessor::initial(int sampleRate, int frameSize) {
    if (state_ != nullptr || sampleRate <= 0 || frameSize <= 0) {
        return;
    }
    state_ = speex_preprocess_state_init(frameSize, sampleRate);
    frameSize_ = frameSize;
}

void AudioProcessor::deinitial() {
    if (state_ == nullptr) {
        return;
    }
    speex_preprocess_state_destroy(state_);
    state_ = nullptr;
    frameSize_ = 0;
}

void AudioProcessor::process(std::int16_t* samples) {
    if (state_ != nullptr && samples != nullptr) {
        speex_preprocess_run(state_, samples);
    }
}

}  // namespace parla::media
