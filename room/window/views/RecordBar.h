// The record button, the snapshot button and the recording mark of the room
// window: mode-1 recordings into the user's video folder, snapshots of a video
// window into the picture folder. The logic is room::RoomRecording and
// room::saveSnapshot; this is the view.
#pragma once

#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <ctime>
#include <functional>
#include <string>

#include "platform/Clock.h"
#include "room/window/RoomRecording.h"

namespace parla::room {

class RecordBar : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 240;
    static constexpr int kHeight = 50;
    static constexpr int kMarkTickMs = 500;

    // stem: the file-name stem of the room; pictures(mic 1..3): the drawing
    // object of that mic's window.
    RecordBar(QWidget* parent, SessionApi& session, const platform::Clock& clock, std::string stem,
              std::function<CSingleDrawObject*(int mic)> pictures);

    void toggleRecording();
    // The snapshot of a mic's window: the file written, or "" (a box says why).
    std::string snapshot(int mic);

    RoomRecording& recording() { return recording_; }
    QToolButton* recordButton() const { return record_; }
    QToolButton* snapshotButton() const { return snapshot_; }
    QLabel* mark() const { return mark_; }
    // The time the names carry; the wall clock unless a test sets it.
    std::function<std::time_t()> now = [] { return std::time(nullptr); };

  private:
    void refresh();

    RoomRecording recording_;
    std::string stem_;
    std::function<CSingleDrawObject*(int)> pictures_;
    QToolButton* record_;
    QToolButton* snapshot_;
    QLabel* mark_;
    QTimer timer_;
};

}  // namespace parla::room
