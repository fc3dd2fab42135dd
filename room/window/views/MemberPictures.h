// Member pictures: 183 x 34 images composed from the face, mark and camera
// files, the display id and the nickname.
#pragma once

#include <QImage>
#include <QString>

#include "room/window/MemberList.h"

namespace parla::room {

class QtMemberPicture final : public MemberPicture {
  public:
    QtMemberPicture(QImage image, QString folder)
        : image_(std::move(image)), folder_(std::move(folder)) {}
    void markVideo() override;
    const QImage& image() const { return image_; }

  private:
    QImage image_;
    QString folder_;
};

// GUI thread only. Image paths are relative to folder (empty: the program's own
// folder, whatever the working folder is).
class QtPictureFactory final : public PictureFactory {
  public:
    explicit QtPictureFactory(QString folder = {});
    const QString& folder() const { return folder_; }
    std::shared_ptr<MemberPicture> compose(const User& user, bool liveRoom) override;

  private:
    QString folder_;
};

// The picture of a listed member, or null.
const QImage* pictureOf(const User& user);

}  // namespace parla::room
