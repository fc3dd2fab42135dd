// Starting programs and asking whether one runs.
#pragma once

#include <string>
#include <vector>

namespace parla::platform {

// The program file to start for a name: a name with a slash as it is; a bare
// name from `ownDirectory` first, then from the directories of PATH. Empty
// when no executable file is found.
std::string findProgram(const std::string& name, const std::string& ownDirectory);

// Starts the program (no shell, no inherited descriptors beyond standard
// input, output and error) without waiting for it; the child is reaped in the
// background. Returns 0 or the errno of the failure (ENOENT when nothing was
// found).
int startProgram(const std::string& name, const std::vector<std::string>& args,
                 const std::string& ownDirectory);

// Runs the program to its end and returns its exit status (-1 when it could
// not be started or did not exit normally). Its standard input, output and
// error are /dev/null; `outputFd` >= 0 becomes its descriptor `childFd` (>= 3).
int runProgram(const std::string& path, const std::vector<std::string>& args, int childFd = -1,
               int outputFd = -1);

// startProgram() from this program's own directory; false when nothing could be started.
bool spawnProgram(const std::string& program, const std::vector<std::string>& args);

// Splits commandLine at blanks (no quoting, no shell) and starts it as above.
bool spawnCommandLine(const std::string& commandLine);

// Whether a process with this name (its executable's base name, as in
// /proc/PID/comm, at most 15 characters compared) runs for the current user.
bool isProcessRunning(const std::string& name);

}  // namespace parla::platform
