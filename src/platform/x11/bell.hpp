// The desktop's bell, rung as a short audible cue (a recording that stops).
#pragma once

#include <string>

#include "core/error.hpp"

namespace tavrin::platform::x11 {

// Rings the bell of `display` ("": $DISPLAY) at `percent` (-100..100) of its base volume.
[[nodiscard]] Result<void> ring_bell(const std::string& display, int percent);

}  // namespace tavrin::platform::x11
