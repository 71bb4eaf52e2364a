#include "auth/personal/user.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::auth::personal {
namespace {

using Json = nlohmann::ordered_json;

enum class Rule { strict_text, null_as_empty, tolerant_text, optional_text, optional_bool, text_map };

struct UserField {
  std::string_view key;
  std::string_view alternative;
  Rule rule;
};

constexpr std::array<UserField, 15> kUserFields = {{
    {"id", "ID", Rule::strict_text},
    {"email", "Email", Rule::null_as_empty},
    {"provider", "Provider", Rule::optional_text},
    {"name", "", Rule::tolerant_text},
    {"picture", "", Rule::optional_text},
    {"first_name", "", Rule::optional_text},
    {"last_name", "", Rule::optional_text},
    {"workspace_domain", "", Rule::optional_text},
    {"locale", "", Rule::optional_text},
    {"email_verified", "", Rule::optional_bool},
    {"email_verified_checked_at", "", Rule::optional_text},
    {"profile_source", "", Rule::optional_text},
    {"profile_updated_at", "", Rule::optional_text},
    {"profile_last_synced_at", "", Rule::optional_text},
    {"profile_field_sources", "", Rule::text_map},
}};

std::optional<std::string>* optional_text_slot(User& user, std::size_t index) {
  switch (index) {
    case 2: return &user.provider;
    case 4: return &user.picture;
    case 5: return &user.first_name;
    case 6: return &user.last_name;
    case 7: return &user.workspace_domain;
    case 8: return &user.locale;
    case 10: return &user.email_verified_checked_at;
    case 11: return &user.profile_source;
    case 12: return &user.profile_updated_at;
    case 13: return &user.profile_last_synced_at;
    default: return nullptr;
  }
}

Status read_field(User& user, std::size_t index, const Json& value) {
  switch (kUserFields[index].rule) {
    case Rule::strict_text:
      if (!value.is_string()) return fail("invalid type for `id`, expected a string");
      user.id = value.get<std::string>();
      return {};
    case Rule::null_as_empty:
      if (value.is_null()) {
        user.email.clear();
      } else if (value.is_string()) {
        user.email = value.get<std::string>();
      } else {
        return fail("invalid type for `email`, expected a string");
      }
      return {};
    case Rule::tolerant_text:
      user.name = value.is_string() ? value.get<std::string>() : std::string();
      return {};
    case Rule::optional_text: {
      auto* slot = optional_text_slot(user, index);
      if (value.is_string()) {
        *slot = value.get<std::string>();
      } else {
        slot->reset();
      }
      return {};
    }
    case Rule::optional_bool:
      if (value.is_boolean()) {
        user.email_verified = value.get<bool>();
      } else {
        user.email_verified.reset();
      }
      return {};
    case Rule::text_map:
      user.profile_field_sources.clear();
      if (!value.is_object()) return {};
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) {
          user.profile_field_sources.clear();
          return {};
        }
        user.profile_field_sources[it.key()] = it.value().get<std::string>();
      }
      return {};
  }
  return {};
}

std::optional<std::size_t> field_of(std::string_view key) {
  for (std::size_t i = 0; i < kUserFields.size(); ++i) {
    if (key == kUserFields[i].key || (!kUserFields[i].alternative.empty() && key == kUserFields[i].alternative)) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<User> read_user_json(const Json& value) {
  User user;
  std::array<bool, kUserFields.size()> seen{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto index = field_of(it.key());
      if (!index) continue;
      if (seen[*index]) return fail("duplicate field `" + std::string(kUserFields[*index].key) + "`");
      seen[*index] = true;
      TAVRIN_RETURN_IF_ERROR(read_field(user, *index, it.value()));
    }
  } else if (value.is_array()) {
    if (value.size() > kUserFields.size()) return fail("invalid length, expected struct User");
    for (std::size_t i = 0; i < value.size(); ++i) {
      seen[i] = true;
      TAVRIN_RETURN_IF_ERROR(read_field(user, i, value[i]));
    }
  } else {
    return fail("invalid type, expected struct User");
  }
  if (!seen[0]) return fail("missing field `id`");
  return user;
}

bool user_repeat_allowed(const RepeatedKey& repeat, std::span<const std::string> user_at) {
  if (repeat.object.size() < user_at.size() || !std::equal(user_at.begin(), user_at.end(), repeat.object.begin())) {
    return false;
  }
  return repeat.object.size() > user_at.size() || !field_of(repeat.key);
}

void write_user_json(const User& user, Json& out) {
  out = Json::object();
  out["id"] = user.id;
  out["email"] = user.email;
  if (user.provider) out["provider"] = *user.provider;
  out["name"] = user.name;
  if (user.picture) out["picture"] = *user.picture;
  if (user.first_name) out["first_name"] = *user.first_name;
  if (user.last_name) out["last_name"] = *user.last_name;
  if (user.workspace_domain) out["workspace_domain"] = *user.workspace_domain;
  if (user.locale) out["locale"] = *user.locale;
  if (user.email_verified) out["email_verified"] = *user.email_verified;
  if (user.email_verified_checked_at) out["email_verified_checked_at"] = *user.email_verified_checked_at;
  if (user.profile_source) out["profile_source"] = *user.profile_source;
  if (user.profile_updated_at) out["profile_updated_at"] = *user.profile_updated_at;
  if (user.profile_last_synced_at) out["profile_last_synced_at"] = *user.profile_last_synced_at;
  if (!user.profile_field_sources.empty()) {
    Json sources = Json::object();
    for (const auto& [key, text] : user.profile_field_sources) sources[key] = text;  // std::map: byte order
    out["profile_field_sources"] = std::move(sources);
  }
}

}  // namespace tavrin::auth::personal
