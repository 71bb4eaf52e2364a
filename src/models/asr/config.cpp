#include "models/asr/config.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "model_supervisor/timings.hpp"
#include "models/chat_models.hpp"
#include "models/install/catalog.hpp"
#include "models/local_endpoint.hpp"
#include "platform/account_context.hpp"

namespace tavrin::models::asr {
namespace {

std::optional<AsrModel> asr_model_from_wire(std::string_view name) {
  if (name == "chat-model") return AsrModel::chat_model;
  if (name == "qwen3-asr") return AsrModel::qwen3_asr;
  return std::nullopt;
}

}  // namespace

std::string_view asr_model_wire_name(AsrModel model) {
  return model == AsrModel::chat_model ? "chat-model" : "qwen3-asr";
}

Result<std::filesystem::path> asr_config_path() {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path profile, platform::profile_dir_for_user(account));
  return profile / "asr.json";
}

Result<AsrConfig> parse_asr_config(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json value, parse_json_strict(text));
  AsrConfig config;
  const nlohmann::json* enabled = nullptr;
  const nlohmann::json* model = nullptr;
  const nlohmann::json* language = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("enabled"); it != value.end()) enabled = &*it;
    if (auto it = value.find("model"); it != value.end()) model = &*it;
    if (auto it = value.find("language"); it != value.end()) language = &*it;
  } else if (value.is_array()) {
    if (value.size() > 3) return fail("invalid length: expected 3 elements");
    if (value.size() > 0) enabled = &value[0];
    if (value.size() > 1) model = &value[1];
    if (value.size() > 2) language = &value[2];
  } else {
    return fail("invalid type: expected struct AsrConfig");
  }
  if (enabled != nullptr) {
    if (!enabled->is_boolean()) return fail("invalid type for `enabled`: expected a boolean");
    config.enabled = enabled->get<bool>();
  }
  if (model != nullptr) {
    auto parsed = model->is_string() ? asr_model_from_wire(model->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) return fail("unknown variant for `model`");
    config.model = *parsed;
  }
  if (language != nullptr) {
    if (!language->is_string()) return fail("invalid type for `language`: expected a string");
    config.language = language->get<std::string>();
  }
  return config;
}

AsrConfig load_asr_config() {
  auto path = asr_config_path();
  if (!path) return {};
  auto text = read_state_file(*path, 1 << 20);
  if (!text) return {};
  auto parsed = parse_asr_config(*text);
  return parsed ? *parsed : AsrConfig{};
}

Status save_asr_config(const AsrConfig& config) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path path, asr_config_path());
  // The profile folder is the owner's alone; kept elsewhere through a link of its own, it is used there.
  if (auto made = ensure_private_dir_through_link(path.parent_path()); !made) {
    return fail("create asr config dir: " + made.error().what());
  }
  nlohmann::ordered_json value;
  value["enabled"] = config.enabled;
  value["model"] = asr_model_wire_name(config.model);
  value["language"] = config.language;
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& error) {
    return fail(std::string("serialize asr config: ") + error.what());
  }
  if (auto written = atomic_write_file(path, text, {.mode = 0644}); !written) {
    return fail("write " + path.string() + ": " + system_reason(written.error()));
  }
  return {};
}

std::optional<std::filesystem::path> asr_model_path() {
  auto dir = models_dir("asr");
  if (!dir) return std::nullopt;
  return *dir / "Qwen3-ASR-0.6B-bf16.gguf";
}

std::optional<std::filesystem::path> asr_mmproj_path() {
  auto dir = models_dir("asr");
  if (!dir) return std::nullopt;
  return *dir / "mmproj-Qwen3-ASR-0.6B-bf16.gguf";
}

bool asr_model_present(AsrModel model) {
  if (model == AsrModel::qwen3_asr) return file_present(asr_model_path()) && file_present(asr_mmproj_path());
  const LocalModelSpec spec = active_chat_model();
  return file_present(install::local_model_file_path(spec)) && file_present(chat_mmproj_path(spec));
}

std::string_view local_server_state_name(LocalServerState state) {
  switch (state) {
    case LocalServerState::up:
      return "up";
    case LocalServerState::loading:
      return "loading";
    case LocalServerState::down:
      return "down";
  }
  return "down";
}

Task<LocalServerState> probe_local_health(std::uint16_t port, std::chrono::milliseconds limit) {
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  co_return co_await probe_endpoint_health(std::move(origin), limit);
}

Task<LocalServerState> probe_endpoint_health(std::string origin, std::chrono::milliseconds limit) {
  HttpClientRequest request("GET", origin + "/health");
  request.timeout = limit;
  auto answer = co_await local_http_client().send(std::move(request));
  if (!answer) co_return LocalServerState::down;
  if (answer->status >= 200 && answer->status <= 299) co_return LocalServerState::up;
  if (answer->status == 503) co_return LocalServerState::loading;
  co_return LocalServerState::down;
}

Task<LocalServerState> probe_asr_server(std::chrono::milliseconds limit, bool dedicated) {
  // The scheme of the endpoint the server was started on, as the transcription request uses it.
  std::string origin = local_server_origin(dedicated ? LocalServerRole::asr : LocalServerRole::chat);
  co_return co_await probe_endpoint_health(std::move(origin), limit);
}

Task<bool> asr_server_healthy(std::chrono::milliseconds limit, bool dedicated) {
  co_return co_await probe_asr_server(limit, dedicated) == LocalServerState::up;
}

Task<bool> wait_for_asr_ready(bool dedicated, model_supervisor::SupervisorTimings timings, ReadinessProbe probe) {
  constexpr std::chrono::milliseconds probe_limit{800};
  if (!probe) probe = asr_server_healthy;
  if (!dedicated) co_return co_await probe(probe_limit, false);
  const auto deadline = timings.clock->monotonic_now() + timings.asr_readiness;
  for (;;) {
    if (co_await probe(probe_limit, true)) co_return true;
    if (timings.clock->monotonic_now() >= deadline) co_return false;
    co_await sleep_for(timings.asr_readiness_pause);
  }
}

Task<model_supervisor::SupervisorTimings> local_server_timings(routing::SharedRoutingState state) {
  auto routing = co_await state->lock();
  co_return routing->launch.timings;
}

Task<std::shared_ptr<SpeechState>> routing_speech(routing::SharedRoutingState state) {
  auto routing = co_await state->lock();
  co_return routing->speech;
}

Task<nlohmann::ordered_json> asr_status(routing::SharedRoutingState state) {
  const AsrConfig config = load_asr_config();
  const bool chat_model_available = asr_model_present(AsrModel::chat_model);
  const bool qwen3_installed = asr_model_present(AsrModel::qwen3_asr);
  bool recorded = false;
  std::chrono::milliseconds limit{};
  {
    auto routing = co_await state->lock();
    recorded = routing->asr_server.has_value();
    limit = routing->launch.timings.health_probe;
  }
  LocalServerState server = LocalServerState::down;
  if (recorded) server = co_await probe_asr_server(limit, true);
  nlohmann::ordered_json out;
  out["enabled"] = config.enabled;
  out["language"] = config.language;
  out["chat_model_available"] = chat_model_available;
  out["qwen3_asr_installed"] = qwen3_installed;
  out["qwen3_asr_running"] = server == LocalServerState::up;
  out["qwen3_asr_state"] = local_server_state_name(server);
  out["active_model"] = asr_model_wire_name(config.model);
  co_return out;
}

bool speech_transcription_available() {
  const AsrConfig config = load_asr_config();
  return config.enabled && asr_model_present(config.model);
}

}  // namespace tavrin::models::asr
