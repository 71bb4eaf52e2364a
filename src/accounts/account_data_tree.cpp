#include "accounts/account_data_tree.hpp"

#include "core/files.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::accounts {

Status prepare_account_data_tree(std::string_view account_id) {
  if (!platform::is_valid_user_id(account_id)) return fail("The account service returned an invalid user ID");
  if (!platform::app_data_root()) return fail("Could not locate account storage");
  TAVRIN_ASSIGN_OR_RETURN(auto profile, platform::profile_dir_for_user(account_id));
  if (!ensure_private_dir(profile / "data")) return fail("Could not create account directory");
  return {};
}

}  // namespace tavrin::accounts
