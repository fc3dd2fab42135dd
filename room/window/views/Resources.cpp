/*
 * Turns a resource id into a pixmap, keeping the directory path after the first call and masking
 * out only pixels of exactly 255, 0, 255.
 */
#include "room/window/views/Resources.h"

#include <QBitmap>
#include <QString>

#include "platform/ProgramDirectory.h"

namespace parla::room {

QPixmap resourceBitmap(int id, bool magentaTransparent) {
    static const QString dir = QString::fromStdString(platform::programDirectory()) + "/res/";
    QPixmap p(dir + QString::number(id) + ".bmp");
    if (!p.isNull() && magentaTransparent) {
        p.setMask(p.createMaskFromColor(QColor(255, 0, 255), Qt::MaskInColor));
    }
    return p;
}

}  // namespace parla::room
