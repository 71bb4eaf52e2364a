// The status report's two halves inside the status library: the facts its probe stages gather, and the
// item groups built from them in the report's order.
//
//   ReportFacts facts;  // filled stage by stage
//   add_core_account_items(items, facts, pinned, cells, app);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/chat_models.hpp"
#include "models/install/sources.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/mod.hpp"
#include "platform/tree_containment.hpp"
#include "status/catalog_probe.hpp"
#include "status/local_probes.hpp"
#include "status/network_probes.hpp"
#include "status/preflight.hpp"
#include "status/report.hpp"
#include "status/runners.hpp"
#include "status/state.hpp"

namespace tavrin::status {

// The reachability of the providers the settings and the recent chats route to.
struct ProvidersFacts {
  std::optional<std::vector<ProviderCheckResult>> results;
};

// The combined error texts of the routing server's and the local servers' health requests, each with the
// server's last start error and its log's error lines; a server not asked has only its start error.
struct ServerHealthTexts {
  std::optional<std::string> router, chat, embed, asr;
};

// Every answer the probe stages stored for the items; an empty optional is a probe that did not answer in
// its stage's time.
struct ReportFacts {
  // The context and the preflight.
  models::routing::SharedRoutingState routing_state;
  SignInState sign_in = SignInState::signed_out;
  MemoryFacts memory;
  bool capturing = false;
  HarnessFacts harness;
  std::optional<Result<StatusPreflight>> preflight_seen;
  bool preflight_missing = true;
  bool codex_configured = false;
  // The stage of eleven.
  nlohmann::ordered_json runtime_json;
  std::optional<std::optional<nlohmann::ordered_json>> routed;
  std::optional<std::optional<nlohmann::ordered_json>> spoken;
  // A status read that failed: its defaults stand in `routed` or `spoken`, and its text here.
  std::optional<std::string> routing_error;
  std::optional<std::string> speech_error;
  std::optional<CloudProbeOutcome> cloud_outcome_seen;
  std::optional<UpdateFeedOutcome> update_seen;
  // A cloud or update check that threw: its outcome stands as unreachable, and its text here.
  std::optional<std::string> cloud_error;
  std::optional<std::string> update_error;
  std::optional<ProvidersFacts> providers_seen;
  std::optional<Result<bool>> codex_use_seen;
  std::optional<CurlProbeResult> curl_seen;
  // None when no messaging source was handed over.
  std::optional<std::optional<Result<nlohmann::json>>> messaging_seen;
  std::optional<nlohmann::json> google_services;
  std::optional<GuardedOutcome<McpRegistrationOutcome>> mcp_seen;
  // The stage of four.
  std::optional<StorageCheckResult> profile_storage_seen;
  SqliteCheckOutcome app_db_seen;
  SqliteCheckOutcome timeline_db_seen;
  std::optional<BridgeLiveOutcome> bridge_seen;
  // The normalised status reads and the local servers' health.
  nlohmann::ordered_json routing_json;
  bool local_chat = false;
  bool chat_installed = false;
  bool embedding_installed = false;
  ServerHealthTexts health_texts;
  // The stage of five and the desktop check.
  std::optional<WorkflowCorpusScan> corpus_seen;
  std::optional<VaultLayoutReport> vault_seen;
  std::optional<StorageCheckResult> chats_storage_seen;
  std::optional<GuardedOutcome<AutostartState>> autostart_seen;
  std::optional<CuaProbeResult> ui_automation_seen;
};

// A boolean member of a status read; absent or of another type reads as false.
bool status_flag(const nlohmann::ordered_json& object, const char* member);

// Core & Account.
void add_core_account_items(std::vector<StatusItem>& items, const ReportFacts& facts,
                            const models::install::InstallSources& pinned, const StatusCells& cells,
                            const platform::framework::AppHandle& app);
// Agent Chat up to the ChatGPT authorization, which the report waits for itself.
// The containment row: which mechanism holds (`mechanism`, in its detail arguments and its text).
StatusItem containment_item(const StatusCells& cells, platform::ContainmentMechanism mechanism);
void add_agent_chat_items(std::vector<StatusItem>& items, const ReportFacts& facts);
// Agent Chat from the Codex runtime on: the models, their servers and the artifact store.
void add_model_items(std::vector<StatusItem>& items, const ReportFacts& facts,
                     const models::install::InstallSources& pinned, const models::LocalModelSpec& chat_model);
void add_memory_search_items(std::vector<StatusItem>& items, const ReportFacts& facts, const StatusCells& cells,
                             const StatusFactSources& sources);
void add_voice_input_items(std::vector<StatusItem>& items, const ReportFacts& facts,
                           const models::install::InstallSources& pinned, const models::LocalModelSpec& chat_model);
// Time machine up to its screen text recognizer, which the report waits for itself.
void add_time_machine_items(std::vector<StatusItem>& items, const ReportFacts& facts, const StatusCells& cells,
                            const TimelineFacts& timeline_now);
void add_workflow_items(std::vector<StatusItem>& items, const ReportFacts& facts, bool capture_on,
                        const BrowserChannelFacts& browser_channel);
void add_integration_items(std::vector<StatusItem>& items, const ReportFacts& facts);

StatusItem diagnostic_timeout(std::string_view id, std::string_view label);

}  // namespace tavrin::status
