// Starting programs and asking whether one runs.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts program with args (no shell). A name without a slash is looked up in
// this program's own directory first, then on PATH. The child is not waited
// for (it is reaped in the background). False when nothing could be started.
bool spawnProgram(const std::string& program, const std::vector<std::string>& args);

// Splits commandLine at blanks (no quoting, no shell) and starts it as above.
bool spawnCommandLine(const std::string& commandLine);

// Whether a process with this name (its executable's base name, as in
// /proc/PID/comm, at most 15 characters compared) runs for the current user.
bool isProcessRunning(const std::string& name);

}  // namespace platform
