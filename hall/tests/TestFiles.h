// Shared by the lobby tests: temporary folders and files (from testsupport), polling.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "testsupport/TempDir.h"

namespace parla::hall::test {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Polls pred() every 20 ms until it holds or timeoutMs passed.
template <typename Pred>
bool pollUntil(Pred pred, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A block name no other test uses.
inline std::string uniqueBlockName(const char* what) {
    static int counter = 0;
    return "/hall_test_" + std::string(what) + "." + std::to_string(::getpid()) + "." +
           std::to_string(++counter);
}

}  // namespace parla::hall::test
