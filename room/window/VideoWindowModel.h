// The state of one video window (mic index + 1): holder, mic mode and
// duration, the caption countdown, the frame path into the drawing object.
// GUI thread, except drawFrame() (the session library's frame thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "room/window/SingleDrawObject.h"

namespace parla::room {

class VideoWindowModel {
  public:
    static constexpr int kTickMs = 1000;  // timer 29202
    static constexpr int kStripHeight = 17;

    VideoWindowModel(int index, const platform::Clock& clock);

    int index() const { return index_; }
    int micNumber() const { return index_ + 1; }

    // From the frame callback: draws when not destroyed, the mic is on and has
    // a holder; a positive sender other than the holder becomes the holder.
    void drawFrame(const void* pixels, std::size_t bytes, const BitmapInfoHeader* format,
                   std::int32_t sender);

    void setHolderName(const std::string& name);
    void setHolder(std::int32_t sid);
    void setMicConfig(int mode, int duration);
    void setLevel(int level);
    void setPictureHidden(bool hidden) { pictureHidden_ = hidden; }
    void setMuted(bool muted);

    // Runs the one-second ticks that are due by the clock.
    void poll();

    std::int32_t holder() const { return holder_.load(); }
    int mode() const { return mode_.load(); }
    int duration() const { return duration_; }
    int timeLeft() const { return timeLeft_; }
    const std::string& holderName() const { return holderName_; }
    const std::string& caption() const { return caption_; }
    int level() const { return level_; }
    bool muted() const { return muted_; }
    bool pictureHidden() const { return pictureHidden_.load(); }
    bool frameSeen() const;

    // Set before the window goes away; frames are refused from then on.
    void destroy();

    // What the picture area shows.
    enum class Paint { kPlaceholder, kFrame, kBlack };
    Paint paintKind() const;
    // Placeholder picture 0, 1 or 2 for the mode (1: first, 2: third, other: second).
    int placeholderIndex() const;
    // Resource number of that placeholder (200-202 for window 0, 210-212 else).
    int placeholderResource() const;

    // Client area w x h less 1 pixel on every side and less the bottom strip.
    static Rect pictureRect(int width, int height);
    void setClientSize(int width, int height);

    CSingleDrawObject& drawObject() { return draw_; }

  private:
    void tick();

    const int index_;
    const platform::Clock& clock_;
    std::int64_t nextTickMs_;
    std::atomic<std::int32_t> holder_{0};
    std::atomic<int> mode_{0};
    std::atomic<bool> pictureHidden_{false};
    int duration_ = 0;
    int timeLeft_ = 0;
    std::string holderName_;
    std::string caption_;
    int level_ = 0;
    bool muted_ = false;

    mutable std::mutex lock_;        // between the frame thread and the GUI thread
    bool destroyed_ = false;         // guarded by lock_
    bool frameSeen_ = false;         // guarded by lock_
    BitmapInfoHeader lastFormat_{};  // guarded by lock_
    Rect picture_;                   // guarded by lock_
    CSingleDrawObject draw_;
};

// "麦长:%d %s"
std::string micCaption(int seconds, const std::string& name);

// Whether a left click at (x, y) in a window whose client area ends at bottom
// opens the mic menu: never in the bottom-left 16 x 16 square.
bool clickOpensMicMenu(int x, int y, int bottom, std::int32_t ownLevel, bool liveRoom);

// Whether a strip of this width uses the narrow layout: 200 pixels or less,
// and also whenever the wide layout would leave the level bar no width.
inline bool narrowStrip(int width) {
    return width <= 200 || width - 308 < 1;
}

// The two bytes of PARAM_SLOT_MUTE.
inline void slotMuteValue(int slot, bool muted, unsigned char out[2]) {
    out[0] = static_cast<unsigned char>(slot);
    out[1] = muted ? 1 : 0;
}

}  // namespace parla::room
