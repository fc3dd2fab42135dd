// Message boxes shown from code that has no window of its own. The program
// installs a presenter (a dialog on its GUI thread); without one the box is
// written to standard error and answered with its first button.
#pragma once

#include <functional>
#include <string>

namespace parla::platform {

// Flags and answers keep the values of the boxes they stand in for.
enum MessageBoxFlags : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbYesNo = 0x4,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
};
enum MessageBoxAnswer : int { kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7 };

using MessageBoxPresenter =
    std::function<int(const std::string& text, const std::string& caption, unsigned flags)>;

// An empty presenter restores the standard-error one. Returns the previous.
MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter presenter);

// Shows the box through the installed presenter; returns its answer.
int showMessageBox(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace parla::platform
