// The account's own data tree, prepared before anything of the account is stored: its profile folder
// and the data folder below it, owner-only.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tavrin::accounts {

// "The account service returned an invalid user ID", "Could not locate account storage" or
// "Could not create account directory".
[[nodiscard]] Status prepare_account_data_tree(std::string_view account_id);

}  // namespace tavrin::accounts
