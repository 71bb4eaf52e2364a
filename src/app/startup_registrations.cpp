#include "app/startup_registrations.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "app/feature_alerts.hpp"
#include "app/window_zoom.hpp"
#include "auth/codex_auth.hpp"
#include "auth/deep_link.hpp"
#include "auth/personal/cloud.hpp"
#include "auth/personal/startup.hpp"
#include "auth/sign_in_analytics.hpp"
#include "codex/startup.hpp"
#include "core/log.hpp"
#include "models/startup.hpp"
#include "app/tray.hpp"
#include "app/update_transport.hpp"
#include "channels/status/channel_status.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "memory/infra/runtime.hpp"
#include "status/report.hpp"
#include "status/support_error_report.hpp"

namespace tavrin::app {

namespace {

struct KnownGap {
  std::string_view seam;
  std::string_view why;
};

// Seams whose owners are not built yet; each falls back to its least body until its owner registers.
constexpr std::array<KnownGap, 1> kOwnersNotBuilt{{
    {codex::kProtectedActionRunnerSeam,
     "the managed integration service is not built yet; protected actions answer that the approval is "
     "unavailable"},
}};

// Served by the `mcp` mode, not by this process: named here so that the start-up's account is whole.
constexpr std::string_view kMcpToolHandlersSeam =
    "the MCP tool handlers (computer, google, web, scheduled, integrations, memory, recorded workflows)";
constexpr std::string_view kMcpToolHandlersWhy =
    "carried by the mcp mode's own dispatch table; a row whose owner is not built yet answers \"Unknown tool\"";

// The gateway's reports on an agent run's model requests, recorded in that run's diagnostics.
class RunDiagnosticsTracker final : public models::routing::RoutedRequestTracker {
 public:
  explicit RunDiagnosticsTracker(codex::turn::ChatRequestTracker tracker) : tracker_(std::move(tracker)) {}
  void route(std::string_view provider, std::optional<std::string_view> model) override {
    codex::turn::set_chat_request_route(tracker_, provider, model);
  }
  void response(std::uint16_t status, const HttpHeaders& headers, std::optional<std::string_view> model) override {
    codex::turn::record_chat_request_response(tracker_, status, headers, model);
  }
  void stage(std::string_view stage) override { codex::turn::set_chat_request_stage(tracker_, stage); }

 private:
  codex::turn::ChatRequestTracker tracker_;
};

// What the model subsystem takes from its neighbours. Before the gateway starts: an agent run's model
// requests are recorded against its diagnostics.
models::ModelsRegistrations models_registrations() {
  return models::ModelsRegistrations{
      .codex_token_source = auth::codex_token_source(),
      .maker_cloud_sender = auth::personal::maker_cloud_sender(),
      .catalog_transport = auth::personal::managed_catalog_transport(),
      .request_tracking = [](std::string_view kind,
                             const HttpHeaders& headers) -> std::shared_ptr<models::routing::RoutedRequestTracker> {
        auto tracker = codex::turn::track_routed_chat_request(kind, headers);
        if (!tracker) return nullptr;
        return std::make_shared<RunDiagnosticsTracker>(std::move(*tracker));
      },
      // Transcription's failures reach the user the way the chat runtime's do.
      .speech_alerts =
          models::asr::FeatureAlerts{
              .report = [](std::string_view key, std::string_view title,
                           std::string_view body) { codex::report_feature_broken(key, title, body); },
              .clear =
                  [](std::string_view key) {
                    codex::clear_feature_broken(key);
                    return true;
                  },
          },
  };
}

// Device key failures go to analytics under the consent taken before the operation; an event whose consent
// changed meanwhile is dropped. The first cloud success after a sign-in goes there too, reported once.
auth::personal::PersonalRegistrations personal_registrations(const platform::framework::AppHandle& app) {
  return auth::personal::PersonalRegistrations{
      .key_store_analytics =
          auth::personal::KeyStoreAnalytics{
              .capture_context = [app]() -> std::optional<auth::personal::CaptureContextRef> {
                auto state = app.try_state<analytics::AnalyticsState>();
                if (!state) return std::nullopt;
                std::lock_guard lock(state->mutex);
                if (!state->persisted.analytics_enabled) return std::nullopt;
                return auth::personal::CaptureContextRef{
                    std::make_shared<const analytics::CaptureContext>(analytics::current_capture_context(*state))};
              },
              .capture = [app](const auth::personal::CaptureContextRef& taken, const nlohmann::json& properties) {
                auto state = app.try_state<analytics::AnalyticsState>();
                if (!state) return false;
                const auto* context = static_cast<const analytics::CaptureContext*>(taken.context.get());
                if (context == nullptr) return true;
                std::lock_guard lock(state->mutex);
                analytics::capture_personal_event(*state, context->consent_epoch, "personal_v2_key_store_failure",
                                                  properties);
                return true;
              },
          },
      .first_cloud_success =
          [app](const auth::personal::CloudOperation& operation) {
            if (auto state = app.try_state<analytics::AnalyticsState>()) {
              analytics::claim_first_cloud_success(*state, operation.session_id.bytes, operation.operation);
            }
          },
  };
}

// What the agent runtime's chat path takes from its neighbours; the protected action runner has no owner
// yet.
codex::CodexRegistrations codex_registrations(const platform::framework::AppHandle& app) {
  return codex::CodexRegistrations{
      .feature_alert_presenter = feature_alert_presenter(app),
      // A failed run's report carries the public support error, its redacted text kept for feedback.
      .support_error_recorder =
          [](std::string_view thread_id, std::string_view failure) {
            return nlohmann::json(status::public_support_error(thread_id, failure));
          },
      .protected_action_runner = {},
  };
}

}  // namespace

std::vector<MissingRegistration> explain_missing_registrations(const std::vector<std::string>& missing) {
  std::vector<MissingRegistration> explained;
  for (const std::string& seam : missing) {
    MissingRegistration entry{.seam = seam, .why = {}, .fault = true};
    for (const KnownGap& gap : kOwnersNotBuilt) {
      if (gap.seam == seam) {
        entry.why = std::string(gap.why);
        entry.fault = false;
      }
    }
    if (entry.fault) entry.why = "its owner is built but the desktop start-up did not wire it";
    explained.push_back(std::move(entry));
  }
  explained.push_back({.seam = std::string(kMcpToolHandlersSeam), .why = std::string(kMcpToolHandlersWhy), .fault = false});
  return explained;
}

// What the status report reads of the memory runtime, the tray and the updater.
status::StatusFactSources status_fact_sources() {
  status::StatusFactSources sources;
  sources.memory = [](const platform::framework::AppHandle& app) {
    status::MemoryFacts facts;
    facts.running = app.try_state<memory::MemoryRuntime>() != nullptr;
    // The digest, recap and backfill timers start with the memory runtime; the activity summaries come
    // with the Time machine, which does not run here yet.
    facts.background_jobs = facts.running;
    if (auto bridge = app.try_state<mcp_memory::MemoryBridge>()) facts.bridge_port = bridge->port;
    return facts;
  };
  sources.launch_at_login = [](const platform::framework::AppHandle& app) { return read_launch_at_login(app); };
  sources.messaging = [] { return channels::status::messaging_channel_status(); };
  sources.update_endpoint = []() -> std::optional<std::string> {
    auto config = app_updater_config();
    if (config.endpoints.empty()) return std::nullopt;
    return config.endpoints.front();
  };
  return sources;
}

std::vector<MissingRegistration> register_startup_seams(const platform::framework::AppHandle& app) {
  auth::register_sign_in_analytics([app] { return app.try_state<analytics::AnalyticsState>(); });
  auth::register_main_window_revealer([](const platform::framework::AppHandle& shown) { return reveal_main_window(shown); });
  status::register_status_fact_sources(status_fact_sources());
  std::vector<std::string> missing = auth::personal::register_personal_startup(personal_registrations(app));
  std::vector<std::string> models_missing = models::register_models_startup(models_registrations());
  missing.insert(missing.end(), models_missing.begin(), models_missing.end());
  std::vector<std::string> codex_missing = codex::register_codex_startup(codex_registrations(app));
  missing.insert(missing.end(), codex_missing.begin(), codex_missing.end());
  return explain_missing_registrations(missing);
}

void log_missing_registrations(const std::vector<MissingRegistration>& missing) {
  for (const MissingRegistration& entry : missing) {
    if (entry.fault) {
      log_error("setup", "registration missing, a fault: {}: {}", entry.seam, entry.why);
    } else {
      log_warn("setup", "registration missing: {}: {}", entry.seam, entry.why);
    }
  }
}

}  // namespace tavrin::app
