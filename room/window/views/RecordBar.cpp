/*
 * Connects two buttons and a label to the room's recording and snapshot code. toggleRecording
 * starts or stops recording_ together with timer_, and the timer's ticks call refresh, which
 * copies the recording's state into the button and the mark. Snapshots take a separate path and
 * need no running recording: the mic number is turned into a drawing object when the menu item is
 * chosen. Failures of either end in a message box.
 */
#include "room/window/views/RecordBar.h"

#include <QGridLayout>
#include <QMenu>

#include "platform/MessageBox.h"

namespace parla::room {

namespace {

constexpr const char* kSnapshotButtonText = "快照";
constexpr const char* kMicMenuText = "麦%1的画面";
constexpr const char* kBoxCaption = "提示";
constexpr const char* kRecordFailedText = "无法录像：";
constexpr const char* kSnapshotEmptyText = "这个视频窗口还没有画面。";
constexpr const char* kSnapshotFailedText = "快照无法保存到 ";

}  // namespace

RecordBar::RecordBar(QWidget* parent, SessionApi& session, const platform::Clock& clock,
                     std::string stem, std::function<CSingleDrawObject*(int)> pictures)
    : QWidget(parent),
      recording_(session, clock),
      stem_(std::move(stem)),
      pictures_(std::move(pictures)),
      record_(new QToolButton(this)),
      snapshot_(new QToolButton(this)),
      mark_(new QLabel(this)) {
    setObjectName("recordBar");
    record_->setObjectName("recordButton");
    snapshot_->setObjectName("snapshotButton");
    mark_->setObjectName("recordMark");
    mark_->setStyleSheet("QLabel { color: #D00000; font-weight: bold; }");
    snapshot_->setText(QString::fromUtf8(kSnapshotButtonText));
    // A press opens the menu at once; the button has no action of its own.
    snapshot_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(snapshot_);
    for (int mic = 1; mic <= 3; ++mic) {
        QAction* a = menu->addAction(QString::fromUtf8(kMicMenuText).arg(mic));
        // mic is captured by value, so each item keeps its own number after the loop.
        connect(a, &QAction::triggered, this, [this, mic] { snapshot(mic); });
    }
    snapshot_->setMenu(menu);
    // The buttons on one row, the mark with the elapsed time under them.
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setVerticalSpacing(2);
    layout->addWidget(record_, 0, 0);
    layout->addWidget(snapshot_, 0, 1);
    layout->setColumnStretch(2, 1);
    layout->addWidget(mark_, 1, 0, 1, 3);
    connect(record_, &QToolButton::clicked, this, [this] { toggleRecording(); });
    timer_.setInterval(kMarkTickMs);
    connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
    refresh();
}

// The timer starts only after a successful start, so a failed one leaves no ticks behind. The path
// takes the time of this click.
void RecordBar::toggleRecording() {
    if (recording_.recording()) {
        recording_.stop();
        timer_.stop();
    } else {
        const std::string path =
            recordingPath(userFolder("XDG_VIDEOS_DIR", "Videos"), stem_, now());
        if (recording_.start(path)) {
            timer_.start();
        } else {
            platform::showMessageBox(kRecordFailedText + recording_.error(), kBoxCaption,
                                     platform::kMbOk);
        }
    }
    refresh();
}

// Result 1 is success and 0 means there was nothing to save, which also covers an empty pictures_
// and a mic without a drawing object. Other results mean the file could not be written, and the
// box then names the path.
std::string RecordBar::snapshot(int mic) {
    CSingleDrawObject* draw = pictures_ ? pictures_(mic) : nullptr;
    const std::string path =
        snapshotPath(userFolder("XDG_PICTURES_DIR", "Pictures"), stem_, mic, now());
    const int result = draw != nullptr ? saveSnapshot(*draw, path) : 0;
    if (result == 1) {
        mark_->setToolTip(QString::fromStdString(path));
        return path;
    }
    platform::showMessageBox(
        result == 0 ? std::string(kSnapshotEmptyText) : kSnapshotFailedText + path, kBoxCaption,
        platform::kMbOk);
    return {};
}

// Keeps no state of its own but asks recording_ on each call, so button, mark and tooltip agree.
// The constructor calls it too, to give the button its first text.
void RecordBar::refresh() {
    const bool on = recording_.recording();
    record_->setText(QString::fromUtf8(on ? kStopRecordButtonText : kRecordButtonText));
    mark_->setText(QString::fromStdString(recording_.markText()));
    mark_->setToolTip(on ? QString::fromStdString(recording_.path()) : QString());
}

}  // namespace parla::room
