// The album marker of an inbound message (the `media_group` field of a remote message): the group's id
// and, when the platform says, how many messages belong to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::channels {

struct MediaGroup {
  std::string id;
  std::optional<std::uint32_t> expected_count;  // none: unknown
  friend bool operator==(const MediaGroup&, const MediaGroup&) = default;
};

// `id` (text) is required; `expectedCount` absent or null is unknown, else an unsigned 32-bit whole
// number; other keys are ignored.
[[nodiscard]] Result<MediaGroup> read_media_group_json(const nlohmann::json& value);

}  // namespace tavrin::channels
