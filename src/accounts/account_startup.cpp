#include "accounts/account_startup.hpp"

#include <nlohmann/json.hpp>

#include "accounts/account_context.hpp"
#include "core/files.hpp"

namespace tavrin::accounts {
namespace {

constexpr std::string_view kInvalidUserId = "The account service returned an invalid user ID";

Result<std::optional<std::string>> settle_account() {
  TAVRIN_ASSIGN_OR_RETURN(auto path, current_user_path());
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return fail(ec.message());
  if (!exists) TAVRIN_RETURN_IF_ERROR(write_current_user(std::nullopt));
  TAVRIN_ASSIGN_OR_RETURN(auto user, read_current_user());
  if (!user) return user;
  TAVRIN_ASSIGN_OR_RETURN(bool pending, has_pending_personal_clear(*user));
  if (pending) {
    TAVRIN_RETURN_IF_ERROR(write_current_user(std::nullopt));
    return std::optional<std::string>();
  }
  TAVRIN_ASSIGN_OR_RETURN(auto profile, profile_dir_for_user(*user));
  if (!ensure_private_dir(profile)) return fail("Could not create account directory");
  return user;
}

}  // namespace

Result<std::filesystem::path> current_user_path() {
  auto root = app_data_root();
  if (!root) return fail("Could not locate account configuration");
  return *root / "current-user.json";
}

Result<std::optional<std::string>> read_current_user() {
  TAVRIN_ASSIGN_OR_RETURN(auto path, current_user_path());
  auto text = read_file(path, 1 << 20);
  if (!text) {
    if (is_not_found(text.error())) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("invalid type: expected struct CurrentUser");
  auto it = doc.find("user_id");
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("invalid type for user_id: expected a string");
  std::string id = it->get<std::string>();
  if (!is_valid_user_id(id)) return fail(std::string(kInvalidUserId));
  return std::optional<std::string>(std::move(id));
}

Status write_current_user(const std::optional<std::string>& user_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto path, current_user_path());
  if (user_id && !is_valid_user_id(*user_id)) return fail(std::string(kInvalidUserId));
  nlohmann::json doc = nlohmann::json::object();
  doc["user_id"] = user_id ? nlohmann::json(*user_id) : nlohmann::json(nullptr);
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(path.parent_path()));
  return atomic_write_file(path, doc.dump());
}

Result<std::filesystem::path> pending_clear_marker_path(std::string_view user_id) {
  if (!is_valid_user_id(user_id)) return fail(std::string(kInvalidUserId));
  auto root = app_data_root();
  if (!root) return fail("Account storage unavailable");
  return *root / "pending-personal-clear" / std::string(user_id);
}

Result<bool> has_pending_personal_clear(std::string_view user_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto marker, pending_clear_marker_path(user_id));
  std::error_code ec;
  const bool exists = std::filesystem::exists(marker, ec);
  if (ec) return fail("Cannot inspect pending local sign-out");
  return exists;
}

Task<Status> load_account_profile() {
  auto settled = settle_account();
  Status set = !settled               ? set_account_context_error(settled.error().what())
               : settled->has_value() ? set_account_context(**settled)
                                      : set_account_context_signed_out();
  if (!set) co_return set;
  if (!settled) co_return std::unexpected(settled.error());
  co_return Status{};
}

}  // namespace tavrin::accounts
