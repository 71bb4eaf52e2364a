#include "channels/inbound/media_group.hpp"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::channels {

Result<MediaGroup> read_media_group_json(const nlohmann::json& value) {
  if (value.is_array()) {
    // The two values in field order, as a sequence.
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct MediaGroup with 2 elements");
    }
    return read_media_group_json(nlohmann::json{{"id", value[0]}, {"expectedCount", value[1]}});
  }
  if (!value.is_object()) return fail("invalid type: expected struct MediaGroup");
  MediaGroup group;
  auto id = value.find("id");
  if (id == value.end()) return fail("missing field `id`");
  if (!id->is_string()) return fail("invalid type for `id`: expected a string");
  group.id = id->get<std::string>();
  auto count = value.find("expectedCount");
  if (count != value.end() && !count->is_null()) {
    // A fraction, a negative number or one past 32 bits is not a count.
    const bool whole = count->is_number_unsigned() || (count->is_number_integer() && count->get<std::int64_t>() >= 0);
    if (!whole || count->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return fail("invalid value for `expectedCount`: expected u32");
    }
    group.expected_count = static_cast<std::uint32_t>(count->get<std::uint64_t>());
  }
  return group;
}

}  // namespace tavrin::channels
