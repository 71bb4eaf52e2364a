// The user's model providers with their API keys and the default routing target: one JSON document kept
// sealed as the secret-store entry `providers`, with the two built-in providers `local` (on-device) and
// `tavrin` (the maker cloud) always present, and the set of providers whose stored settings had to be
// restored to defaults.
//
//   ProviderStore& registry = *provider_store_of(app);
//   ProvidersFile file = co_await registry.load_providers();  // never fails
//   auto edit = co_await registry.lock_edits();
//   TAVRIN_CO_ASSIGN_OR_RETURN(ProvidersFile file, co_await registry.read_for_edit());
//   ... change file ...
//   TAVRIN_CO_RETURN_IF_ERROR(co_await registry.save(file));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::database::app {
class SecretStore;
}

namespace tavrin::models::providers {

inline constexpr std::string_view kProvidersSecretKey = "providers";
inline constexpr std::uint32_t kProvidersFileVersion = 1;

inline constexpr std::string_view kRegistryReadFailed =
    "Cannot read saved provider settings. Existing credentials were preserved; recover storage access before "
    "editing providers.";
inline constexpr std::string_view kRegistryDamaged =
    "Saved provider settings are damaged. Existing credentials were preserved; recover the registry before "
    "editing providers.";
inline constexpr std::string_view kProviderIdRequired = "provider id is required";
inline constexpr std::string_view kEndpointNeedsKey = "Enter the API key again when changing the provider endpoint.";
inline constexpr std::string_view kReplacementKeyRequired = "Enter a replacement API key.";
inline constexpr std::string_view kProviderGone = "This API provider is no longer available. Reopen AI Model settings.";

// What one provider may hold: every routed request reads the whole registry, so a stored list without
// bounds slows every request down.
inline constexpr std::size_t kMaxProviderModels = 1000;
inline constexpr std::size_t kMaxProviderIdBytes = 128;
inline constexpr std::size_t kMaxProviderNameBytes = 256;
inline constexpr std::size_t kMaxModelIdBytes = 256;
inline constexpr std::size_t kMaxProviderUrlBytes = 2048;
inline constexpr std::size_t kMaxApiKeyBytes = 4096;
inline constexpr std::size_t kMaxDefaultTargetBytes = 512;

enum class ProviderKind { local, open_ai_compatible, open_ai_codex };

struct Provider {
  std::string id;
  ProviderKind kind = ProviderKind::open_ai_compatible;
  std::string display_name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  bool builtin = false;
  // After `builtin`, so that positional initialisers written before it still compile; the stored form
  // writes it before `builtin`.
  std::vector<std::string> models;
  friend bool operator==(const Provider&, const Provider&) = default;
};

// The stored registry document.
struct ProvidersFile {
  std::vector<Provider> providers;
  std::optional<std::string> default_target;
  std::uint32_t version = 0;
  friend bool operator==(const ProvidersFile&, const ProvidersFile&) = default;
};

// A provider as the user edits it.
struct ProviderInput {
  std::string id;
  ProviderKind kind = ProviderKind::open_ai_compatible;
  std::string display_name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::vector<std::string> models;
  friend bool operator==(const ProviderInput&, const ProviderInput&) = default;
};

// Which built-in providers a load had to restore to defaults and no save has confirmed since.
struct ProviderIdSet {
  enum class State { none, unreadable, ids };
  State state = State::none;
  std::vector<std::string> ids;  // ids only: never empty, no repeats, first-insertion order
  friend bool operator==(const ProviderIdSet&, const ProviderIdSet&) = default;
  // Unreadable counts every provider; a list its own ids.
  bool names(std::string_view provider_id) const;
};

struct ProviderRegistry {
  ProvidersFile file;
  ProviderIdSet id_set;
  // False when this load could not open, read or parse the stored document and the built-in providers
  // stand in for it: what keeps the result must read it again, the store may answer the next time.
  bool read_stored = true;
};

// "local", "open_ai_compatible", "open_ai_codex".
std::string_view provider_kind_text(ProviderKind kind);
std::optional<ProviderKind> provider_kind_from_text(std::string_view text);

// Reads the stored document: JSON with nothing but white space around it, unknown members ignored.
// `id`, `kind` and `display_name` are required in every entry; `providers` defaults to empty,
// `version` to 0, `models` to empty and `builtin` to false; `base_url`, `api_key` and `default_target`
// may be null. A repeated member, a missing required one, a value of the wrong type or an unknown kind
// fails the whole document ("invalid type: sequence, expected struct ProvidersFile", "missing field
// `kind`", "unknown variant `x`, expected one of `local`, `open_ai_compatible`, `open_ai_codex`").
[[nodiscard]] Result<ProvidersFile> read_providers_file(std::string_view text);
// The stored text: two-space indent, members in field order, absent values as null, no final line break.
[[nodiscard]] Result<std::string> write_providers_file_json(const ProvidersFile& file);

// The upsert command's argument: `models` required, unknown members refused. `repeated` names the keys the
// text gave more than once (the parsed value kept only the last): a field among them is refused ("duplicate
// field `id`") where its key sorts, after the members before it are checked.
[[nodiscard]] Result<ProviderInput> read_provider_input(const nlohmann::json& value,
                                                        std::span<const std::string> repeated = {});
// All fields copied; a key of white space alone is dropped; never built-in.
Provider provider_from_input(ProviderInput input);

inline constexpr std::string_view kCloudNotConfiguredText =
    "The Tavrin cloud is not configured; set TAVRIN_API_BASE_URL";

// The maker cloud's API origin, without a trailing slash: TAVRIN_API_BASE_URL when set, else the origin
// the build was configured with. With neither, no cloud call may leave: kCloudNotConfiguredText.
[[nodiscard]] Result<std::string> maker_api_base();
// "<maker API>/v1/openrouter"; none while the cloud is not configured, so that routing takes the
// built-in cloud provider for one without an address.
std::optional<std::string> maker_cloud_base_url();

// The maker cloud's default record: `tavrin`, model `auto`, no key, the hosted-model proxy as its address.
Provider builtin_cloud_provider();
// The built-in records: `local` (on-device, the built-in chat models) and builtin_cloud_provider().
std::vector<Provider> builtin_providers();

// What a load found under the key: nothing, something that could not be opened or parsed, or a file.
struct AbsentProviders {};
struct UnreadableProviders {};
using StoredProviders = std::variant<AbsentProviders, UnreadableProviders, ProvidersFile>;

struct NormalizedProviders {
  ProvidersFile file;
  ProviderIdSet id_set;
  bool changed = false;
};
NormalizedProviders normalize_builtin_providers(StoredProviders stored);
// Version 0 becomes 1 (a default target of "strategy:auto" when the saved auto strategy is not the
// default one); answers whether the file changed.
bool migrate_providers_file(ProvidersFile& file);

// Validates `provider` and puts it into `providers` (replacing the entry with its id, else appended).
[[nodiscard]] Status apply_provider_upsert(std::vector<Provider>& providers, Provider provider);
// `tavrin` gets the maker cloud address, a ChatGPT-account provider the Codex backend address.
void pin_provider_base_url(Provider& provider);
// Replaces the key of one user-added OpenAI-compatible entry, trimmed.
[[nodiscard]] Status set_provider_key(ProvidersFile& file, std::string_view provider_id, std::string_view key);
// A key or a target with a line break or NUL would end up inside a request's headers: refused, as is
// one longer than its bound.
[[nodiscard]] Status check_api_key(std::string_view key);
[[nodiscard]] Status check_default_target(std::string_view target);

using ProviderStoreOpener = std::function<Task<Result<std::shared_ptr<const database::app::SecretStore>>>()>;
// The opener of the secret store of the app database `database` answers at each open.
ProviderStoreOpener provider_store_opener(database::app::AppDatabaseSource database);

// The registry's owner: the store it is kept in, the lock its edits take, the set of built-in providers
// its loads restored, and a count of its writes for what caches its contents. The program has one, on
// the app database's secret store, made at start-up and handed to each owner in its record (and kept with
// the application: provider_store_of); tests make theirs on a store of their own.
class ProviderStore {
 public:
  explicit ProviderStore(ProviderStoreOpener opener);
  ProviderStore(const ProviderStore&) = delete;
  ProviderStore& operator=(const ProviderStore&) = delete;

  // Never fail: whatever goes wrong, the built-in providers come back.
  Task<ProviderRegistry> load_registry();
  Task<ProvidersFile> load_providers();
  Task<std::optional<std::string>> load_default_target();

  // Edits of the registry run one at a time: hold this from the read to the save, so that a later save
  // never undoes a change it did not read.
  Task<AsyncMutex::Lock> lock_edits();
  // The file to change, or kRegistryReadFailed, kRegistryDamaged or the store's open failure.
  [[nodiscard]] Task<Result<ProvidersFile>> read_for_edit();
  [[nodiscard]] Task<Status> save(ProvidersFile file);
  // Read, validate and put, save and forget the id; takes the edit lock itself.
  [[nodiscard]] Task<Status> upsert(Provider provider);

  ProviderIdSet merge_id_set(ProviderIdSet value);
  void forget_id(std::string_view provider_id);
  ProviderIdSet id_set() const;

  // A cache of the registry keeps the store's identity, and its write count, raised by every write (failed
  // ones too: a failed write may still have reached the store), to know when to read it again. A kept
  // identity names this store alone, also once the store is gone and another has its address.
  std::weak_ptr<const void> identity() const { return identity_; }
  bool is(const std::weak_ptr<const void>& identity) const;
  std::uint64_t writes() const;

 private:
  struct StoredRead;
  Task<StoredRead> read_stored();
  Task<NormalizedProviders> settle_stored(StoredRead read, bool holding_edit_lock);
  Task<Status> write(const database::app::SecretStore& store, const ProvidersFile& file);

  ProviderStoreOpener opener_;
  const std::shared_ptr<const char> identity_;
  AsyncMutex edit_mutex_;
  mutable std::mutex state_mutex_;  // guards the two below
  ProviderIdSet id_set_;
  std::uint64_t writes_ = 0;
};

// A store over no app database, for a record made without the program's store: its loads give the
// built-in providers alone, its edits fail as an unopened database does.
std::shared_ptr<ProviderStore> unopened_provider_store();

// The program's store kept with the application by its start-up; an unopened one when it kept none.
std::shared_ptr<ProviderStore> provider_store_of(const platform::framework::AppHandle& app);

}  // namespace tavrin::models::providers
