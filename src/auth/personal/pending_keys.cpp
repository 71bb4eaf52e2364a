#include "auth/personal/pending_keys.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/secret_wipe.hpp"
#include "database/app/personal_enrollment.hpp"
#include "database/storage/sealed_file.hpp"

namespace tavrin::auth::personal {

Result<std::filesystem::path> pending_keys_path() { return database::app::pending_keys_path(); }

Status track_pending_key(std::string_view key_identifier, const std::optional<std::string>& account) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path folder, pending_keys_path());
  auto uuid = database::app::canonical_uuid(key_identifier);
  if (!uuid) return fail("Invalid signing key reference");
  std::optional<std::string> account_uuid;
  if (account) {
    account_uuid = database::app::canonical_uuid(*account);
    if (!account_uuid) return fail("Cannot track enrollment key");
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["created_at"] = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
  entry["account"] = account_uuid ? nlohmann::ordered_json(*account_uuid) : nlohmann::ordered_json(nullptr);
  std::string text = entry.dump();
  Status written = database::storage::write_sealed_file(folder / *uuid, byte_view(text));
  wipe_string(text);
  return written;
}

}  // namespace tavrin::auth::personal
