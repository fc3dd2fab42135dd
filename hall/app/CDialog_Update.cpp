/*
 * Shows the progress of one update and ends with a result that says whether the installer was
 * started. The first show event starts the session; its worker posts messages to target_, which
 * passes them to onMessage. Once the installer is complete, the dialog waits for the worker's
 * finished flag, as the signature is still being fetched then, and calls install().
 */
#include "hall/app/CDialog_Update.h"

#include <QVBoxLayout>

namespace parla::hall {

CDialog_Update::CDialog_Update(UpdateRequest request, platform::Log& log, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("129"));
    setWindowTitle(QString::fromUtf8("版本更新"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("1001"));
    status_->setMinimumWidth(420);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("1000"));
    bar_->setRange(0, 100);
    bar_->setValue(0);
    layout->addWidget(status_);
    layout->addWidget(bar_);

    // Created before the session, which keeps a reference to it for posting.
    target_ =
        new ui::QtMessageTarget([this](std::uint32_t msg, std::uintptr_t wParam,
                                       std::intptr_t lParam) { onMessage(msg, wParam, lParam); },
                                this);
    session_ = std::make_unique<UpdateSession>(std::move(request), *target_, log);

    // The download thread's finished flag is polled every 50 ms.
    poll_.setInterval(50);
    connect(&poll_, &QTimer::timeout, this, &CDialog_Update::waitForDownloadThread);
}

CDialog_Update::~CDialog_Update() {
    // The timer stops first, because its slot uses session_. Resetting the session waits for the
    // worker, which may still post; target_ still exists then, as child objects are deleted later
    // by the base class destructor.
    poll_.stop();
    target_->shutdown();
    session_.reset();
}

void CDialog_Update::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // A dialog can be shown more than once, but the download must start only the first time.
    if (!started_) {
        started_ = true;
        session_->start();
    }
}

void CDialog_Update::onMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    // While the timer runs the download is already complete, so late progress is dropped. A closed
    // dialog ignores messages still in the queue.
    if (msg != kMsgDownloadProgress || poll_.isActive() || !isVisible()) {
        return;
    }
    const ProgressStep step = session_->onProgress(static_cast<std::uint32_t>(wParam),
                                                   static_cast<std::uint32_t>(lParam));
    switch (step.kind) {
        case ProgressStep::Kind::kEnd:
            done(kEnded);
            return;
        case ProgressStep::Kind::kIgnore:
            return;
        case ProgressStep::Kind::kShow:
            status_->setText(QString::fromStdString(step.status));
            bar_->setValue(static_cast<int>(step.percent));
            if (step.complete) {
                waitForDownloadThread();
                // If the flag was already set, the call above has installed and ended the dialog,
                // and no timer is needed.
                if (!session_->finished()) {
                    poll_.start();
                }
            }
            return;
    }
}

void CDialog_Update::waitForDownloadThread() {
    if (!session_->finished()) {
        return;
    }
    // Stopped before install(), so no further tick can start a second installation.
    poll_.stop();
    done(session_->install() == UpdateSession::InstallResult::kStarted ? kInstallerStarted
                                                                       : kEnded);
}

}  // namespace parla::hall
