// The update dialog: runs the installer download, shows its progress, and
// starts the verified installer. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <memory>

#include "hall/UpdateSession.h"
#include "ui/QtMessageTarget.h"

namespace parla::hall {

class CDialog_Update : public QDialog {
    Q_OBJECT

  public:
    // exec() results besides Rejected (closed by the user).
    enum Result { kEnded = 2, kInstallerStarted = 3 };

    CDialog_Update(UpdateRequest request, platform::Log& log, QWidget* parent = nullptr);
    ~CDialog_Update() override;

    QString statusText() const { return status_->text(); }
    int progress() const { return bar_->value(); }
    UpdateSession& session() { return *session_; }

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void onMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);
    void waitForDownloadThread();

    ui::QtMessageTarget* target_ = nullptr;
    std::unique_ptr<UpdateSession> session_;
    QProgressBar* bar_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer poll_;
    bool started_ = false;
};

}  // namespace parla::hall
