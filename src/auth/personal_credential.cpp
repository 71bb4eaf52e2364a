#include "auth/personal_credential.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/secret_wipe.hpp"
#include "database/app/personal_enrollment.hpp"

namespace tavrin::auth::personal {

std::optional<Uuid> Uuid::parse(std::string_view text) {
  auto canonical = database::app::canonical_uuid(text);
  if (!canonical) return std::nullopt;
  std::string digits;
  for (char c : *canonical) {
    if (c != '-') digits.push_back(c);
  }
  auto bytes = hex_decode(digits);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Uuid out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return out;
}

std::string Uuid::to_string() const {
  const std::string hex = hex_encode(ByteView(bytes.data(), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool Uuid::is_nil() const noexcept {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Credentials::~Credentials() {
  wipe_string(refresh_token);
  wipe_string(revocation_handle);
}

Tokens::~Tokens() {
  wipe_string(access_token);
  wipe_string(refresh_token);
  if (revocation_handle) wipe_string(*revocation_handle);
}

namespace {

using Json = nlohmann::ordered_json;

Error unreadable(std::string_view why) { return Error("invalid personal credential: " + std::string(why)); }

// The members of a record by declared position, from the object form (any order, unknown members
// skipped) or the array form (declared order; `min_values` leading members required).
template <std::size_t N>
Result<std::array<const Json*, N>> record_members(const Json& value, const std::array<std::string_view, N>& names,
                                                  std::size_t min_values, bool array_form) {
  std::array<const Json*, N> out{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() == names[i]) out[i] = &it.value();
      }
    }
  } else if (array_form && value.is_array()) {
    if (value.size() < min_values || value.size() > N) return std::unexpected(unreadable("invalid length"));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    return std::unexpected(unreadable("not a record"));
  }
  return out;
}

Result<std::string> text_member(const Json* value, std::string_view name) {
  if (value == nullptr) return std::unexpected(unreadable("missing field `" + std::string(name) + "`"));
  if (!value->is_string()) return std::unexpected(unreadable("invalid type for `" + std::string(name) + "`"));
  return value->get<std::string>();
}

Result<std::uint64_t> u64_member(const Json* value, std::string_view name) {
  if (value == nullptr) return std::unexpected(unreadable("missing field `" + std::string(name) + "`"));
  // The parser keeps non-negative integers unsigned; negatives, fractions and exponents are refused.
  if (!value->is_number_unsigned()) return std::unexpected(unreadable("invalid type for `" + std::string(name) + "`"));
  return value->get<std::uint64_t>();
}

Result<bool> bool_member(const Json* value, std::string_view name) {
  if (value == nullptr) return std::unexpected(unreadable("missing field `" + std::string(name) + "`"));
  if (!value->is_boolean()) return std::unexpected(unreadable("invalid type for `" + std::string(name) + "`"));
  return value->get<bool>();
}

Result<Uuid> uuid_member(const Json* value, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, text_member(value, name));
  auto uuid = Uuid::parse(text);
  if (!uuid) return std::unexpected(unreadable("invalid UUID in `" + std::string(name) + "`"));
  return *uuid;
}

constexpr std::array<std::string_view, 3> kProfileMembers = {"user", "verified_at", "cloud"};
constexpr std::array<std::string_view, 6> kCredentialMembers = {"key",          "session_id",       "refresh_token",
                                                                "revocation_handle", "rotation_pending", "key_lost"};
constexpr std::array<std::string_view, 8> kTokenMembers = {"access_token", "refresh_token", "token_type",
                                                           "expires_in",   "expires_at",    "session_id",
                                                           "user_id",      "revocation_handle"};

Result<Credentials> read_credentials(const Json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto m, record_members(value, kCredentialMembers, 5, true));
  Credentials out;
  if (m[0] == nullptr) return std::unexpected(unreadable("missing field `key`"));
  TAVRIN_ASSIGN_OR_RETURN(out.key, read_key_json(*m[0]));
  TAVRIN_ASSIGN_OR_RETURN(out.session_id, uuid_member(m[1], "session_id"));
  TAVRIN_ASSIGN_OR_RETURN(out.refresh_token, text_member(m[2], "refresh_token"));
  TAVRIN_ASSIGN_OR_RETURN(out.revocation_handle, text_member(m[3], "revocation_handle"));
  TAVRIN_ASSIGN_OR_RETURN(out.rotation_pending, bool_member(m[4], "rotation_pending"));
  if (m[5] != nullptr) {
    TAVRIN_ASSIGN_OR_RETURN(out.key_lost, bool_member(m[5], "key_lost"));
  }
  return out;
}

Result<Tokens> read_tokens(const Json& value);

Result<Profile> read_profile(const Json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto m, record_members(value, kProfileMembers, 2, true));
  Profile out;
  if (m[0] == nullptr) return std::unexpected(unreadable("missing field `user`"));
  TAVRIN_ASSIGN_OR_RETURN(out.user, read_user_json(*m[0]));
  TAVRIN_ASSIGN_OR_RETURN(out.verified_at, u64_member(m[1], "verified_at"));
  if (m[2] != nullptr && !m[2]->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(Credentials cloud, read_credentials(*m[2]));
    out.cloud = std::move(cloud);
  }
  return out;
}

// Reads a stored record and wipes the texts of its parsed tree, which held the secrets too.
template <class Record>
Result<Record> read_wiped(std::string_view text, Result<Record> (*read)(const Json&)) {
  auto parsed = parse_ordered_json_strict(text);
  // The parser's message may quote the record; the caller only needs to know it did not read.
  if (!parsed) return std::unexpected(unreadable("not JSON"));
  auto record = read(*parsed);
  wipe_json_texts(*parsed);
  return record;
}

// A member given twice refuses the profile, except where its user record lets a key repeat.
Result<Profile> read_profile_text(std::string_view text) {
  std::vector<RepeatedKey> repeated;
  auto parsed = parse_ordered_json_noting_repeats(text, repeated);
  if (!parsed) return std::unexpected(unreadable("not JSON"));
  const std::array<std::string, 1> user_at = {parsed->is_array() ? "0" : "user"};
  const bool allowed = std::all_of(repeated.begin(), repeated.end(),
                                   [&](const RepeatedKey& repeat) { return user_repeat_allowed(repeat, user_at); });
  auto record = allowed ? read_profile(*parsed) : std::unexpected(unreadable("duplicate member"));
  wipe_json_texts(*parsed);
  return record;
}

}  // namespace

Result<std::string> serialize_personal_credential(const Profile& profile) {
  Json out = Json::object();  // holds the secrets too: wiped on success and on failure
  try {
    Json user;
    write_user_json(profile.user, user);
    out["user"] = std::move(user);
    out["verified_at"] = profile.verified_at;
    if (profile.cloud) {
      const Credentials& c = *profile.cloud;
      Json cloud = Json::object();
      Json key;
      write_key_json(c.key, key);
      cloud["key"] = std::move(key);
      cloud["session_id"] = c.session_id.to_string();
      cloud["refresh_token"] = c.refresh_token;
      cloud["revocation_handle"] = c.revocation_handle;
      cloud["rotation_pending"] = c.rotation_pending;
      cloud["key_lost"] = c.key_lost;
      out["cloud"] = std::move(cloud);
    }
    std::string text = out.dump(-1, ' ', false, Json::error_handler_t::strict);
    wipe_json_texts(out);
    return text;
  } catch (const std::exception&) {
    wipe_json_texts(out);
    return fail(std::string(kCannotSaveCloudSession));
  }
}

Result<Profile> parse_stored_credential(std::string_view text) { return read_profile_text(text); }

Result<Tokens> parse_session_tokens(std::string_view text) { return read_wiped(text, read_tokens); }

Result<Tokens> read_session_tokens(const nlohmann::ordered_json& value) { return read_tokens(value); }

namespace {

Result<Tokens> read_tokens(const Json& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto m, record_members(value, kTokenMembers, 0, false));
  Tokens out;
  TAVRIN_ASSIGN_OR_RETURN(out.access_token, text_member(m[0], "access_token"));
  TAVRIN_ASSIGN_OR_RETURN(out.refresh_token, text_member(m[1], "refresh_token"));
  TAVRIN_ASSIGN_OR_RETURN(out.token_type, text_member(m[2], "token_type"));
  TAVRIN_ASSIGN_OR_RETURN(out.expires_in, u64_member(m[3], "expires_in"));
  TAVRIN_ASSIGN_OR_RETURN(out.expires_at, u64_member(m[4], "expires_at"));
  TAVRIN_ASSIGN_OR_RETURN(out.session_id, uuid_member(m[5], "session_id"));
  TAVRIN_ASSIGN_OR_RETURN(out.user_id, uuid_member(m[6], "user_id"));
  if (m[7] != nullptr && !m[7]->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(std::string handle, text_member(m[7], "revocation_handle"));
    out.revocation_handle = std::move(handle);
  }
  return out;
}

}  // namespace

}  // namespace tavrin::auth::personal
