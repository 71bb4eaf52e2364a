// The WhatsApp session store: the client's credentials and signal keys, kept in the profile's
// encrypted `data/whatsapp.sqlite` (key file, marker and keyed connections of the storage layer) and
// served to the sidecar's auth-state reads and writes. Opened once per session run; discarded after a
// logout or an unlink.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto store, co_await open_whatsapp_session_store());
//   auto values = co_await store->get("creds", {"creds"});
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"

namespace tavrin::channels::inbound {

class WhatsAppSessionStore {
 public:
  explicit WhatsAppSessionStore(database::DatabaseHandle db) : db_(std::move(db)) {}

  // The stored values of `ids` under `type` (absent ids left out).
  [[nodiscard]] Task<Result<std::map<std::string, std::string>>> get(std::string type, std::vector<std::string> ids);
  // {type: {id: value text or null}}; null removes. One transaction.
  [[nodiscard]] Task<Status> set(nlohmann::json changes);
  // The own phone-number and linked-identity addresses of the stored credentials.
  struct Identity {
    std::optional<std::string> phone;
    std::optional<std::string> lid;
  };
  [[nodiscard]] Task<Result<Identity>> identity();

 private:
  database::DatabaseHandle db_;
};

// Opens the store: path, key, keyed connection, tables. Errors read "could not open the WhatsApp
// session store: " and the cause, but for a path that cannot be had (below); nothing is deleted on failure.
//
// The code of an open that failed before any store file was looked at: the profile's data folder could
// not be had. Its text is that failure's own, and the device store is known to hold no account.
inline constexpr std::string_view kWhatsAppStorePathUnavailable = "whatsapp_store_path_unavailable";
[[nodiscard]] Task<Result<std::shared_ptr<WhatsAppSessionStore>>> open_whatsapp_session_store();

// One removal pass over the store's files (the key-preparation lock file stays).
[[nodiscard]] Status remove_whatsapp_session_files(const std::filesystem::path& store);

// Up to five passes 200 ms apart; `pause` waits between them (a real wait when empty).
struct DiscardOptions {
  std::function<void(std::string_view line)> diagnostics;
  std::function<Task<void>(std::chrono::milliseconds)> pause;
  std::optional<std::filesystem::path> store;  // the profile's store when absent
};
[[nodiscard]] Task<Status> discard_whatsapp_session(DiscardOptions options = {});

}  // namespace tavrin::channels::inbound
