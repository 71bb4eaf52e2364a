#include "status/report_items.hpp"

#include <filesystem>
#include <utility>

#include "models/asr/config.hpp"
#include "models/install/catalog.hpp"
#include "models/routing/strategy.hpp"
#include "platform/framework/status_notifier.hpp"
#include "platform/tree_containment.hpp"
#include "status/groups.hpp"
#include "status/redaction.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;
using platform::framework::AppHandle;

ServerState server_state(const nlohmann::ordered_json& status, const char* member) {
  auto it = status.find(member);
  if (it == status.end() || !it->is_string()) return ServerState::not_responding;
  const std::string& state = it->get_ref<const std::string&>();
  if (state == "up") return ServerState::responding;
  if (state == "loading") return ServerState::loading;
  return ServerState::not_responding;
}

struct TaskCell {
  std::string_view id;
  std::string_view label;
  std::optional<std::chrono::seconds> max_age;
  ItemStatus error_status;
  enum class Runs { always, with_memory, source_watchers, recap, activity } runs = Runs::with_memory;
};

constexpr TaskCell kMemoryCells[] = {
    // The vault database is required whether or not the memory runtime came up: one that never opened says so.
    {"memory-vault-db", "Memory vault database", std::chrono::seconds(31'536'000), ItemStatus::error,
     TaskCell::Runs::always},
    {"memory-vault-watcher", "Vault watcher", std::chrono::seconds(120), ItemStatus::warning},
    {"memory-source-watchers", "Source watchers", std::chrono::seconds(120), ItemStatus::warning,
     TaskCell::Runs::source_watchers},
    {"memory-digest-job", "Memory digest job", std::chrono::seconds(25'200), ItemStatus::warning},
    {"memory-recap-job", "Daily recap job", std::chrono::seconds(90'000), ItemStatus::warning, TaskCell::Runs::recap},
    {"memory-activity-job", "Activity summaries job", std::chrono::seconds(3'600), ItemStatus::warning,
     TaskCell::Runs::activity},
    {"memory-embedding-backfill-job", "Embedding backfill job", std::chrono::seconds(1'800), ItemStatus::warning},
};

constexpr TaskCell kTimelineCells[] = {
    {"timeline-frames", "Time machine frame capture", std::chrono::seconds(300), ItemStatus::error},
    {"timeline-persistence", "Time machine frame persistence", std::chrono::seconds(300), ItemStatus::error},
    {"timeline-loopback", "System audio loopback", std::nullopt, ItemStatus::warning},
    {"timeline-meeting-detector", "Meeting detector", std::chrono::seconds(15), ItemStatus::error},
};

ProviderRegistryState registry_state(const models::providers::ProviderRegistry& registry) {
  using State = models::providers::ProviderIdSet::State;
  switch (registry.id_set.state) {
    case State::unreadable: return ProviderRegistryState::corrupt;
    case State::ids: return ProviderRegistryState::restored;
    case State::none: break;
  }
  return ProviderRegistryState::loaded;
}

// The tray: whether it was installed, and whether the desktop shows it.
StatusItem tray_item(const StatusCells& cells, const AppHandle& app) {
  StatusItem item = status_cell_item(cells, "tray", "System tray", "No tray startup failure has been recorded.",
                                     "tray_ok", "The system tray failed to start.", "tray_failed");
  auto published = app.try_state<platform::framework::TrayPublication>();
  if (item.status != ItemStatus::ok || !published) return item;
  const platform::framework::TrayHostReport desktop = published->report();
  using platform::framework::TrayHostState;
  if (desktop.state == TrayHostState::registered || desktop.state == TrayHostState::connecting) return item;
  item.status = ItemStatus::warning;
  item.detail =
      "The desktop shows no tray icon: it needs a tray host on the session bus (KDE Plasma, XFCE, LXQt, Cinnamon, "
      "MATE, or GNOME with its AppIndicator extension). The tray menu stays reachable through tavrin-bridge.";
  item.detail_code = "tray_not_shown";
  item.error = redact_home_paths(desktop.detail);
  return item;
}

template <class T>
T value_or_busy(const GuardedOutcome<T>& outcome, auto busy, auto failed) {
  if (auto* value = std::get_if<T>(&outcome)) return *value;
  if (auto* failure = std::get_if<ProbeFailed>(&outcome)) return failed(failure->text);
  return busy();
}

// What this build can install: a download without a pinned digest is refused before it starts.
bool runtime_is_pinned(const models::install::InstallSources& pinned) { return !pinned.llama_archive.sha256.empty(); }

// The local chat model's file, the vision projector beside it and the embedding model.
void add_model_file_items(std::vector<StatusItem>& items, const ReportFacts& facts,
                          const models::install::InstallSources& pinned, const models::LocalModelSpec& chat_model) {
  const bool runtime_pinned = runtime_is_pinned(pinned);
  std::optional<std::string> chat_id;  // the chat model the user chose, if any
  if (auto it = facts.runtime_json.find("chat_model_id"); it != facts.runtime_json.end() && it->is_string()) {
    chat_id = it->get<std::string>();
  }
  if (facts.preflight_missing) {
    items.push_back(probe_timeout_item("chat-model", "Chat model"));
  } else {
    // Where the model was expected is said for what is not installed, whatever the warning below makes of it.
    const auto chat_files = models::install::chat_model_files(pinned, chat_model.id);
    StatusItem chat = add_expected_path_detail(
        uninstallable_item(chat_model_item(facts.chat_installed, facts.chat_installed, facts.local_chat, chat_id),
                           runtime_pinned && chat_files && !chat_files->chat.sha256.empty(), {}),
        models::install::local_model_file_path(chat_model));
    if ((*facts.preflight_seen)->chat_model.fell_back) {
      chat = set_status_issue(std::move(chat),
                              "model.txt contains an invalid or unknown model selection, so the default chat model is "
                              "being used.",
                              "chat_model_config_fallback");
    }
    items.push_back(std::move(chat));
  }
  // Only a chat model that is installed or chosen has a projector to miss: a user of cloud chat alone gets no row.
  const bool chat_model_configured = facts.chat_installed || chat_id.has_value();
  if (auto projector = models::chat_mmproj_path(chat_model); projector && (facts.preflight_missing || chat_model_configured)) {
    if (facts.preflight_missing) {
      items.push_back(probe_timeout_item("vision-projector", "Vision projector"));
    } else {
      items.push_back(add_expected_path_detail(
          runtime_prerequisite_item("vision-projector", "Vision projector",
                                    status_flag(facts.runtime_json, "mmproj_present"),
                                    "The vision projector is missing. Reinstall the chat model to restore image "
                                    "understanding.",
                                    "vision_projector_missing", FixAction::install_chat_model(), std::nullopt),
          projector));
    }
  }
  if (!facts.preflight_missing) {
    std::optional<std::string> embed_id;
    if (auto it = facts.runtime_json.find("embed_model_id"); it != facts.runtime_json.end() && it->is_string()) {
      embed_id = it->get<std::string>();
    }
    const MemoryFacts& memory = facts.memory;
    if (memory.embedding_provider && !facts.embedding_installed) {
      // Another provider embeds the memory: the on-device model is not needed, and its absence is no fault.
      StatusItem item = status_item(
          "embedding-model", "Embedding model", ItemStatus::ok,
          "Memory search embeds through the provider " + memory.embedding_provider->first + " (model " +
              memory.embedding_provider->second + "); the on-device embedding model is not needed.",
          "embed_provider_configured", std::nullopt, std::nullopt);
      item.detail_args = DetailArgs{{"provider", memory.embedding_provider->first},
                                    {"model", memory.embedding_provider->second}};
      items.push_back(std::move(item));
    } else {
      items.push_back(uninstallable_item(
          embedding_model_item(facts.embedding_installed, std::move(embed_id), models::embed_model_path(),
                               (*facts.preflight_seen)->embedding_fell_back),
          runtime_pinned && !pinned.embed_model.sha256.empty(),
          "Choose an embedding provider for memory (set_embedding_config), or put the model file in place by "
          "hand."));
    }
  } else {
    items.push_back(probe_timeout_item("embedding-model", "Embedding model"));
  }
}

}  // namespace

bool status_flag(const nlohmann::ordered_json& object, const char* member) {
  auto it = object.find(member);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

StatusItem diagnostic_timeout(std::string_view id, std::string_view label) {
  StatusItem item = probe_timeout_item(id, label);
  item.visibility = Visibility::diagnostic;
  return item;
}

void add_core_account_items(std::vector<StatusItem>& items, const ReportFacts& facts,
                            const models::install::InstallSources& pinned, const StatusCells& cells,
                            const AppHandle& app) {
  const nlohmann::ordered_json& runtime_json = facts.runtime_json;
  items.push_back(local_runtime_item(LocalRuntimeInstallState{
      .layout_version = runtime_json.contains("runtime_version") && runtime_json["runtime_version"].is_string()
                            ? std::optional<std::string>(runtime_json["runtime_version"].get<std::string>())
                            : std::nullopt,
      .installed = status_flag(runtime_json, "runtime_present"),
      .verification_required =
          status_flag(runtime_json, "runtime_on_disk") && !status_flag(runtime_json, "runtime_present")}));
  items.back() = uninstallable_item(std::move(items.back()), runtime_is_pinned(pinned),
                                    "Put llama.cpp's llama-server into Tavrin's llama folder by hand, or use a "
                                    "build that pins its downloads.");
  items.push_back(vulkan_item());
  if (facts.curl_seen) {
    items.push_back(system_curl_item(*facts.curl_seen));
  } else {
    items.push_back(probe_timeout_item("system-curl", "System curl"));
  }
  const CloudProbeOutcome cloud_result = facts.cloud_outcome_seen.value_or(CloudProbeOutcome::TimedOut);
  items.push_back(cloud_reachability_item(cloud_outcome(cloud_result)));
  if (facts.cloud_error) items.back().error = redact_home_paths(*facts.cloud_error);
  items.push_back(update_feed_item(facts.update_seen.value_or(UpdateFeedOutcome::timed_out)));
  if (facts.update_error) items.back().error = redact_home_paths(*facts.update_error);
  if (!facts.preflight_missing) {
    items.push_back(
        account_item((*facts.preflight_seen)->account_state, cloud_result == CloudProbeOutcome::AuthRejected));
  } else {
    items.push_back(probe_timeout_item("account", "Tavrin account"));
  }
  {
    // A check that did not answer in time reads as a failed one, with that for its text.
    const StorageCheckResult storage = facts.profile_storage_seen
                                           ? *facts.profile_storage_seen
                                           : StorageCheckResult{.write_error = "storage probe timed out"};
    items.push_back(storage_check_item("app-data-storage", "Tavrin app-data storage", storage));
    if (auto cleanup = storage_cleanup_item("app-data-storage-cleanup", "Tavrin app-data storage cleanup", storage)) {
      items.push_back(std::move(*cleanup));
    }
  }
  items.push_back(sqlite_check_item("app-db", "Application database", facts.app_db_seen));
  if (facts.autostart_seen) {
    items.push_back(autostart_item(value_or_busy<AutostartState>(
        *facts.autostart_seen,
        [] { return AutostartState(std::string("launch-at-login query is already in progress")); },
        [](const std::string& text) { return AutostartState(text); })));
  } else {
    // A query that did not answer in time is a failed read of the state, as any other failure is.
    items.push_back(autostart_item(AutostartState(std::string("launch-at-login query timed out"))));
  }
  items.push_back(tray_item(cells, app));
  items.push_back(status_cell_item(cells, "notifications", "Notifications",
                                   "No notification delivery failure has been recorded.", "notifications_ok",
                                   "A notification could not be delivered.", "notifications_failed"));
  // Which mechanism holds in this process, whatever the cell recorded at start-up.
  items.push_back(containment_item(cells, platform::containment_mechanism()));
  items.push_back(secrets_permissions_item());
}

StatusItem containment_item(const StatusCells& cells, platform::ContainmentMechanism mechanism) {
  constexpr std::string_view kSubreaperHolds =
      "Child processes are contained by a child subreaper: every process that a child starts ends with it, also one "
      "that moved to a session or process group of its own.";
  constexpr std::string_view kGroupsHold =
      "No child subreaper could be set up, so only process groups contain the children: a process that a child starts "
      "in a session of its own may outlive the app.";
  StatusItem item = status_cell_item(cells, "job-object", "Child-process containment", kSubreaperHolds,
                                     "job_object_ok", kGroupsHold, "job_object_failed");
  const bool subreaper = mechanism == platform::ContainmentMechanism::child_subreaper;
  item.detail_args = DetailArgs{{"mechanism", subreaper ? "child subreaper" : "process groups"}};
  if (item.status == ItemStatus::ok && !subreaper) item.detail = std::string(kGroupsHold);
  return item;
}

void add_agent_chat_items(std::vector<StatusItem>& items, const ReportFacts& facts) {
  // A check still running for another report has no answer for this one, as one that ran out of time.
  if (facts.mcp_seen && !std::holds_alternative<ProbeBusy>(*facts.mcp_seen)) {
    items.push_back(mcp_registration_item(value_or_busy<McpRegistrationOutcome>(
        *facts.mcp_seen, [] { return McpRegistrationOutcome{}; },
        [](const std::string& text) {
          return McpRegistrationOutcome{.kind = McpRegistrationOutcome::Kind::unverified, .error = text};
        })));
  } else {
    items.push_back(diagnostic_timeout("tavrin-mcp", "Tavrin MCP toolkit"));
  }
  // The items that read the preflight are timeout items without it.
  if (facts.preflight_missing) {
    items.push_back(router_item({}, true));
  } else if (!facts.routed || !facts.routing_state) {
    items.push_back(with_strategy_notice(router_item({}, true), (*facts.preflight_seen)->strategies.notice));
  } else {
    const nlohmann::ordered_json& routing_json = facts.routing_json;
    RouterStatusSnapshot router;
    router.listening = status_flag(routing_json, "running");
    router.ready = status_flag(routing_json, "healthy");
    if (auto it = routing_json.find("last_router_start_error"); it != routing_json.end() && it->is_string()) {
      router.last_start_error = it->get<std::string>();
    }
    StatusItem router_status = router_item(router, false);
    // A router that is not serving says why in the words of its health request and its last start.
    if (router_status.status != ItemStatus::ok && facts.health_texts.router) {
      router_status.error = redact_home_paths(*facts.health_texts.router);
    }
    items.push_back(with_strategy_notice(std::move(router_status), (*facts.preflight_seen)->strategies.notice));
  }
  // The registry's row is the preflight's load: a slow provider check does not make it unknown.
  items.push_back(facts.preflight_missing
                      ? diagnostic_timeout("provider-registry", "Provider registry")
                      : provider_registry_item(registry_state((*facts.preflight_seen)->provider_registry)));
  if (facts.providers_seen && facts.providers_seen->results) {
    const std::vector<ProviderCheckResult>& results = *facts.providers_seen->results;
    items.push_back(active_provider_item(results, overall_provider_outcome(results)));
  }
}

void add_model_items(std::vector<StatusItem>& items, const ReportFacts& facts,
                     const models::install::InstallSources& pinned, const models::LocalModelSpec& chat_model) {
  items.push_back(harness_detection_item("harness-codex", "Codex runtime", facts.harness.record, facts.harness.age));
  add_model_file_items(items, facts, pinned, chat_model);
  if (facts.embedding_installed) {
    std::optional<std::string> embed_log;
    const ServerState embed_server = server_state(facts.routing_json, "embed_state");
    if (embed_server == ServerState::not_responding) embed_log = facts.health_texts.embed;
    items.push_back(
        model_load_failure_item(model_server_item("embed-server", "Embedding model server", embed_server), embed_log));
  }
  const ServerState chat_server = server_state(facts.routing_json, "chat_state");
  std::optional<std::string> chat_log;
  if (chat_server == ServerState::not_responding) chat_log = facts.health_texts.chat;
  if (facts.chat_installed) items.push_back(chat_server_item(facts.local_chat, chat_server, chat_log));
  if (const auto& storage = facts.chats_storage_seen) {
    items.push_back(storage_check_item("artifact-store", "Artifact blob store", *storage));
    if (auto cleanup = storage_cleanup_item("artifact-store-cleanup", "Artifact blob store cleanup", *storage)) {
      items.push_back(std::move(*cleanup));
    }
  } else {
    items.push_back(diagnostic_timeout("artifact-store", "Artifact blob store"));
  }
}

void add_memory_search_items(std::vector<StatusItem>& items, const ReportFacts& facts, const StatusCells& cells,
                             const StatusFactSources& sources) {
  const MemoryFacts& memory = facts.memory;
  StatusItem bridge_item =
      task_status_item(cells, "memory-bridge", "Memory bridge", memory.running, std::chrono::seconds(31'536'000),
                       ItemStatus::error);
  items.push_back(memory_bridge_live_item(
      std::move(bridge_item), facts.bridge_seen.value_or(BridgeLiveOutcome{BridgeLiveOutcome::Kind::timed_out, {}})));
  // The activity summaries summarise what the Time machine captures: without capture they do not run.
  const bool capture_on = sources.timeline && sources.timeline().capture_on;
  for (const TaskCell& cell : kMemoryCells) {
    std::optional<std::chrono::milliseconds> max_age;
    if (cell.max_age) max_age = *cell.max_age;
    bool expected = memory.running;
    switch (cell.runs) {
      case TaskCell::Runs::always: expected = true; break;
      case TaskCell::Runs::with_memory: break;
      case TaskCell::Runs::source_watchers: expected = expected && memory.source_watchers; break;
      case TaskCell::Runs::recap: expected = expected && memory.recap_job; break;
      case TaskCell::Runs::activity: expected = expected && memory.activity_job && capture_on; break;
    }
    items.push_back(task_status_item(cells, cell.id, cell.label, expected, max_age, cell.error_status));
  }
  if (const auto& layout = facts.vault_seen) {
    items.push_back(vault_layout_item(*layout));
  } else {
    items.push_back(diagnostic_timeout("memory-vault-layout", "Vault layout"));
  }
}

void add_voice_input_items(std::vector<StatusItem>& items, const ReportFacts& facts,
                           const models::install::InstallSources& pinned, const models::LocalModelSpec& chat_model) {
  const auto& spoken = facts.spoken;
  SpeechSettingsSnapshot speech_settings;
  if (spoken && *spoken) {
    const nlohmann::ordered_json& asr = **spoken;
    speech_settings.voice_enabled = status_flag(asr, "enabled");
    speech_settings.chat_model_installed = status_flag(asr, "chat_model_available");
    speech_settings.speech_model_installed = status_flag(asr, "qwen3_asr_installed");
    speech_settings.speech_server = server_state(asr, "qwen3_asr_state");
    if (auto it = asr.find("active_model"); it != asr.end() && it->is_string()) speech_settings.backend = it->get<std::string>();
  }
  if (!spoken) {
    // The speech status did not answer in time: neither row can say what voice input does.
    items.push_back(probe_timeout_item("asr-model", "Speech recognition model"));
    items.push_back(model_load_failure_item(probe_timeout_item("asr-server", "Speech recognition server"),
                                            facts.health_texts.asr));
    return;
  }
  const ServerState chat_server = server_state(facts.routing_json, "chat_state");
  std::optional<std::string> chat_log;
  if (chat_server == ServerState::not_responding) chat_log = facts.health_texts.chat;
  std::optional<std::string> speech_log;
  if (speech_settings.speech_server == ServerState::not_responding) speech_log = facts.health_texts.asr;
  StatusItem speech_model = uninstallable_item(asr_model_item(speech_settings, facts.local_chat),
                                               runtime_is_pinned(pinned) && !pinned.asr_model.sha256.empty() &&
                                                   !pinned.asr_mmproj.sha256.empty(),
                                               {});
  // A speech status that failed stands in as its defaults: the row keeps why it could not be read.
  if (facts.speech_error) speech_model.error = *facts.speech_error;
  if (!facts.preflight_missing) {
    // Where the first file voice input needs was expected: the chat model's when it transcribes with it.
    speech_model =
        add_expected_path_detail(std::move(speech_model), missing_speech_model_file(speech_settings, chat_model));
  }
  items.push_back(std::move(speech_model));
  if (facts.speech_error) {
    // Nothing says what the speech server does: it is reported as not answering, with what its probe saw.
    items.push_back(model_load_failure_item(
        model_server_item("asr-server", "Speech recognition server", ServerState::not_responding),
        facts.health_texts.asr));
    return;
  }
  if (auto asr = asr_server_item(speech_settings, facts.local_chat, chat_server, chat_log, speech_log)) {
    items.push_back(std::move(*asr));
  }
}

void add_time_machine_items(std::vector<StatusItem>& items, const ReportFacts& facts, const StatusCells& cells,
                            const TimelineFacts& timeline_now) {
  items.push_back(onnx_runtime_item());
  for (const TaskCell& cell : kTimelineCells) {
    std::optional<std::chrono::milliseconds> max_age;
    if (cell.max_age) max_age = *cell.max_age;
    items.push_back(task_status_item(cells, cell.id, cell.label, facts.capturing, max_age, cell.error_status));
  }
  items.push_back(sqlite_check_item("recall-db", "Time machine database", facts.timeline_db_seen));
  items.push_back(timeline_audio_item(timeline_now.capture_on, timeline_now.audio));
  if (auto transcription = timeline_transcription_item(timeline_now.capture_on, timeline_now.audio)) {
    items.push_back(std::move(*transcription));
  }
}

void add_workflow_items(std::vector<StatusItem>& items, const ReportFacts& facts, bool capture_on,
                        const BrowserChannelFacts& browser_channel) {
  if (const auto& checked = facts.ui_automation_seen) {
    for (StatusItem& item : desktop_session_items(*checked)) items.push_back(std::move(item));
    items.push_back(sound_server_item(*checked, capture_on));
  } else {
    for (auto [id, label] : {std::pair{"x-display", "X display"}, std::pair{"xtest", "XTest input extension"},
                             std::pair{"atspi-bus", "Accessibility bus (AT-SPI)"},
                             std::pair{"sound-server", "Sound server (PulseAudio)"}}) {
      items.push_back(diagnostic_timeout(id, label));
    }
  }
  if (const auto& scan = facts.corpus_seen) {
    items.push_back(workflow_corpus_item(*scan));
  } else {
    items.push_back(diagnostic_timeout("workflow-corpus", "Workflow corpus"));
  }
  items.push_back(browser_channel_item(browser_channel));
}

void add_integration_items(std::vector<StatusItem>& items, const ReportFacts& facts) {
  if (facts.messaging_seen) {
    const auto& answer = *facts.messaging_seen;
    if (!answer) {
      items.push_back(probe_timeout_item("channels-unavailable", "Messaging"));
    } else if (!*answer) {
      items.push_back(integrations_item("channels-unavailable", answer->error().what(), "channels"));
    } else {
      for (StatusItem& item : channel_status_items(**answer)) items.push_back(std::move(item));
    }
  } else {
    items.push_back(integrations_item("channels-unavailable", "messaging status is unavailable", "channels"));
  }
  if (facts.google_services) {
    const nlohmann::json& services = *facts.google_services;
    if (services.is_object()) {
      // One row per service the check answered for: a service the group table does not know fails the
      // report rather than going unseen.
      for (auto it = services.begin(); it != services.end(); ++it) items.push_back(google_service_item(it.key(), *it));
    } else if (services.is_string()) {
      // The check answers in words when it has no services to give (busy, not set up): those words are why.
      items.push_back(integrations_item("google-unavailable", services.get_ref<const std::string&>(), "integration"));
    } else {
      items.push_back(integrations_item("google-unavailable", "Google status response was not an object", "integration"));
    }
  } else {
    items.push_back(integrations_item("google-unavailable", "Google integration status is unavailable", "integration"));
  }
}

}  // namespace tavrin::status
