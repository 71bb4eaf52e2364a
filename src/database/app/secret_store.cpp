#include "database/app/secret_store.hpp"

#include <memory>
#include <utility>

#include "core/secret_wipe.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/app/secrets.hpp"
#include "database/connection.hpp"

namespace tavrin::database::app {

namespace secret_store_detail {

// The closures may be copied on their way to the connection thread; sharing one buffer means the
// only copy of the value is wiped when the last closure goes.
using SharedSecret = std::shared_ptr<const SecretBytes>;

SharedSecret take_secret(std::string& text) {
  auto secret = std::make_shared<const SecretBytes>(SecretBytes::from_string(text));
  wipe_string(text);
  return secret;
}

// The cause (a database error, a refused key, a value that does not open) stays here: callers get
// only the operation's fixed text.
template <class T>
Result<T> or_fixed(Result<T> result, std::string_view text) {
  if (!result) return fail(std::string(text));
  return result;
}

}  // namespace secret_store_detail

using namespace secret_store_detail;

Task<Result<bool>> SecretStore::has_secret(std::string key) const {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> value, co_await read_secret(std::move(key)));
  if (!value) co_return false;
  wipe_string(*value);
  co_return true;
}

Task<Result<std::optional<std::string>>> AppSecretStore::read_secret(std::string key) const {
  auto read = [credential = credential_key(), name = std::move(key)](Connection& c) {
    return get_secret(c, *credential, name);
  };
  auto result = co_await database_.call(std::move(read));
  co_return or_fixed(std::move(result), kReadSecretFailed);
}

Task<Status> AppSecretStore::set_secret(std::string key, std::string value) const {
  auto write = [credential = credential_key(), name = std::move(key), secret = take_secret(value)](Connection& c) {
    return put_secret(c, *credential, name, secret->as_string_view());
  };
  auto result = co_await database_.call(std::move(write));
  co_return or_fixed(std::move(result), kSetSecretFailed);
}

Task<Status> AppSecretStore::remove_secret(std::string key) const {
  auto remove = [credential = credential_key(), name = std::move(key)](Connection& c) {
    return delete_secret(c, *credential, name);
  };
  auto result = co_await database_.call(std::move(remove));
  co_return or_fixed(std::move(result), kRemoveSecretFailed);
}

Task<Result<bool>> AppSecretStore::replace_secret_if_equal(std::string key, std::string expected,
                                                           std::optional<std::string> replacement) const {
  SharedSecret replacement_secret = replacement ? take_secret(*replacement) : nullptr;
  auto replace = [credential = credential_key(), name = std::move(key), expected_secret = take_secret(expected),
                  replacement_secret](Connection& c) -> Result<bool> {
    std::optional<std::string> with;
    if (replacement_secret) with.emplace(replacement_secret->as_string_view());
    auto replaced = app::replace_secret_if_equal(c, *credential, name, expected_secret->as_string_view(), with);
    if (with) wipe_string(*with);
    return replaced;
  };
  auto result = co_await database_.call(std::move(replace));
  co_return or_fixed(std::move(result), kReplaceSecretFailed);
}

Task<Result<bool>> AppSecretStore::archive_legacy_value(std::string key, std::string value) const {
  auto archive = [credential = credential_key(), name = std::move(key), secret = take_secret(value)](Connection& c) {
    return app::archive_legacy_value(c, *credential, name, secret->as_string_view());
  };
  auto result = co_await database_.call(std::move(archive));
  co_return or_fixed(std::move(result), kArchiveSecretFailed);
}

Result<AppSecretStore> secret_store_on(const Result<AppDatabase>& database) {
  if (!database) {
    return std::unexpected(
        Error("could not open the app database: " + database.error().what(), database.error().code()));
  }
  return AppSecretStore(*database);
}

}  // namespace tavrin::database::app
