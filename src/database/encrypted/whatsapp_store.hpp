// The WhatsApp session store: the WhatsApp client's own SQLite store, which opens a pool of
// connections itself, protected like every other database (key file, one-time migration, outcome
// event). The key reaches the store's connections through a keying hook installed in the store's
// configuration; the hook keys each new connection the pool opens.
//
//   auto open = [&](const WhatsAppStoreConfig& config) { return pool.open(config); };
//   TAVRIN_CO_RETURN_IF_ERROR(co_await open_whatsapp_session_store(config, std::move(open)));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/connection.hpp"

namespace tavrin::database::encrypted {

inline constexpr std::string_view kWhatsAppSessionUnavailable =
    "Could not open the WhatsApp session; existing data preserved";

// Keys one new connection of the store with `key_text` (64 hex digits, the raw key) and proves the key
// opens the file.
[[nodiscard]] Status key_whatsapp_connection(Connection& conn, std::string_view key_text);

// Owns the key text and keys each new connection of the store with it. Shared by every holder of the
// store's configuration; the key text is wiped when the last holder lets go. Called from whichever
// thread the store's pool opens a connection on: it only reads the key text.
class WhatsAppConnectionHook {
 public:
  explicit WhatsAppConnectionHook(SecretBytes key_text) : key_text_(std::move(key_text)) {}

  [[nodiscard]] Status operator()(Connection& conn) const {
    return key_whatsapp_connection(conn, key_text_.as_string_view());
  }
  // A single use: the key text is wiped after the call.
  [[nodiscard]] Status key_once(Connection& conn) &&;

 private:
  SecretBytes key_text_;
};

// What this layer needs of the store's configuration; the pool and connection settings beside it
// are the channel's own.
struct WhatsAppStoreConfig {
  std::filesystem::path path;
  std::shared_ptr<const WhatsAppConnectionHook> connection_hook;
  // Times the open for its outcome event.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// `whatsapp.sqlite` in the current account's profile `data` folder, which is created when missing.
[[nodiscard]] Result<std::filesystem::path> whatsapp_database_path();

// `config` with a hook owning `key_text` installed; an earlier hook is released.
[[nodiscard]] WhatsAppStoreConfig set_whatsapp_connection_hook(WhatsAppStoreConfig config, SecretBytes key_text);

// Opens a new connection of the store and keys it through the configuration's hook: what the
// store's pool does for every connection it adds.
[[nodiscard]] Result<Connection> open_whatsapp_store_connection(const WhatsAppStoreConfig& config);

// The store's open failure as the session reports it; the cause is not kept.
Error whatsapp_session_unavailable_error(const Error& cause);

// The store's own open with the given configuration (runs on a blocking worker).
using WhatsAppStoreOpen = std::function<Status(const WhatsAppStoreConfig&)>;

// The store-opening steps of a session start: the path, the key step on a blocking worker (creating
// the key, or migrating a plaintext store once), the keying hook, the store's open, then the
// "opened" outcome event (none when the key step deferred or failed a migration). Nothing here
// deletes or rewrites the store, its key file or its marker.
[[nodiscard]] Task<Status> open_whatsapp_session_store(WhatsAppStoreConfig config, WhatsAppStoreOpen open_store);

}  // namespace tavrin::database::encrypted
