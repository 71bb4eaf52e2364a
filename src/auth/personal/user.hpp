// The signed-in personal account as the maker cloud reports it (the `user` of the stored credential
// and of the sign-in answer). Reading is tolerant field by field: a profile attribute of an
// unexpected type is dropped, only `id` and `email` are strict.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin {
struct RepeatedKey;
}

namespace tavrin::auth::personal {

struct User {
  std::string id;
  std::string email;
  std::optional<std::string> provider;
  std::string name;
  std::optional<std::string> picture;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> workspace_domain;
  std::optional<std::string> locale;
  std::optional<bool> email_verified;
  std::optional<std::string> email_verified_checked_at;
  std::optional<std::string> profile_source;
  std::optional<std::string> profile_updated_at;
  std::optional<std::string> profile_last_synced_at;
  std::map<std::string, std::string> profile_field_sources;

  friend bool operator==(const User&, const User&) = default;
};

// An object ("ID", "Email" and "Provider" accepted for their fields) or the array of the fields in
// declaration order.
[[nodiscard]] Result<User> read_user_json(const nlohmann::ordered_json& value);
// Whether a key that a document gives again, read with its repeats noted, may repeat because it lies in
// the user record found at `user_at` (the way to it from the outermost value): any key inside a field's
// value (the last of `profile_field_sources` wins) or a key of no field. A field's own key given again is
// a duplicate field, and a repeat outside the record is not the record's to allow.
bool user_repeat_allowed(const RepeatedKey& repeat, std::span<const std::string> user_at);
// The compact object, canonical keys, optional fields only when present.
void write_user_json(const User& user, nlohmann::ordered_json& out);

}  // namespace tavrin::auth::personal
