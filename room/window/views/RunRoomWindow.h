// Runs the room client: the start-up, then the room window of a start-up whose
// room check passed.
#pragma once

#include <functional>

#include "room/app/CdembaApp.h"

namespace parla::room {

class CdembaDlg;

// The whole program: creates the Qt application (web schemes first) and puts
// message boxes on the screen before the start-up runs, so that its boxes show;
// then the start-up with config and, when it is ready, the room window. Returns
// the exit status. opened: see runRoomWindow.
int runRoomClient(AppConfig config, int& argc, char** argv,
                  const std::function<void(CdembaDlg&)>& opened = {});

// Initialises the session library, runs the room window until it ends and then
// uninitialises the session library while the window still exists, so that no
// callback reaches a window that is gone. Creates the Qt application (and the
// Qt boxes) when there is none yet. Returns 0. opened, when set, is called once
// the window has logged in (the end-to-end run watches its pages).
int runRoomWindow(CdembaApp& app, int& argc, char** argv,
                  const std::function<void(CdembaDlg&)>& opened = {});

}  // namespace parla::room
