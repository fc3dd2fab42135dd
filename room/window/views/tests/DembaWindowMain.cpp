// The room client's start-up followed by the room window, as the program's
// main runs them; for the end-to-end runs. Arguments: settings file, log file
// and, optionally, a path prefix PREFIX. With a prefix:
//   PREFIX.prv, PREFIX.pub  the text of the chat pages, twice a second;
//   PREFIX.seen             "token ms" for every "lat-<n>" and "order-<n>" token that
//                           appeared in the public page, with the page's wall clock
//                           (ms since 1970);
//   PREFIX.state            the combo box, the chosen member, the own mic meter, the
//                           speaker meter and the holders' level bars (now and highest seen), every
//                           100 ms, and per video window whether a picture was seen ("framesN 1")
//                           and where its picture area is on the screen ("pictureN X Y W H");
//                           the preview: "preview VISIBLE FRAMES X Y W H" (its client area);
//                           the own mic state ("ownmic N": 1 may queue, 3 holds a mic)
//   PREFIX.ctl              commands, one per line, appended by the script:
//                             say TEXT       type TEXT into the chat box and click send
//                             click-nick GID click the last link to member GID in the public page
//                             reload-pub     load the public page again
//                             mic            click the own mic button
//                             record         click the record button ("recording PATH" or
//                                            "record stopped" in .events)
//                             snapshot MIC   snapshot of mic MIC's window ("snapshot PATH")
//                             choose SID     make member SID the chat target (a click on its row)
//                             menu SID ITEM  the member menu of session SID, choosing ITEM
//                             menu-show SID  the real member menu of SID, closed after 3 s
//                             gift ID COUNT  the gift button, gift ID clicked in the shop page,
//                                            COUNT typed ("gift ready" when the boxes are filled)
//                             gift-send      the gift dialog's send button ("gift sent N")
//                             horn TEXT      the broadcast panel's button, TEXT typed ("horn
//                             ready") horn-send      the horn dialog's send button ("horn sent N")
//                             preview        the own video's preview button
//                             video-set      the "Video set" button; once the device dialog is
//                                            up: "video devices NAME|..." and its place
//                             video-set-close close the device dialog (cancel)
//                             raise          bring the window to the front
//                             quit           close the window
//   PREFIX.events           what the commands did and when the public page finished
//                           loading ("pub loaded"), "ms what", ms as above.
// Input goes through Qt's event path (key and mouse events on the widgets).
// PARLA_TEST_CAMERA in the environment: the media library's test camera
// ("VideoTestSource", e.g. "pattern") stands for a camera, which the test
// machines do not have.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineView>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "media/Osmo.h"
#include "room/app/CdembaApp.h"
#include "room/chat/qt/ChatEdit.h"
#include "room/chat/qt/ConsumeDialogs.h"
#include "room/chat/qt/Dialog_Panel.h"
#include "room/window/views/CdembaDlg.h"
#include "room/window/views/MemberMenuView.h"
#include "room/window/views/MicPanel.h"
#include "room/window/views/RecordBar.h"
#include "room/window/views/RunRoomWindow.h"
#include "room/window/views/VideoDialogs.h"
#include "room/window/views/VideoViews.h"
#include "ui/MyHtmlView.h"

namespace {

qint64 wallMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

void writeWhole(const QString& path, const QByteArray& bytes) {
    QFile f(path + ".part");
    if (!f.open(QIODevice::WriteOnly)) {
        return;
    }
    f.write(bytes);
    f.close();
    QFile::remove(path);
    QFile::rename(path + ".part", path);
}

void dumpPage(parla::ui::CMyHtmlView* view, const QString& path) {
    if (view == nullptr) {
        return;
    }
    view->page()->runJavaScript(
        "(document.getElementById('chat') || document.body || {innerText: ''}).innerText",
        [path](const QVariant& text) { writeWhole(path, text.toString().toUtf8()); });
}

// Records the first time each "lat-<n>" and "order-<n>" token is in the page (kept across calls;
// a reload starts a new record).
const char* const kSeenScript = R"JS(
(function () {
  if (!window.__parlaSeen) {
    window.__parlaSeen = {};
    const scan = function () {
      const text = document.body ? document.body.innerText : '';
      const now = Date.now();
      for (const m of text.matchAll(/(?:lat|order)-\d+/g))
        if (!(m[0] in window.__parlaSeen)) window.__parlaSeen[m[0]] = now;
    };
    new MutationObserver(scan).observe(document, {subtree: true, childList: true,
                                                  characterData: true});
    scan();
  }
  return JSON.stringify(window.__parlaSeen);
})()
)JS";

// The centre of the last link to member gid, scrolled into view; null if none.
QString linkCentreScript(int gid) {
    return QStringLiteral(R"JS(
(function () {
  const links = document.querySelectorAll('a[href="#human::%1"]');
  if (links.length === 0) return null;
  const a = links[links.length - 1];
  a.scrollIntoView({block: 'center'});
  const r = a.getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
})()
)JS")
        .arg(gid);
}

class Harness : public QObject {
  public:
    Harness(parla::room::CdembaDlg& dlg, QString prefix)
        : QObject(&dlg), dlg_(dlg), prefix_(std::move(prefix)) {
        QFile::remove(prefix_ + ".events");
        connect(&pages_, &QTimer::timeout, this, [this] { dumpPages(); });
        pages_.start(500);
        connect(&state_, &QTimer::timeout, this, [this] { dumpState(); });
        state_.start(100);
        connect(&control_, &QTimer::timeout, this, [this] { readControl(); });
        control_.start(20);
        if (parla::ui::CMyHtmlView* view = pub()) {
            connect(view->page(), &QWebEnginePage::loadFinished, this,
                    [this] { note(QStringLiteral("pub loaded")); });
        }
        dlg_.menuRunner = [this](const std::vector<parla::room::MenuEntry>& entries) {
            const int item = menuItem_;
            menuItem_ = 0;
            if (item > 0) {
                return item;
            }
            QTimer::singleShot(3000, this, [] {
                if (QWidget* popup = QApplication::activePopupWidget()) {
                    popup->close();
                }
            });
            return parla::room::runMemberMenu(&dlg_, entries,
                                              dlg_.mapToGlobal(QPoint(dlg_.width() / 3, 200)));
        };
    }

  private:
    parla::ui::CMyHtmlView* pub() const {
        return dlg_.chatView(parla::room::chat::ChatView::kPublicChat);
    }

    void note(const QString& what) {
        QFile f(prefix_ + ".events");
        if (f.open(QIODevice::Append)) {
            f.write(QStringLiteral("%1 %2\n").arg(wallMs()).arg(what).toUtf8());
        }
    }

    void dumpPages() {
        dumpPage(dlg_.chatView(parla::room::chat::ChatView::kPrivateChat), prefix_ + ".prv");
        dumpPage(pub(), prefix_ + ".pub");
        if (parla::ui::CMyHtmlView* view = pub(); view != nullptr && view->hasDocument()) {
            const QString path = prefix_ + ".seen";
            view->page()->runJavaScript(QString::fromLatin1(kSeenScript), [path](
                                                                              const QVariant& v) {
                const QJsonObject seen = QJsonDocument::fromJson(v.toString().toUtf8()).object();
                QByteArray lines;
                for (auto it = seen.begin(); it != seen.end(); ++it) {
                    lines +=
                        it.key().toUtf8() + ' ' + QByteArray::number(it.value().toInteger()) + '\n';
                }
                writeWhole(path, lines);
            });
        }
    }

    void dumpState() {
        QByteArray text;
        if (parla::room::chat::CDialog_Panel* panel = dlg_.chatPanel()) {
            QStringList items;
            for (int i = 0; i < panel->targetBox()->count(); ++i) {
                items << panel->targetBox()->itemText(i);
            }
            text += "combo " + items.join(QLatin1Char('|')).toUtf8() + '\n';
            text += "target " + QByteArray::number(panel->chatTargetSessionId()) + '\n';
        }
        if (parla::room::CDialog_PanelMic* mic = dlg_.micPanel()) {
            const int now = mic->micMeter()->level();
            micMax_ = std::max(micMax_, now);
            text +=
                "micmeter " + QByteArray::number(now) + ' ' + QByteArray::number(micMax_) + '\n';
            const int heard = mic->speakerMeter()->level();
            speakerMax_ = std::max(speakerMax_, heard);
            text += "speaker " + QByteArray::number(heard) + ' ' + QByteArray::number(speakerMax_) +
                    '\n';
        }
        for (int i = 0; i < 3; ++i) {
            parla::room::CVideoWnd* w = dlg_.videoWindow(i);
            if (w == nullptr) {
                continue;
            }
            const int now = w->panel()->indicator()->level();
            slotMax_[i] = std::max(slotMax_[i], now);
            text += "slot" + QByteArray::number(i + 1) + ' ' + QByteArray::number(now) + ' ' +
                    QByteArray::number(slotMax_[i]) + '\n';
            text += "frames" + QByteArray::number(i + 1) + ' ' +
                    QByteArray::number(w->model().frameSeen() ? 1 : 0) + '\n';
            // The picture area on the screen: x y width height.
            const parla::room::Rect pr =
                parla::room::VideoWindowModel::pictureRect(w->width(), w->height());
            const QPoint at = w->mapToGlobal(QPoint(pr.left, pr.top));
            text += "picture" + QByteArray::number(i + 1) + ' ' + QByteArray::number(at.x()) + ' ' +
                    QByteArray::number(at.y()) + ' ' + QByteArray::number(pr.width()) + ' ' +
                    QByteArray::number(pr.height()) + '\n';
        }
        text += "ownmic " + QByteArray::number(dlg_.core().values().ownMicState.load()) + '\n';
        if (parla::room::CDialog_VideoPreview* pv = dlg_.videoPreview()) {
            const QPoint at = pv->mapToGlobal(QPoint(0, 0));
            text += "preview " + QByteArray::number(pv->isVisible() ? 1 : 0) + ' ' +
                    QByteArray::number(pv->frameSeen() ? 1 : 0) + ' ' + QByteArray::number(at.x()) +
                    ' ' + QByteArray::number(at.y()) + ' ' + QByteArray::number(pv->width()) + ' ' +
                    QByteArray::number(pv->height()) + '\n';
        }
        writeWhole(prefix_ + ".state", text);
    }

    void readControl() {
        QFile f(prefix_ + ".ctl");
        if (!f.open(QIODevice::ReadOnly) || f.size() < offset_ || !f.seek(offset_)) {
            return;
        }
        pending_ += f.readAll();
        offset_ = f.pos();
        for (qsizetype nl; (nl = pending_.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(pending_.left(nl)).trimmed();
            pending_.remove(0, nl + 1);
            if (!line.isEmpty()) {
                run(line);
            }
        }
    }

    void run(const QString& line) {
        const QString word = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        if (word == QLatin1String("say")) {
            say(rest);
        } else if (word == QLatin1String("click-nick")) {
            clickNick(rest.toInt());
        } else if (word == QLatin1String("reload-pub")) {
            if (parla::ui::CMyHtmlView* view = pub()) {
                view->navigate(view->page()->url().adjusted(QUrl::RemoveFragment));
                note(QStringLiteral("reloading"));
            }
        } else if (word == QLatin1String("mic")) {
            if (parla::room::CDialog_PanelMic* mic = dlg_.micPanel()) {
                QTest::mouseClick(mic->micButton(), Qt::LeftButton);
                note(QStringLiteral("mic clicked"));
            }
        } else if (word == QLatin1String("record")) {
            if (parla::room::RecordBar* bar = dlg_.recordBar()) {
                QTest::mouseClick(bar->recordButton(), Qt::LeftButton);
                parla::room::RoomRecording& r = bar->recording();
                note(r.recording() ? QStringLiteral("recording ") + QString::fromStdString(r.path())
                                   : QStringLiteral("record stopped"));
            }
        } else if (word == QLatin1String("snapshot")) {
            if (parla::room::RecordBar* bar = dlg_.recordBar()) {
                note(QStringLiteral("snapshot ") +
                     QString::fromStdString(bar->snapshot(rest.toInt())));
            }
        } else if (word == QLatin1String("choose")) {
            dlg_.target().post(parla::room::kMsgChooseMember, rest.toUInt(), 0);
            note(QStringLiteral("chose ") + rest);
        } else if (word == QLatin1String("menu") || word == QLatin1String("menu-show")) {
            menuItem_ = word == QLatin1String("menu") ? rest.section(' ', 1, 1).toInt() : 0;
            note(QStringLiteral("menu ") + rest);
            dlg_.target().post(parla::room::kMsgMemberMenu, rest.section(' ', 0, 0).toUInt(), 0);
        } else if (word == QLatin1String("gift")) {
            gift(rest.section(' ', 0, 0).toInt(), rest.section(' ', 1, 1));
        } else if (word == QLatin1String("gift-send")) {
            if (parla::room::chat::Dialog_Gift* g = dlg_.giftDialog()) {
                QTest::mouseClick(g->findChild<QPushButton*>(QStringLiteral("1026")),
                                  Qt::LeftButton);
                note(QStringLiteral("gift sent %1").arg(g->isVisible() ? 0 : 1));
            }
        } else if (word == QLatin1String("horn")) {
            QTimer::singleShot(500, this, [this, rest] {
                if (auto* h = qobject_cast<parla::room::chat::CDialog_Horn*>(
                        QApplication::activeModalWidget())) {
                    h->messageBox()->setFocus();
                    QTest::keyClicks(h->messageBox(), rest);
                    note(QStringLiteral("horn ready"));
                }
            });
            // Clicked after this command returns: the dialog's own loop must not run inside the
            // control timer, which would then not fire again.
            QTimer::singleShot(0, this, [this] {
                if (parla::room::chat::CDialog_SysBroadcast* b = dlg_.broadcastPanel()) {
                    QTest::mouseClick(b->publishButton(), Qt::LeftButton);
                }
            });
        } else if (word == QLatin1String("horn-send")) {
            if (auto* h = qobject_cast<parla::room::chat::CDialog_Horn*>(
                    QApplication::activeModalWidget())) {
                QTest::mouseClick(h->findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
                note(QStringLiteral("horn sent %1").arg(h->isVisible() ? 0 : 1));
            }
        } else if (word == QLatin1String("preview")) {
            if (parla::room::CDialog_PanelMic* mic = dlg_.micPanel()) {
                QTest::mouseClick(mic->previewButton(), Qt::LeftButton);
                note(QStringLiteral("preview clicked"));
            }
        } else if (word == QLatin1String("video-set")) {
            QTimer::singleShot(500, this, [this] { noteVideoDevices(); });
            // The dialog runs its own loop: clicked after this command returns.
            QTimer::singleShot(0, this, [this] {
                if (parla::room::CDialog_PanelMic* mic = dlg_.micPanel()) {
                    QTest::mouseClick(mic->videoSettingsButton(), Qt::LeftButton);
                }
            });
        } else if (word == QLatin1String("video-set-close")) {
            if (auto* d = qobject_cast<parla::room::VideoDeviceDialog*>(
                    QApplication::activeModalWidget())) {
                d->reject();
                note(QStringLiteral("video set closed"));
            }
        } else if (word == QLatin1String("raise")) {
            dlg_.raise();
            dlg_.activateWindow();
            note(QStringLiteral("raised"));
        } else if (word == QLatin1String("quit")) {
            dlg_.close();
        } else {
            note(QStringLiteral("unknown command ") + line);
        }
    }

    // What the open video device dialog lists, and where it is.
    void noteVideoDevices() {
        auto* d = qobject_cast<parla::room::VideoDeviceDialog*>(QApplication::activeModalWidget());
        if (d == nullptr) {
            note(QStringLiteral("video devices none (no dialog)"));
            return;
        }
        QStringList names;
        for (int i = 0; i < d->cameras()->count(); ++i) {
            names << d->cameras()->itemText(i);
        }
        const QPoint at = d->mapToGlobal(QPoint(0, 0));
        note(QStringLiteral("video devices %1 at %2 %3 %4 %5")
                 .arg(names.join(QLatin1Char('|')))
                 .arg(at.x())
                 .arg(at.y())
                 .arg(d->width())
                 .arg(d->height()));
    }

    // Opens the gift dialog, clicks the gift in its shop page, types the count.
    void gift(int id, const QString& count) {
        parla::room::chat::CDialog_Panel* panel = dlg_.chatPanel();
        parla::room::chat::Dialog_Gift* g = dlg_.giftDialog();
        if (panel == nullptr || g == nullptr) {
            return;
        }
        QTest::mouseClick(panel->button(parla::room::chat::CDialog_Panel::kIdGift), Qt::LeftButton);
        const QString click = QStringLiteral(
                                  "(function(){var a=document.getElementById('gift%1');"
                                  "if(a){a.click();return true;}return false;})()")
                                  .arg(id);
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, g, id, count, poll, click] {
            if (g->logic().giftId() != id) {
                // Until the shop page has its list, and once more if a click got lost.
                g->view()->page()->runJavaScript(click);
                return;
            }
            poll->deleteLater();
            g->countBox()->clear();
            QTest::keyClicks(g->countBox(), count);
            note(QStringLiteral("gift ready %1").arg(id));
        });
        poll->start(300);
    }

    void say(const QString& text) {
        parla::room::chat::CDialog_Panel* panel = dlg_.chatPanel();
        if (panel == nullptr) {
            return;
        }
        panel->edit()->setFocus();
        panel->edit()->clear();
        QTest::keyClicks(panel->edit(), text);
        note(QStringLiteral("said ") + text);
        QTest::mouseClick(panel->button(parla::room::chat::CDialog_Panel::kIdSend), Qt::LeftButton);
    }

    void clickNick(int gid) {
        parla::ui::CMyHtmlView* view = pub();
        if (view == nullptr || !view->hasDocument()) {
            note(QStringLiteral("click-failed %1 no page").arg(gid));
            return;
        }
        QPointer<parla::ui::CMyHtmlView> guard(view);
        view->page()->runJavaScript(linkCentreScript(gid), [this, guard, gid](const QVariant& v) {
            const QVariantList xy = v.toList();
            if (!guard || xy.size() != 2) {
                note(QStringLiteral("click-failed %1 no link").arg(gid));
                return;
            }
            // Let the scroll reach the screen, then click where the link is.
            QTimer::singleShot(200, this, [this, guard, gid, xy] {
                if (!guard) {
                    return;
                }
                QWidget* target = guard->browser()->focusProxy();
                if (target == nullptr) {
                    target = guard->browser();
                }
                const QPoint at(xy[0].toInt(), xy[1].toInt());
                QTest::mouseClick(target, Qt::LeftButton, {}, at);
                note(QStringLiteral("clicked %1 at %2,%3").arg(gid).arg(at.x()).arg(at.y()));
            });
        });
    }

    parla::room::CdembaDlg& dlg_;
    const QString prefix_;
    QTimer pages_, state_, control_;
    qint64 offset_ = 0;
    QByteArray pending_;
    int micMax_ = 0;
    int menuItem_ = 0;  // the next member menu's choice (0: show the real menu)
    int speakerMax_ = 0;
    std::array<int, 3> slotMax_{};
};

}  // namespace

int main(int argc, char** argv) {
    parla::room::AppConfig config;
    if (argc > 1) {
        config.settingsPath = argv[1];
    }
    if (argc > 2) {
        config.logPath = argv[2];
    }
    const QString prefix = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    if (const char* camera = std::getenv("PARLA_TEST_CAMERA"); camera != nullptr && *camera) {
        OsmoSetSetting("VideoTestSource", camera);
    }
    int qtArgc = 1;
    return parla::room::runRoomClient(config, qtArgc, argv, [&prefix](parla::room::CdembaDlg& dlg) {
        if (!prefix.isEmpty()) {
            new Harness(dlg, prefix);  // owned by the window
        }
    });
}
