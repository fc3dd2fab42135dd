/*
 * Keeps one process-wide ToolAudio behind a mutex: the setters change the feed flag, or the tap
 * together with its user pointer, and toolAudio() hands out a whole copy.
 */
#include "viewlib/audio/ToolHooks.h"

#include <mutex>

namespace parla::viewlib {
namespace {
std::mutex g_mutex;
ToolAudio g_tool;  // guarded by g_mutex
}  // namespace

ToolAudio toolAudio() {
    std::lock_guard lock(g_mutex);
    return g_tool;
}

void setToolCaptureFeed(bool on) {
    std::lock_guard lock(g_mutex);
    g_tool.externalCapture = on;
}

void setToolPlayoutTap(ClarvoPcmTap tap, void* user) {
    std::lock_guard lock(g_mutex);
    g_tool.tap = tap;
    g_tool.user = user;
}

}  // namespace parla::viewlib
