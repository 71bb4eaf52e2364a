#include "auth/personal_credential.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/app/personal_enrollment.hpp"
#include "database/storage/sealed_file.hpp"

namespace tavrin::auth {
namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return fail("unreadable personal credential");
  return value->get<std::string>();
}

Result<DeviceKey> read_key(const Json& key) {
  if (!key.is_object()) return fail("unreadable personal credential");
  const Json* material = member(key, "material");
  if (material == nullptr || !material->is_object() || material->size() != 1) {
    return fail("unreadable personal credential");
  }
  DeviceKey out;
  const auto only = material->begin();
  const std::string& variant = only.key();
  const Json& text = only.value();
  if (variant == "Software") {
    out.kind = DeviceKey::Kind::Software;
  } else if (variant == "Enclave") {
    out.kind = DeviceKey::Kind::Enclave;
  } else if (variant == "Platform") {
    out.kind = DeviceKey::Kind::Platform;
  } else {
    return fail("unreadable personal credential");
  }
  TAVRIN_ASSIGN_OR_RETURN(out.material, text_of(&text));
  TAVRIN_ASSIGN_OR_RETURN(out.public_xy, text_of(member(key, "public_xy")));
  return out;
}

}  // namespace

Result<PersonalCredential> parse_stored_credential(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  // The parser's message may quote the record; the caller only needs to know it did not read.
  if (!parsed || !parsed->is_object()) return fail("unreadable personal credential");
  const Json& doc = *parsed;
  PersonalCredential out;
  const Json* user = member(doc, "user");
  if (user == nullptr || !user->is_object()) return fail("unreadable personal credential");
  TAVRIN_ASSIGN_OR_RETURN(out.account_id, text_of(member(*user, "id")));
  const Json* verified_at = member(doc, "verified_at");
  if (verified_at == nullptr || !verified_at->is_number_unsigned()) return fail("unreadable personal credential");
  if (const Json* cloud = member(doc, "cloud"); cloud != nullptr && !cloud->is_null()) {
    if (!cloud->is_object()) return fail("unreadable personal credential");
    const Json* key = member(*cloud, "key");
    if (key == nullptr) return fail("unreadable personal credential");
    TAVRIN_ASSIGN_OR_RETURN(DeviceKey device_key, read_key(*key));
    out.device_key = std::move(device_key);
    if (const Json* session = member(*cloud, "session_id")) {
      TAVRIN_ASSIGN_OR_RETURN(std::string id, text_of(session));
      out.session_id = std::move(id);
    }
    if (const Json* handle = member(*cloud, "revocation_handle")) {
      TAVRIN_ASSIGN_OR_RETURN(std::string h, text_of(handle));
      out.revocation_handle = std::move(h);
    }
  }
  out.json = doc.dump();
  return out;
}

Result<std::string> serialize_personal_credential(const PersonalCredential& credential) {
  auto parsed = parse_ordered_json_strict(credential.json);
  if (!parsed || !parsed->is_object()) return fail("Cannot save cloud session");
  return parsed->dump();
}

Status track_pending_key(std::string_view key_identifier, const std::optional<std::string>& account) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path folder, database::app::pending_keys_path());
  auto uuid = database::app::canonical_uuid(key_identifier);
  if (!uuid) return fail("Invalid signing key reference");
  Json entry = Json::object();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  entry["created_at"] = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
  std::optional<std::string> account_uuid;
  if (account) {
    account_uuid = database::app::canonical_uuid(*account);
    if (!account_uuid) return fail("Cannot track enrollment key");
  }
  entry["account"] = account_uuid ? Json(*account_uuid) : Json(nullptr);
  const std::string text = entry.dump();
  return database::storage::write_sealed_file(folder / *uuid, byte_view(text));
}

void retire_device_key(const PersonalCredential&) {}

}  // namespace tavrin::auth
