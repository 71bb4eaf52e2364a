// The answer's field readers and the bare step that the digest's step builders share.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "cua/agent/digest.hpp"

namespace tavrin::cua::digest_support {

using nlohmann::json;

inline std::optional<std::string> non_empty_text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

inline bool is_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

inline bool is_key(const RecordedAction& action, std::initializer_list<std::string_view> names) {
  if (action.action_type != "key_press" || !action.key_name) return false;
  const std::string key = ascii_lower(*action.key_name);
  return std::find(names.begin(), names.end(), key) != names.end();
}

inline ReplayStep plain_step(std::string action_type, std::string app) {
  ReplayStep step;
  step.action_type = std::move(action_type);
  step.app = std::move(app);
  return step;
}

}  // namespace tavrin::cua::digest_support
