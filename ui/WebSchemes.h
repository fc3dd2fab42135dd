// The address schemes of the pages: "json:" requests of the pages and the
// "res:" image library.
#pragma once

#include <QString>

class QWebEngineProfile;

namespace parla::ui {

// Registers the schemes "json" and "res" with the web engine. Must be called
// once before the QApplication is created.
void registerWebSchemes();

// Installs the handlers of both schemes in a profile (once; later calls for the
// same profile change nothing). "json:" addresses are requests that views
// cancel; were one let through, its load is refused. "res://glyphpack.dll/<name>"
// serves the picture <name> from imageFolder. Both handlers belong to the profile.
void installWebSchemeHandlers(QWebEngineProfile* profile, const QString& imageFolder);

// The image library next to the program: <program directory>/glyphpack.
QString defaultImageFolder();

}  // namespace parla::ui
