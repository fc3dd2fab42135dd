// Developer trace output: standard error, only when PARLA_DEBUG is set.
#pragma once

#include <string_view>

namespace parla::platform {

bool debugEnabled();
void debugOutput(std::string_view text);

}  // namespace parla::platform
