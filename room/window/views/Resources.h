// The window's bitmaps: <program directory>/res/<id>.bmp, magenta transparent.
#pragma once

#include <QPixmap>

namespace parla::room {

// Null when the file is missing.
QPixmap resourceBitmap(int id, bool magentaTransparent = true);

}  // namespace parla::room
