// The settings-only iMessage channel: the allowed handles kept in `channels.env`, and the access check,
// which on this platform always answers that iMessage cannot be read.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channels/settings.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

// The handles trimmed, the empty ones dropped, joined by "," as IMESSAGE_ALLOWED_HANDLES (removed when
// none is left); "A handle cannot contain a comma." writes nothing.
[[nodiscard]] Task<Status> write_imessage_config(const ChannelSettings& settings, std::vector<std::string> handles);
// {"canReadMessages": false, "reason", "allowedHandles"}; an unreadable store reads as no handles.
[[nodiscard]] Task<nlohmann::ordered_json> check_imessage_access(const ChannelSettings& settings);

}  // namespace tavrin::channels
