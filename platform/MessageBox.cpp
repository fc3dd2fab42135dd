/*
 * Routes a message box to the installed presenter, or to standard error when there is none, and
 * returns the answer.
 */
#include "platform/MessageBox.h"

#include <cstdio>
#include <mutex>

namespace parla::platform {

namespace {

std::mutex gPresenterMutex;
MessageBoxPresenter gPresenter;  // guarded by gPresenterMutex; empty: standard error

int presentOnStandardError(const std::string& text, const std::string& caption, unsigned flags) {
    const std::string line = "[" + caption + "] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The low four bits hold the buttons: for a yes/no warning, 0x34 & 0xF is 4, so the answer is
    // kIdYes.
    return (flags & 0xF) == kMbYesNo ? kIdYes : kIdOk;
}

}  // namespace

MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter presenter) {
    std::lock_guard lock(gPresenterMutex);
    MessageBoxPresenter previous = std::move(gPresenter);
    gPresenter = std::move(presenter);
    return previous;
}

int showMessageBox(const std::string& text, const std::string& caption, unsigned flags) {
    MessageBoxPresenter presenter;
    {
        std::lock_guard lock(gPresenterMutex);
        // Copied so that the call runs unlocked; a presenter may then show another box or replace
        // itself without deadlock.
        presenter = gPresenter;
    }
    if (!presenter) {
        return presentOnStandardError(text, caption, flags);
    }
    return presenter(text, caption, flags);
}

}  // namespace parla::platform
