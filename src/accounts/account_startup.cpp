#include "accounts/account_startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::accounts {

using platform::app_data_root;
using platform::is_valid_user_id;
using platform::profile_dir_for_user;
using platform::set_account_context;
using platform::set_account_context_error;
using platform::set_account_context_signed_out;

namespace {

constexpr std::string_view kInvalidUserId = "The account service returned an invalid user ID";
constexpr std::size_t kCurrentUserLimit = 1 << 20;

// Counts the top-level members named "user_id" of a document already known to be valid JSON: the value
// parser keeps only the last of equal keys, and a record that names its user twice is refused.
class TopLevelUserIds : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::size_t count = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool key(string_t& name) override {
    if (depth_ == 1 && name == "user_id") ++count;
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

// The file as text, none when it does not exist. A link in its place is refused, not followed: whatever it
// pointed at would otherwise decide which account's data opens.
Result<std::optional<std::string>> read_current_user_text(const std::filesystem::path& path) {
  const std::string name = path.string();
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(name + " is a symbolic link; it is not followed", "refused_path_type");
    return fail(errno_error(name, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error(name, errno));
  if (!S_ISREG(st.st_mode)) return fail(name + " is not a regular file", "invalid_input");
  if (static_cast<std::size_t>(st.st_size) > kCurrentUserLimit) return fail(name + " is too large", "file_too_large");
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(name, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kCurrentUserLimit) return fail(name + " is too large", "file_too_large");
  }
  return std::optional<std::string>(std::move(text));
}

// The record {"user_id": <text or null>} (other members skipped), or the same value as an array of one element.
// The errors say what is wrong, never what the file holds, and how to get past it: every command and the
// sign-in itself read the file first, and without it no account is current, so a fresh sign-in rewrites it
// and finds the account's profile as it was.
Result<std::optional<std::string>> parse_current_user(std::string_view text, const std::string& name) {
  const auto damaged = [&](std::string what) {
    return fail(what + "; remove the file and sign in again", "invalid_input");
  };
  auto doc = parse_json(text);
  if (!doc) return damaged(fmt::format("{} is not valid JSON", name));
  const nlohmann::json* value = nullptr;
  if (doc->is_object()) {
    TopLevelUserIds ids;
    nlohmann::json::sax_parse(text, &ids);
    if (ids.count > 1) return damaged(fmt::format("{}: duplicate field `user_id`", name));
    if (auto it = doc->find("user_id"); it != doc->end()) value = &*it;
  } else if (doc->is_array()) {
    if (doc->size() != 1) {
      return damaged(fmt::format("{}: an array must hold exactly one element, the user id", name));
    }
    value = &(*doc)[0];
  } else {
    return damaged(fmt::format("{}: expected an object with `user_id`", name));
  }
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return damaged(fmt::format("{}: `user_id` must be a text or null", name));
  const std::string& id = value->get_ref<const std::string&>();
  if (!is_valid_user_id(id)) return fail(std::string(kInvalidUserId));
  return std::optional<std::string>(id);
}

// The first start with per-user profiles takes over the user whose session the single-user layout saved.
Task<Status> settle_first_start(const SessionLoader& load_session) {
  auto root = app_data_root();
  if (!root) co_return fail("Could not locate account storage");
  std::error_code ec;
  const bool single_user = std::filesystem::exists(*root / "data" / "app.sqlite", ec);
  if (ec) co_return fail(ec.message());
  std::optional<std::string> adopted;
  if (single_user) {
    Task<Result<std::optional<std::string>>> loading = load_session(std::nullopt, *root);
    TAVRIN_CO_ASSIGN_OR_RETURN(adopted, co_await std::move(loading));
  }
  co_return write_current_user(adopted);
}

}  // namespace

Task<Result<SettledAccount>> settle_account_profile(AccountStartupServices services) {
  const SessionLoader& load_session = services.load_session;
  TAVRIN_CO_ASSIGN_OR_RETURN(auto path, current_user_path());
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) co_return fail(ec.message());
  if (!exists) {
    Task<Status> first_start = settle_first_start(load_session);
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(first_start));
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(auto user, read_current_user());
  if (!user) co_return SettledAccount{};
  TAVRIN_CO_ASSIGN_OR_RETURN(bool pending, has_pending_personal_clear(*user));
  if (pending) {
    TAVRIN_CO_RETURN_IF_ERROR(write_current_user(std::nullopt));
    co_return SettledAccount{};
  }
  TAVRIN_CO_RETURN_IF_ERROR(migrate_legacy_data(*user, services.legacy_data));
  TAVRIN_CO_ASSIGN_OR_RETURN(auto profile, profile_dir_for_user(*user));
  // A profile folder kept elsewhere through a link of its own is used where the link leads.
  if (!ensure_private_dir_through_link(profile)) co_return fail("Could not create account directory");
  Task<Result<std::optional<std::string>>> loading = load_session(*user, profile);
  TAVRIN_CO_ASSIGN_OR_RETURN(auto saved, co_await std::move(loading));
  if (!saved) {
    // Nothing usable is saved for the account: it is signed out, and its profile folder stays.
    TAVRIN_CO_RETURN_IF_ERROR(write_current_user(std::nullopt));
    co_return SettledAccount{.user = std::nullopt, .signed_out = std::move(user)};
  }
  if (*saved != *user) co_return fail("The saved session belongs to a different user directory");
  co_return SettledAccount{.user = std::move(user), .signed_out = std::nullopt};
}

Result<std::filesystem::path> current_user_path() {
  auto root = app_data_root();
  if (!root) return fail("Could not locate account configuration");
  return *root / "current-user.json";
}

Result<std::optional<std::string>> read_current_user() {
  TAVRIN_ASSIGN_OR_RETURN(auto path, current_user_path());
  TAVRIN_ASSIGN_OR_RETURN(auto text, read_current_user_text(path));
  if (!text) return std::optional<std::string>();
  return parse_current_user(*text, path.string());
}

Status write_current_user(const std::optional<std::string>& user_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto path, current_user_path());
  if (user_id && !is_valid_user_id(*user_id)) return fail(std::string(kInvalidUserId));
  nlohmann::json doc = nlohmann::json::object();
  doc["user_id"] = user_id ? nlohmann::json(*user_id) : nlohmann::json(nullptr);
  TAVRIN_ASSIGN_OR_RETURN(auto folder, ensure_private_dir_through_link(path.parent_path()));
  return atomic_write_file(folder / path.filename(), doc.dump());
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

Task<Result<AccountStartup>> load_account_profile(AccountStartupServices services) {
  Task<Result<SettledAccount>> settling = settle_account_profile(std::move(services));
  auto settled = co_await std::move(settling);
  Status set = !settled        ? set_account_context_error(settled.error().what())
               : settled->user ? set_account_context(*settled->user)
                               : set_account_context_signed_out();
  if (!set) co_return std::unexpected(set.error());
  if (!settled) co_return std::unexpected(settled.error());
  co_return AccountStartup{.signed_out_account = std::move(settled->signed_out)};
}

}  // namespace tavrin::accounts
