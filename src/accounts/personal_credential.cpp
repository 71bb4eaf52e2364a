#include "accounts/personal_credential.hpp"

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "platform/account_context.hpp"

namespace tavrin::accounts {

namespace {
constexpr std::string_view kSignInRequired = "personal_sign_in_required: Sign in to resume automations and cloud access.";
}  // namespace

Result<std::string> personal_cloud_account(const std::shared_ptr<const CredentialOwner>& owner) {
  if (!is_credential_owner(owner)) return fail("The main Tavrin app must be running for managed cloud access");
  auto id = platform::current_account_id();
  // Nobody signed in (or no usable account at all): the cloud's callers must see the sign-in text.
  if (!id) return fail(std::string(kSignInRequired));
  TAVRIN_ASSIGN_OR_RETURN(auto stored, read_current_user());
  if (!stored || *stored != *id) return fail(std::string(kSignInRequired));
  TAVRIN_ASSIGN_OR_RETURN(bool clearing, has_pending_personal_clear(*id));
  if (clearing) return fail(std::string(kSignInRequired));
  return *id;
}

}  // namespace tavrin::accounts
