/*
 * Gives pages two address schemes of their own: json, whose loads are refused, and res, which is
 * answered with picture files from one folder. Registration tells the engine how to parse such
 * addresses; the handlers are then installed per profile, which owns them. A picture request
 * passes a check of its address and a check of the file's size before the bytes go back in a
 * buffer.
 */
#include "ui/WebSchemes.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace parla::ui {

namespace {

// 4194304 bytes; a file of exactly that size is still served. A picture is held in memory whole
// while it is sent.
constexpr qint64 kMaxPictureBytes = 4 * 1024 * 1024;

class RefusingHandler final : public QWebEngineUrlSchemeHandler {
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
    }
};

class ImageLibraryHandler final : public QWebEngineUrlSchemeHandler {
  public:
    ImageLibraryHandler(QString folder, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), folder_(std::move(folder)) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        // One plain file name inside the library: no folders, no "..".
        static const QRegularExpression name(
            QStringLiteral("^/([A-Za-z0-9_-]{1,64})\\.(gif|bmp|png|jpg)$"),
            QRegularExpression::CaseInsensitiveOption);
        // Matched in encoded form, so %2F stays three characters and fails the pattern. For
        // /G5.png the captures are G5 and png.
        const auto m = name.match(url.path(QUrl::FullyEncoded));
        if (url.host().compare(QStringLiteral("glyphpack.dll"), Qt::CaseInsensitive) != 0 ||
            !m.hasMatch() || url.hasQuery()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        QFile f(QDir(folder_).filePath(m.captured(1) + QLatin1Char('.') + m.captured(2)));
        if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxPictureBytes) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        const QString ext = m.captured(2).toLower();
        const QByteArray type = ext == QLatin1String("jpg") ? QByteArrayLiteral("image/jpeg")
                                                            : "image/" + ext.toLatin1();
        // The job is the buffer's parent, so the buffer outlives this call and is deleted together
        // with the job.
        auto* body = new QBuffer(job);
        body->setData(f.readAll());
        job->reply(type, body);
    }

  private:
    QString folder_;
};

}  // namespace

void registerWebSchemes() {
    // "json::{...}": a request of the page, seen as a navigation and never loaded.
    QWebEngineUrlScheme json("json");
    json.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(json);

    // "res://glyphpack.dll/G5.gif": pictures of the image library, which
    // pages of the service embed.
    QWebEngineUrlScheme res("res");
    res.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    res.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(res);
}

void installWebSchemeHandlers(QWebEngineProfile* profile, const QString& imageFolder) {
    // The first handler stays: a later call with another imageFolder leaves the earlier folder in
    // use.
    if (!profile->urlSchemeHandler("json")) {
        profile->installUrlSchemeHandler("json", new RefusingHandler(profile));
    }
    if (!profile->urlSchemeHandler("res")) {
        profile->installUrlSchemeHandler("res", new ImageLibraryHandler(imageFolder, profile));
    }
}

QString defaultImageFolder() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("glyphpack"));
}

}  // namespace parla::ui
