// Message boxes of code without a window (platform::showMessageBox) shown as
// QMessageBox dialogs on the GUI thread.
#pragma once

namespace parla::ui {

// Installs the presenter. Call on the GUI thread once the QApplication exists;
// the standard-error presenter comes back when the application goes away.
// A box asked for on the GUI thread is shown there at once (a nested event
// loop, until it is closed). Asked for on another thread, the box is shown on
// the GUI thread and the asking thread waits until it is closed; the GUI
// thread must therefore be handling events, not waiting on that thread.
void installQtMessageBoxPresenter();

}  // namespace parla::ui
