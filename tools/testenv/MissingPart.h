// A test that needs a real part the machine lacks (a daemon, a program of the
// build, a system account, free ports): skipped on a developer's machine, a
// failure under CI (CI=true), where every part must be there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace parla::tools {

inline bool underCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace parla::tools

// Ends the test (or its SetUp) with the reason: GTEST_SKIP, or GTEST_FAIL under CI.
#define PARLA_MISSING_PART(why)                                                  \
    do {                                                                         \
        if (::parla::tools::underCi()) {                                         \
            GTEST_FAIL() << (why) << " (under CI a missing part fails the run)"; \
        } else {                                                                 \
            GTEST_SKIP() << (why);                                               \
        }                                                                        \
    } while (0)
