/*
 * Paints a member's row picture in layers: gradient, face, title and role marks, then id and
 * nickname. compose builds the picture once and hands out an object with its own image; markVideo
 * later paints into that image, and pictureOf lets the row painter read it. An image file that
 * fails to load is logged and its layer left out, so the member still gets a picture.
 */
#include "room/window/views/MemberPictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>

#include "platform/ProgramDirectory.h"
#include "protocol/Codes.h"
#include "room/app/CdembaApp.h"

namespace parla::room {

namespace {
QString pathIn(const QString& folder, const QString& name) {
    return folder + "/" + name;
}

// Loads a picture as 32 bits per pixel; logs the name when it cannot.
bool loadImage(const QString& folder, const QString& name, QImage& out) {
    QImage img(pathIn(folder, name));
    if (img.isNull()) {
        appLog().write(platform::Log::kError, ("LOAD IMG FAILED. " + name).toStdString());
        return false;
    }
    out = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return true;
}

void drawMark(QPainter& p, const QString& folder, const QString& name, int x, int y) {
    QImage mark;
    if (loadImage(folder, name, mark)) {
        p.drawImage(x, y, mark);
    }
}
}  // namespace

// The mark goes into the pixels themselves, so only a newly composed picture is without it. It
// starts at x 166, which leaves 17 of the 183 pixels; anything wider is cut off.
void QtMemberPicture::markVideo() {
    QImage mark;
    if (!loadImage(folder_, "res/has_video.bmp", mark)) {
        return;
    }
    QPainter p(&image_);
    p.drawImage(166, 2, mark);
}

QtPictureFactory::QtPictureFactory(QString folder)
    : folder_(folder.isEmpty() ? QString::fromStdString(platform::programDirectory())
                               : std::move(folder)) {}

std::shared_ptr<MemberPicture> QtPictureFactory::compose(const User& u, bool liveRoom) {
    QImage img(MemberPicture::kWidth, MemberPicture::kHeight, QImage::Format_ARGB32_Premultiplied);
    if (img.isNull()) {
        appLog().write(platform::Log::kError, "CREATE USER IMG FAILED.");
        return nullptr;
    }
    {
        // The inner scope destroys the painter, so painting has ended before the image is copied
        // below.
        QPainter p(&img);
        QLinearGradient g(0, 0, 0, img.height());
        g.setColorAt(0, QColor(250, 250, 250));
        g.setColorAt(1, Qt::white);
        // A new QImage has uninitialised pixels, so this fill has to cover the whole image before
        // the other layers.
        p.fillRect(img.rect(), g);

        QImage face;
        // Icon 7 loads face/7.bmp and falls back to face/0.bmp. loadImage leaves face untouched on
        // failure, so it stays null when both fail.
        if (!loadImage(folder_, QString("face/%1.bmp").arg(u.icon), face)) {
            loadImage(folder_, "face/0.bmp", face);
        }
        if (!face.isNull()) {
            p.drawImage(0, 1, face);
        }
        if (u.title > 0) {
            drawMark(p, folder_, QString("title/t%1.gif").arg(u.title), 130, 2);
        }
        if (u.vip > 0) {
            drawMark(p, folder_, QString("title/v%1.gif").arg(u.vip), 112, 2);
        }
        if (u.role > 0) {
            const int low = parla::protocol::roleClass(u.role);
            if (liveRoom && low == parla::protocol::kRoleClassHost) {
                drawMark(p, folder_, "title/r_z.gif", 146, 18);
            } else if (low != 0) {
                drawMark(p, folder_, QString("title/r%1.gif").arg(low), 146, 18);
            }
            // Tested apart from the role class, so both marks can appear side by side, at x 146
            // and 164.
            if (u.role & parla::protocol::kRoleMark) {
                drawMark(p, folder_, "title/r128.gif", 164, 18);
            }
        }
        p.setPen(Qt::black);
        QFont arial("Arial");
        arial.setPixelSize(12);
        p.setFont(arial);
        // The text boxes end where the marks begin: 34 + 78 = 112 for the id, 34 + 112 = 146 for
        // the nickname. Longer text is clipped there.
        p.drawText(QRect(34, 1, 78, 16), Qt::AlignLeft | Qt::AlignTop, QString::number(u.nickGid));
        QFont song("宋体");
        song.setPixelSize(14);
        p.setFont(song);
        p.drawText(QRect(34, 18, 112, 16), Qt::AlignLeft | Qt::AlignTop,
                   QString::fromStdString(u.nickName));
    }
    QImage copy = img.copy();
    if (copy.isNull()) {
        appLog().write(platform::Log::kError, "new image obj failed.");
        return nullptr;
    }
    return std::make_shared<QtMemberPicture>(std::move(copy), folder_);
}

// Gives null for a member without a picture or with another kind of picture. The pointer refers
// into the picture object and is valid only while that object lives.
const QImage* pictureOf(const User& user) {
    auto* p = dynamic_cast<const QtMemberPicture*>(user.picture.get());
    return p ? &p->image() : nullptr;
}

}  // namespace parla::room
