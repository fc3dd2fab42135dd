// The web-backed dialogs of the chat side: the gift dialog with its shop page, the horn
// dialog, the system broadcast panel with the horn page, and the member details window.
// Thin views over room::chat::GiftDialogLogic and room::chat::HornDialogLogic.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "room/chat/Consume.h"
#include "room/chat/qt/ChatWebViews.h"
#include "ui/QtMessageTarget.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QToolButton;

namespace parla::room::chat {

// "送出礼物": modeless, created hidden, shown by the panel's gift button.
class Dialog_Gift : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kIdName = 1023;
    static constexpr int kIdPrice = 1024;
    static constexpr int kIdCount = 1025;
    static constexpr int kIdSend = 1026;
    static constexpr int kBottomStrip = 40;

    // ctx must outlive the dialog.
    Dialog_Gift(ConsumeContext& ctx, const QString& giftUrl, QWidget* parent = nullptr,
                QWebEngineProfile* profile = nullptr);
    ~Dialog_Gift() override;

    void setTarget(std::int32_t gid, std::int32_t sessionId) { logic_.setTarget(gid, sessionId); }
    // Message 1136: the shop page chose a gift.
    void onGiftChosen();
    // Takes a gift item into the logic and the boxes; false when it cannot be read.
    bool chooseGift(std::string_view itemText);
    // The send button.
    ConsumeOutcome onSend();

    GiftDialogLogic& logic() { return logic_; }
    CConsumeHtmlView* view() const { return view_; }
    QLineEdit* nameBox() const { return name_; }
    QLineEdit* priceBox() const { return price_; }
    QLineEdit* countBox() const { return count_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    GiftDialogLogic logic_;
    ui::QtMessageTarget target_;
    CConsumeHtmlView* view_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* price_ = nullptr;
    QLineEdit* count_ = nullptr;
    QPushButton* send_ = nullptr;
};

// "小喇叭": modal; the sender and room id texts are filled by the broadcast panel.
class CDialog_Horn : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kIdMessage = 1020;
    static constexpr int kIdRoomLink = 1011;
    static constexpr int kIdPreview = 1017;

    CDialog_Horn(ConsumeContext& ctx, QWidget* parent = nullptr);

    void setSenderText(const QString& text);
    void setRoomIdText(const QString& text) { roomId_ = text; }
    // The preview: sender in blue, message in dark grey, the room-link mark in blue.
    void updatePreview();
    // Button 1 "发送".
    ConsumeOutcome onSend();

    QLineEdit* messageBox() const { return message_; }
    QCheckBox* roomLinkBox() const { return roomLink_; }
    QTextEdit* preview() const { return preview_; }

  private:
    HornDialogLogic logic_;
    QString sender_;
    QString roomId_;
    QLineEdit* message_ = nullptr;
    QCheckBox* roomLink_ = nullptr;
    QTextEdit* preview_ = nullptr;
};

// The system broadcast panel: the "发布小喇叭" button over the horn page.
class CDialog_SysBroadcast : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kIdPublish = 1019;

    // button: the picture of the button (may be null); publish runs the horn dialog.
    CDialog_SysBroadcast(const QString& hornUrl, const QPixmap& button, QWidget* parent = nullptr,
                         QWebEngineProfile* profile = nullptr);
    void setPublish(std::function<void()> publish) { publish_ = std::move(publish); }
    CHornHtmlView* hornView() const { return horn_; }
    QToolButton* publishButton() const { return button_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    CHornHtmlView* horn_ = nullptr;
    QToolButton* button_ = nullptr;
    std::function<void()> publish_;
};

// "查看用户信息": the member details page, hidden until asked for.
class CDialog_ViewUser : public QWidget {
    Q_OBJECT

  public:
    explicit CDialog_ViewUser(QWidget* parent = nullptr, QWebEngineProfile* profile = nullptr);
    // Navigates to "%s?vgid=%d&gid=%d&t=%s" and shows the window.
    void ShowMemberDetails(const std::string& userDetailUrl, std::int32_t memberGid,
                           std::int32_t ownGid, const std::string& token);
    ui::CMyHtmlView* view() const { return view_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    ui::CMyHtmlView* view_ = nullptr;
};

// The member details address.
std::string memberDetailsUrl(const std::string& userDetailUrl, std::int32_t memberGid,
                             std::int32_t ownGid, const std::string& token);

}  // namespace parla::room::chat
