// Opens the room window of a start-up whose room check passed.
#pragma once

#include <functional>

#include "room/app/CdembaApp.h"

namespace room {

class CdembaDlg;

// Creates the Qt application (web schemes first, message boxes through Qt),
// initialises the session library, runs the room window until it ends and
// then uninitialises the session library while the window still exists, so
// that no callback reaches a window that is gone. Returns 0. opened, when set,
// is called once the window has logged in (the end-to-end run watches its pages).
int runRoomWindow(CdembaApp& app, int& argc, char** argv,
                  const std::function<void(CdembaDlg&)>& opened = {});

}  // namespace room
