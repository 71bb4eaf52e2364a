#include "models/providers/registry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_optional.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "database/app/secret_store.hpp"
#include "models/chat_models.hpp"
#include "models/providers/provider_urls.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/strategy.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::models::providers {
namespace {

using nlohmann::ordered_json;
using database::app::SecretStore;

constexpr std::string_view kConfiguredMakerApiBase = TAVRIN_API_BASE_URL_DEFAULT;

constexpr std::array<std::pair<ProviderKind, std::string_view>, 3> kKindTexts = {{
    {ProviderKind::local, "local"},
    {ProviderKind::open_ai_compatible, "open_ai_compatible"},
    {ProviderKind::open_ai_codex, "open_ai_codex"},
}};

constexpr JsonField kProviderFields[] = {
    {"id", JsonFieldType::string, true},
    {"kind", JsonFieldType::string, true},
    {"display_name", JsonFieldType::string, true},
    {"base_url", JsonFieldType::optional_string},
    {"api_key", JsonFieldType::optional_string},
    {"models", JsonFieldType::string_list},
    {"builtin", JsonFieldType::boolean},
};

constexpr JsonField kProviderInputFields[] = {
    {"id", JsonFieldType::string, true},
    {"kind", JsonFieldType::string, true},
    {"display_name", JsonFieldType::string, true},
    {"base_url", JsonFieldType::optional_string},
    {"api_key", JsonFieldType::optional_string},
    {"models", JsonFieldType::string_list, true},
};

constexpr JsonField kProvidersFileFields[] = {
    {"providers", JsonFieldType::any},
    {"default_target", JsonFieldType::optional_string},
    {"version", JsonFieldType::u32},
};

template <class Json>
std::optional<std::string> optional_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->template get<std::string>();
}

Result<ProviderKind> read_kind(const std::string& text) {
  if (auto kind = provider_kind_from_text(text)) return *kind;
  return fail("unknown variant `" + text + "`, expected one of `local`, `open_ai_compatible`, `open_ai_codex`");
}

// The members a stored provider and a provider input share, from a record whose fields were checked.
template <class Named>
Result<Named> read_named_provider(const ordered_json& record) {
  TAVRIN_ASSIGN_OR_RETURN(ProviderKind kind, read_kind(record["kind"].get<std::string>()));
  Named out;
  out.id = record["id"].get<std::string>();
  out.kind = kind;
  out.display_name = record["display_name"].get<std::string>();
  out.base_url = optional_text(record, "base_url");
  out.api_key = optional_text(record, "api_key");
  return out;
}

Result<Provider> read_provider(const ordered_json& record) {
  TAVRIN_RETURN_IF_ERROR(check_json_record(record, "struct Provider", kProviderFields));
  TAVRIN_ASSIGN_OR_RETURN(Provider provider, read_named_provider<Provider>(record));
  if (record.contains("models")) provider.models = record["models"].get<std::vector<std::string>>();
  provider.builtin = record.value("builtin", false);
  return provider;
}

bool has_visible_text(const std::optional<std::string>& text) {
  return text && !trim_unicode_space(*text).empty();
}

Task<Result<std::shared_ptr<const SecretStore>>> open_secret_store_of(database::app::AppDatabaseSource database) {
  auto store = database::app::secret_store_on(database::app::database_from(database));
  if (!store) co_return std::unexpected(Error(store.error().what(), store.error().code()));
  co_return std::shared_ptr<const SecretStore>(std::make_shared<database::app::AppSecretStore>(std::move(*store)));
}

// C0 controls and DEL: CR, LF and NUL above all, which would split or cut a header line.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Status check_length(std::string_view what, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return fail(fmt::format("{} is too long: at most {} bytes", what, limit));
}

Status check_provider_bounds(const Provider& provider) {
  TAVRIN_RETURN_IF_ERROR(check_length("The provider id", provider.id, kMaxProviderIdBytes));
  TAVRIN_RETURN_IF_ERROR(check_length("The provider name", provider.display_name, kMaxProviderNameBytes));
  if (provider.base_url) TAVRIN_RETURN_IF_ERROR(check_length("The provider URL", *provider.base_url, kMaxProviderUrlBytes));
  if (provider.api_key) TAVRIN_RETURN_IF_ERROR(check_api_key(*provider.api_key));
  if (provider.models.size() > kMaxProviderModels) {
    return fail(fmt::format("A provider can list at most {} models", kMaxProviderModels));
  }
  for (const std::string& model : provider.models) {
    TAVRIN_RETURN_IF_ERROR(check_length("A model id", model, kMaxModelIdBytes));
  }
  return {};
}

}  // namespace

bool ProviderIdSet::names(std::string_view provider_id) const {
  switch (state) {
    case State::none:
      return false;
    case State::unreadable:
      return true;
    case State::ids:
      return std::find(ids.begin(), ids.end(), provider_id) != ids.end();
  }
  return false;
}

std::string_view provider_kind_text(ProviderKind kind) {
  for (const auto& [k, text] : kKindTexts)
    if (k == kind) return text;
  return "local";
}

std::optional<ProviderKind> provider_kind_from_text(std::string_view text) {
  for (const auto& [k, name] : kKindTexts)
    if (name == text) return k;
  return std::nullopt;
}

Result<std::string> maker_api_base() {
  const char* from_environment = std::getenv("TAVRIN_API_BASE_URL");
  std::string base = from_environment != nullptr && *from_environment != '\0' ? std::string(from_environment)
                                                                              : std::string(kConfiguredMakerApiBase);
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return fail(std::string(kCloudNotConfiguredText));
  return base;
}

std::optional<std::string> maker_cloud_base_url() {
  auto base = maker_api_base();
  if (!base) return std::nullopt;
  return *base + "/v1/openrouter";
}

Provider builtin_cloud_provider() {
  return Provider{.id = "tavrin",
                  .kind = ProviderKind::open_ai_compatible,
                  .display_name = "Tavrin",
                  .base_url = maker_cloud_base_url(),
                  .api_key = std::nullopt,
                  .builtin = true,
                  .models = {"auto"}};
}

std::vector<Provider> builtin_providers() {
  std::vector<std::string> local_models;
  for (const auto& spec : builtin_chat_models()) local_models.push_back(spec.id);
  Provider local{.id = "local",
                 .kind = ProviderKind::local,
                 .display_name = "On-device",
                 .base_url = std::nullopt,
                 .api_key = std::nullopt,
                 .builtin = true,
                 .models = std::move(local_models)};
  return {std::move(local), builtin_cloud_provider()};
}

Result<ProvidersFile> read_providers_file(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(auto document, parse_ordered_json_strict(text));
  TAVRIN_RETURN_IF_ERROR(check_json_record(document, "struct ProvidersFile", kProvidersFileFields));
  ProvidersFile file;
  if (auto list = document.find("providers"); list != document.end()) {
    if (!list->is_array()) return fail(json_invalid_type(*list, "a sequence"));
    for (const auto& entry : *list) {
      TAVRIN_ASSIGN_OR_RETURN(auto provider, read_provider(entry));
      file.providers.push_back(std::move(provider));
    }
  }
  file.default_target = optional_text(document, "default_target");
  if (document.contains("version")) file.version = document["version"].get<std::uint32_t>();
  return file;
}

Result<std::string> write_providers_file_json(const ProvidersFile& file) {
  ordered_json document = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const Provider& provider : file.providers) {
    ordered_json entry = ordered_json::object();
    entry["id"] = provider.id;
    entry["kind"] = provider_kind_text(provider.kind);
    entry["display_name"] = provider.display_name;
    entry["base_url"] = value_or_null(provider.base_url);
    entry["api_key"] = value_or_null(provider.api_key);
    entry["models"] = provider.models;
    entry["builtin"] = provider.builtin;
    list.push_back(std::move(entry));
  }
  document["providers"] = std::move(list);
  document["default_target"] = value_or_null(file.default_target);
  document["version"] = file.version;
  try {
    return document.dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<ProviderInput> read_provider_input(const nlohmann::json& value, std::span<const std::string> repeated) {
  const ordered_json record = value;
  if (record.is_object() && !repeated.empty()) {
    // The members before the first field given twice are checked as they stand; missing ones are not yet due.
    ordered_json before = ordered_json::object();
    for (const auto& [key, member] : record.items()) {
      const bool field = std::any_of(std::begin(kProviderInputFields), std::end(kProviderInputFields),
                                     [&](const JsonField& f) { return f.key == key; });
      if (field && std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
        std::array<JsonField, std::size(kProviderInputFields)> optional = std::to_array(kProviderInputFields);
        for (JsonField& f : optional) f.required = false;
        TAVRIN_RETURN_IF_ERROR(check_json_record(before, "struct ProviderInput", optional));
        return fail("duplicate field `" + key + "`");
      }
      before[key] = member;
    }
  }
  TAVRIN_RETURN_IF_ERROR(check_json_record(record, "struct ProviderInput", kProviderInputFields));
  for (const auto& [key, member] : record.items()) {
    const bool known = std::any_of(std::begin(kProviderInputFields), std::end(kProviderInputFields),
                                   [&](const JsonField& field) { return field.key == key; });
    if (!known) {
      return fail("unknown field `" + key +
                  "`, expected one of `id`, `kind`, `display_name`, `base_url`, `api_key`, `models`");
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(ProviderInput input, read_named_provider<ProviderInput>(record));
  input.models = record["models"].get<std::vector<std::string>>();
  return input;
}

Provider provider_from_input(ProviderInput input) {
  Provider provider;
  provider.id = std::move(input.id);
  provider.kind = input.kind;
  provider.display_name = std::move(input.display_name);
  provider.base_url = std::move(input.base_url);
  if (has_visible_text(input.api_key)) provider.api_key = std::move(input.api_key);
  provider.models = std::move(input.models);
  provider.builtin = false;
  return provider;
}

NormalizedProviders normalize_builtin_providers(StoredProviders stored) {
  NormalizedProviders out;
  const bool was_file = std::holds_alternative<ProvidersFile>(stored);
  const bool unreadable = std::holds_alternative<UnreadableProviders>(stored);
  if (was_file) {
    out.file = std::move(std::get<ProvidersFile>(stored));
  } else {
    out.file.version = unreadable ? 0 : kProvidersFileVersion;
  }
  const std::vector<Provider> builtins = builtin_providers();
  auto find_entry = [&](const std::string& id) {
    return std::find_if(out.file.providers.begin(), out.file.providers.end(),
                        [&](const Provider& p) { return p.id == id; });
  };
  std::vector<std::string> missing;
  for (const Provider& builtin : builtins) {
    if (find_entry(builtin.id) == out.file.providers.end()) missing.push_back(builtin.id);
  }
  for (const Provider& builtin : builtins) {
    auto entry = find_entry(builtin.id);
    if (entry == out.file.providers.end()) {
      out.file.providers.push_back(builtin);
      out.changed = true;
      continue;
    }
    entry->builtin = true;
    if (builtin.id == "tavrin" && entry->base_url != builtin.base_url) {
      entry->base_url = builtin.base_url;
      out.changed = true;
    }
    if (entry->models != builtin.models) {
      entry->models = builtin.models;
      out.changed = true;
    }
  }
  if (unreadable) {
    out.id_set.state = ProviderIdSet::State::unreadable;
  } else if (was_file && !missing.empty()) {
    out.id_set.state = ProviderIdSet::State::ids;
    out.id_set.ids = std::move(missing);
  }
  return out;
}

bool migrate_providers_file(ProvidersFile& file) {
  if (file.version != 0) return false;
  if (!file.default_target || trim_unicode_space(*file.default_target).empty()) {
    auto strategy = routing::find_strategy("auto");
    if (strategy && !routing::is_default_routing_target(*strategy)) file.default_target = "strategy:auto";
  }
  file.version = kProvidersFileVersion;
  return true;
}

void pin_provider_base_url(Provider& provider) {
  if (provider.id == "tavrin") {
    provider.base_url = maker_cloud_base_url();
  } else if (provider.kind == ProviderKind::open_ai_codex) {
    provider.base_url = routing::codex_base_url();
  }
}

Status check_api_key(std::string_view key) {
  if (has_control_character(key)) return fail("API keys cannot contain control characters such as line breaks");
  return check_length("API key", key, kMaxApiKeyBytes);
}

Status check_default_target(std::string_view target) {
  if (has_control_character(target)) {
    return fail("The default target cannot contain control characters such as line breaks");
  }
  return check_length("The default target", target, kMaxDefaultTargetBytes);
}

Status apply_provider_upsert(std::vector<Provider>& providers, Provider provider) {
  if (trim_unicode_space(provider.id).empty()) return fail(std::string(kProviderIdRequired));
  TAVRIN_RETURN_IF_ERROR(check_provider_bounds(provider));
  if (provider.kind == ProviderKind::open_ai_compatible) {
    TAVRIN_ASSIGN_OR_RETURN(std::string normalized, normalize_provider_base_url(provider.base_url.value_or("")));
    provider.base_url = std::move(normalized);
  }
  auto existing = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.id == provider.id; });
  if (existing == providers.end()) {
    provider.builtin = false;
    pin_provider_base_url(provider);
    providers.push_back(std::move(provider));
    return {};
  }
  if (!existing->builtin && has_visible_text(existing->api_key) && !provider.api_key) {
    // A stored key must not follow the provider to an address the user did not type it for.
    std::optional<std::string> old_url;
    if (existing->base_url) {
      if (auto normalized = normalize_provider_base_url(*existing->base_url)) old_url = std::move(*normalized);
    }
    if (old_url != provider.base_url) return fail(std::string(kEndpointNeedsKey));
  }
  provider.builtin = existing->builtin;
  if (!provider.api_key) provider.api_key = existing->api_key;
  if (existing->builtin) {
    provider.kind = existing->kind;
  } else if (existing->kind == ProviderKind::open_ai_codex) {
    provider.kind = ProviderKind::open_ai_codex;
  }
  pin_provider_base_url(provider);
  *existing = std::move(provider);
  return {};
}

Status set_provider_key(ProvidersFile& file, std::string_view provider_id, std::string_view key) {
  const std::string_view trimmed = trim_unicode_space(key);
  if (trimmed.empty()) return fail(std::string(kReplacementKeyRequired));
  auto entry = std::find_if(file.providers.begin(), file.providers.end(),
                            [&](const Provider& p) { return p.id == provider_id; });
  if (entry == file.providers.end() || entry->builtin || entry->kind != ProviderKind::open_ai_compatible) {
    return fail(std::string(kProviderGone));
  }
  TAVRIN_RETURN_IF_ERROR(normalize_provider_base_url(entry->base_url.value_or("")));
  // Checked last, so that a provider that is gone says so whatever key was typed for it.
  TAVRIN_RETURN_IF_ERROR(check_api_key(trimmed));
  entry->api_key = std::string(trimmed);
  return {};
}

// What the read of the stored entry gave, with the failure text an edit answers.
struct ProviderStore::StoredRead {
  std::shared_ptr<const SecretStore> store;  // none when it did not open
  std::optional<std::string> text;           // the stored text, when there was one
  StoredProviders state = UnreadableProviders{};
  std::optional<std::string> failure;
  bool no_account = false;  // nobody is signed in: there is no stored registry, nothing failed
};

ProviderStore::ProviderStore(ProviderStoreOpener opener)
    : opener_(std::move(opener)), identity_(std::make_shared<const char>()) {}

bool ProviderStore::is(const std::weak_ptr<const void>& identity) const {
  return !identity.owner_before(identity_) && !identity_.owner_before(identity);
}

ProviderStoreOpener provider_store_opener(database::app::AppDatabaseSource database) {
  return [database = std::move(database)] { return open_secret_store_of(database); };
}

std::shared_ptr<ProviderStore> unopened_provider_store() {
  return std::make_shared<ProviderStore>(provider_store_opener(database::app::AppDatabaseSource{}));
}

std::shared_ptr<ProviderStore> provider_store_of(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<ProviderStore>()) return kept;
  return unopened_provider_store();
}

Task<ProviderStore::StoredRead> ProviderStore::read_stored() {
  StoredRead read;
  auto store = co_await opener_();
  if (!store) {
    read.failure = store.error().what();
    read.no_account = store.error().code() == platform::kNoAccountCode;
    co_return read;
  }
  read.store = std::move(*store);
  auto value = co_await read.store->read_secret(std::string(kProvidersSecretKey));
  if (!value) {
    read.failure = std::string(kRegistryReadFailed);
    co_return read;
  }
  if (!*value) {
    read.state = AbsentProviders{};
    co_return read;
  }
  read.text = std::move(**value);
  auto file = read_providers_file(*read.text);
  if (!file) {
    read.failure = std::string(kRegistryDamaged);
    co_return read;
  }
  read.state = std::move(*file);
  co_return read;
}

// Steps shared by the load and the read for an edit: normalise, migrate and write back what changed.
// Outside an edit the write-back takes the edit lock and writes only when the entry is still as read.
Task<NormalizedProviders> ProviderStore::settle_stored(StoredRead read, bool holding_edit_lock) {
  NormalizedProviders normalized = normalize_builtin_providers(std::move(read.state));
  const bool migrated = migrate_providers_file(normalized.file);
  if (normalized.changed || migrated) {
    std::optional<AsyncMutex::Lock> lock;
    if (!holding_edit_lock) lock = co_await edit_mutex_.lock();
    bool unchanged = true;
    if (!holding_edit_lock) {
      auto again = co_await read.store->read_secret(std::string(kProvidersSecretKey));
      unchanged = again && *again == read.text;
    }
    // A failed write-back is not reported: the next load tries again.
    if (unchanged) (void)co_await write(*read.store, normalized.file);
  }
  co_return normalized;
}

ProviderIdSet ProviderStore::merge_id_set(ProviderIdSet value) {
  std::lock_guard lock(state_mutex_);
  using State = ProviderIdSet::State;
  if (value.state == State::none) return id_set_;
  if (id_set_.state == State::none) {
    id_set_ = std::move(value);
  } else if (value.state == State::unreadable) {
    id_set_ = ProviderIdSet{State::unreadable, {}};
  } else if (id_set_.state == State::ids) {
    for (std::string& id : value.ids) {
      if (std::find(id_set_.ids.begin(), id_set_.ids.end(), id) == id_set_.ids.end()) {
        id_set_.ids.push_back(std::move(id));
      }
    }
  }
  return id_set_;
}

void ProviderStore::forget_id(std::string_view provider_id) {
  std::lock_guard lock(state_mutex_);
  using State = ProviderIdSet::State;
  if (id_set_.state == State::none) return;
  if (id_set_.state == State::unreadable) id_set_ = ProviderIdSet{State::ids, {"local", "tavrin"}};
  std::erase(id_set_.ids, provider_id);
  if (id_set_.ids.empty()) id_set_ = ProviderIdSet{};
}

ProviderIdSet ProviderStore::id_set() const {
  std::lock_guard lock(state_mutex_);
  return id_set_;
}

std::uint64_t ProviderStore::writes() const {
  std::lock_guard lock(state_mutex_);
  return writes_;
}

Task<ProviderRegistry> ProviderStore::load_registry() {
  StoredRead read = co_await read_stored();
  if (read.no_account) {
    // Signed out there is nothing stored to keep or to write back to: the built-in providers, as for a
    // new account, and nothing remembered for the run.
    NormalizedProviders builtins = normalize_builtin_providers(AbsentProviders{});
    co_return ProviderRegistry{std::move(builtins.file), id_set(), true};
  }
  const bool readable = !read.failure;
  NormalizedProviders normalized;
  if (!readable) {
    // Nothing is written: the stored entry keeps the user's providers and keys for a later repair.
    normalized = normalize_builtin_providers(UnreadableProviders{});
  } else {
    normalized = co_await settle_stored(std::move(read), false);
  }
  ProviderIdSet merged = merge_id_set(std::move(normalized.id_set));
  co_return ProviderRegistry{std::move(normalized.file), std::move(merged), readable};
}

Task<ProvidersFile> ProviderStore::load_providers() {
  ProviderRegistry registry = co_await load_registry();
  co_return std::move(registry.file);
}

Task<std::optional<std::string>> ProviderStore::load_default_target() {
  ProvidersFile file = co_await load_providers();
  co_return std::move(file.default_target);
}

Task<AsyncMutex::Lock> ProviderStore::lock_edits() { return edit_mutex_.lock(); }

Task<Result<ProvidersFile>> ProviderStore::read_for_edit() {
  StoredRead read = co_await read_stored();
  if (read.failure) co_return fail(std::move(*read.failure));
  NormalizedProviders normalized = co_await settle_stored(std::move(read), true);
  (void)merge_id_set(std::move(normalized.id_set));
  co_return std::move(normalized.file);
}

Task<Status> ProviderStore::write(const SecretStore& store, const ProvidersFile& file) {
  auto text = write_providers_file_json(file);
  if (!text) co_return fail("serialize providers: " + text.error().what());
  Status saved = co_await store.set_secret(std::string(kProvidersSecretKey), std::move(*text));
  {
    // Counted whatever the outcome: a failed write may still have reached the store.
    std::lock_guard lock(state_mutex_);
    ++writes_;
  }
  co_return saved;
}

Task<Status> ProviderStore::save(ProvidersFile file) {
  auto store = co_await opener_();
  if (!store) co_return fail(store.error().what());
  co_return co_await write(**store, file);
}

Task<Status> ProviderStore::upsert(Provider provider) {
  const std::string id = provider.id;
  AsyncMutex::Lock lock = co_await lock_edits();
  TAVRIN_CO_ASSIGN_OR_RETURN(ProvidersFile file, co_await read_for_edit());
  TAVRIN_CO_RETURN_IF_ERROR(apply_provider_upsert(file.providers, std::move(provider)));
  TAVRIN_CO_RETURN_IF_ERROR(co_await save(std::move(file)));
  forget_id(id);
  co_return Status{};
}

}  // namespace tavrin::models::providers
