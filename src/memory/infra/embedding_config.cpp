#include "memory/infra/embedding_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "database/record_fields.hpp"
#include "memory/infra/reindex.hpp"
#include "memory/infra/runtime.hpp"
#include "platform/account_context.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace embedding_config_impl {

constexpr std::string_view kRecordName = "struct EmbeddingConfig";
constexpr JsonField kFields[] = {
    {"provider_id", JsonFieldType::string, true},
    {"model_id", JsonFieldType::string, true},
    {"dim", JsonFieldType::u64, true},
};

// The operating system's description of an error that carries an errno code, else its whole text.
std::string system_error_text(const Error& error) {
  constexpr std::string_view prefix = "errno:";
  std::string_view code = error.code();
  int number = 0;
  if (code.starts_with(prefix) &&
      std::from_chars(code.data() + prefix.size(), code.data() + code.size(), number).ec == std::errc{}) {
    return std::system_category().message(number);
  }
  return error.what();
}

}  // namespace embedding_config_impl

using namespace embedding_config_impl;

EmbeddingConfig default_embedding_config() { return EmbeddingConfig{"local", "embeddinggemma", DEFAULT_DIM}; }

std::optional<fs::path> embedding_config_path() {
  auto dir = platform::current_profile_dir();
  if (!dir) return std::nullopt;
  return *dir / "embedding.json";
}

Result<EmbeddingConfig> embedding_config_from_json(const ordered_json& value, std::span<const std::string> repeated) {
  ordered_json record = value;
  if (value.is_array()) {
    if (value.size() != std::size(kFields)) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), kRecordName,
                              std::size(kFields)));
    }
    // The array holds the fields in order; checked as the object it stands for.
    record = ordered_json::object();
    for (std::size_t i = 0; i < std::size(kFields); ++i) record[std::string(kFields[i].key)] = value[i];
  }
  // A value built in the process holds a non-negative count as a signed integer; it is the same number.
  if (auto dim = record.find("dim"); dim != record.end() && dim->is_number_integer() && !dim->is_number_unsigned() &&
                                     dim->get<std::int64_t>() >= 0) {
    *dim = dim->get<std::uint64_t>();
  }
  if (record.is_object() && !repeated.empty()) {
    // The members before the first repeated field are checked as they stand; missing ones are not yet due.
    ordered_json before = ordered_json::object();
    for (const auto& [key, member] : record.items()) {
      const bool field =
          std::any_of(std::begin(kFields), std::end(kFields), [&](const JsonField& f) { return f.key == key; });
      if (field && std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
        std::array<JsonField, std::size(kFields)> optional = std::to_array(kFields);
        for (JsonField& f : optional) f.required = false;
        TAVRIN_RETURN_IF_ERROR(check_json_record(before, kRecordName, optional));
        return fail(fmt::format("duplicate field `{}`", key));
      }
      before[key] = member;
    }
  }
  TAVRIN_RETURN_IF_ERROR(check_json_record(record, kRecordName, kFields));
  return EmbeddingConfig{record["provider_id"].get<std::string>(), record["model_id"].get<std::string>(),
                         record["dim"].get<std::uint64_t>()};
}

ordered_json embedding_config_to_json(const EmbeddingConfig& config) {
  return database::record_json(config, TAVRIN_RECORD_FIELDS(provider_id, model_id, dim),
                               database::RecordKeys::member_name);
}

LoadedEmbeddingConfig load_embedding_config() {
  LoadedEmbeddingConfig loaded{default_embedding_config(), false};
  auto path = embedding_config_path();
  if (!path) return loaded;
  auto text = read_state_file(*path);
  if (!text) {
    loaded.invalid = !is_not_found(text.error());
    return loaded;
  }
  if (!is_valid_utf8(*text)) {
    loaded.invalid = true;
    return loaded;
  }
  // Strict: a key given twice makes the file unreadable.
  auto value = parse_ordered_json_strict(*text);
  auto config = value ? embedding_config_from_json(*value) : Result<EmbeddingConfig>(fail(value.error()));
  if (!config) {
    loaded.invalid = true;
    return loaded;
  }
  loaded.config = std::move(*config);
  return loaded;
}

Status save_embedding_config(const EmbeddingConfig& config) {
  if (trim_unicode_space(config.provider_id).empty()) return fail("embedding provider_id is required");
  if (trim_unicode_space(config.model_id).empty()) return fail("embedding model_id is required");
  if (config.dim == 0) return fail("embedding dim must be > 0");
  auto path = embedding_config_path();
  if (!path) return fail("local_ai_home unavailable; can't persist embedding config");
  // The profile folder is the owner's alone, as when anything else makes it first; kept elsewhere through a
  // link of its own, it is written where the link leads.
  if (auto made = ensure_private_dir_through_link(path->parent_path()); !made) {
    return fail("create " + path->parent_path().string() + ": " + system_error_text(made.error()));
  }
  std::string text;
  try {
    text = embedding_config_to_json(config).dump(2);
  } catch (const std::exception& e) {  // an id that is not UTF-8
    return fail(std::string("serialize embedding config: ") + e.what());
  }
  // Through a temporary file, so that a failed write never leaves half a configuration behind.
  if (Status written = atomic_write_file(*path, text); !written) {
    return fail("write " + path->string() + ": " + system_error_text(written.error()));
  }
  return {};
}

Task<Status> reindex_memory_embeddings(platform::framework::AppHandle app, std::string model_id, std::uint64_t dim) {
  if (dim == 0) co_return fail("embedding dim must be > 0");
  auto runtime = app.try_state<MemoryRuntime>();
  if (!runtime) co_return fail("memory runtime is not running; can't re-index embeddings");
  auto rebuilt = co_await rebuild_embedding_index(runtime->db, std::move(model_id), dim);
  if (!rebuilt) co_return fail(std::move(rebuilt).error());
  co_return Status{};
}

Task<Status> reset_embedding_config_to_default(platform::framework::AppHandle app) {
  const EmbeddingConfig defaults = default_embedding_config();
  if (app.try_state<MemoryRuntime>()) {
    TAVRIN_CO_RETURN_IF_ERROR(co_await reindex_memory_embeddings(app, defaults.model_id, defaults.dim));
  }
  co_return save_embedding_config(defaults);
}

}  // namespace tavrin::memory
