#include "platform/account_context.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/known_folders.hpp"

namespace tavrin::platform {
namespace {

struct SignedOut {};
struct ContextError {
  std::string text;
};
using AccountContext = std::variant<std::string, SignedOut, ContextError>;

// Set once, read from any thread afterwards.
std::mutex g_context_mutex;
std::optional<AccountContext> g_context;

std::atomic<bool> g_helper_process{false};

Status set_once(AccountContext value) {
  std::lock_guard lock(g_context_mutex);
  if (g_context) return fail("Account was already initialized");
  g_context = std::move(value);
  return {};
}

}  // namespace

bool is_valid_user_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

Status set_account_context(std::string account_id) { return set_once(std::move(account_id)); }
Status set_account_context_signed_out() { return set_once(SignedOut{}); }
Status set_account_context_error(std::string error_text) { return set_once(ContextError{std::move(error_text)}); }

Result<std::string> current_account_id() {
  std::lock_guard lock(g_context_mutex);
  if (!g_context) return fail("Account has not been initialized");
  if (auto* id = std::get_if<std::string>(&*g_context)) return *id;
  if (auto* error = std::get_if<ContextError>(&*g_context)) return fail(error->text);
  return std::unexpected(Error("Sign in before accessing personal data", std::string(kNoAccountCode)));
}

Status mark_helper_process() {
  if (g_helper_process.exchange(true)) return fail("Helper already initialized");
  return {};
}

bool is_helper_process() noexcept { return g_helper_process.load(); }

Result<std::filesystem::path> profile_dir_for_user(std::string_view account_id) {
  if (!is_valid_user_id(account_id)) return fail("The account service returned an invalid user ID");
  auto root = app_data_root();
  if (!root) return fail("Could not locate account storage");
  return *root / "profiles" / std::string(account_id);
}

Result<std::filesystem::path> current_profile_dir() {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, current_account_id());
  return profile_dir_for_user(account);
}

}  // namespace tavrin::platform
