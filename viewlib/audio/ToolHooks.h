// Process-wide audio hooks for headless tools (ClarvoLibTools.h): capture fed
// by the tool instead of the input device, and a tap on every played block.
// Read by each audio engine when it is created.
#pragma once

#include "viewlib/ClarvoLibTools.h"

namespace parla::viewlib {

struct ToolAudio {
    bool externalCapture = false;
    ClarvoPcmTap tap = nullptr;
    void* user = nullptr;
};

ToolAudio toolAudio();
void setToolCaptureFeed(bool on);
void setToolPlayoutTap(ClarvoPcmTap tap, void* user);

}  // namespace parla::viewlib
