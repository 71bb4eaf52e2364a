#include "cua/pipeline/desktop_pipeline.hpp"

#include <nlohmann/json.hpp>

#include "cua/presentation/escape_shortcut.hpp"
#include "cua/session_state.hpp"
#include "cua/target_policy.hpp"

namespace tavrin::cua::pipeline {

namespace {

using nlohmann::json;
using presentation::FeedbackOutcome;
using presentation::OverlayStateRef;

class UnavailableDesktopTools : public DesktopTools {
 public:
  Task<ToolAnswer> computer_tool_dispatch(const ComputerToolCall&, json) override {
    co_return fail(std::string(kNoDesktopToolsText));
  }
  Task<Result<ComputerWindow>> find_target_window(std::optional<std::uint32_t>, std::optional<std::string>) override {
    co_return fail(std::string(kNoDesktopToolsText));
  }
  Result<std::vector<ComputerWindow>> matching_open_windows(const std::string&) override {
    return fail(std::string(kNoDesktopToolsText));
  }
};

class BrokerPresentation : public presentation::PresentationBroker {
 public:
  explicit BrokerPresentation(std::weak_ptr<ComputerUseBrokerState> broker) : broker_(std::move(broker)) {}

  presentation::OverlayPresentation overlay_snapshot() override {
    auto broker = broker_.lock();
    return broker ? cua::overlay_snapshot(*broker) : presentation::OverlayPresentation{};
  }
  void stop_all_sessions(std::chrono::steady_clock::time_point now, std::optional<std::string> agent_text) override {
    if (auto broker = broker_.lock()) cua::stop_all_sessions(*broker, now, std::move(agent_text));
  }

 private:
  std::weak_ptr<ComputerUseBrokerState> broker_;
};

// What the call acts on, as the policy judges it.
struct ActionTarget {
  std::optional<std::pair<double, double>> point;
  std::string label;
  std::optional<std::string_view> denial;
  std::optional<std::uint32_t> window_id;
};

// While held, the program's Escape shortcut is lent to this call's own key press; giving it back runs
// however the call ends, also when a stop drops it mid-wait.
struct EscapeLoan {
  OverlayStateRef overlays;
  AbandonFlag flag;
  bool held = false;
  ~EscapeLoan() {
    if (held) presentation::resume_escape_shortcut(overlays, flag);
  }
};

std::string string_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_string_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint32_t> window_id_member(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("window_id");
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < 0 || value > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> window_denial(const ComputerWindow& window) {
  if (window.protected_program) return kProtectedAppText;
  return protected_app_denial(window.app, window.process);
}

// Protected applications never show up in a window listing.
void drop_protected_windows(ToolAnswer& answer) {
  if (!answer || !answer->is_object()) return;
  auto windows = answer->find("windows");
  if (windows == answer->end() || !windows->is_array()) return;
  json kept = json::array();
  for (json& window : *windows) {
    if (!protected_app_denial(string_member(window, "app"), string_member(window, "process"))) {
      kept.push_back(std::move(window));
    }
  }
  *windows = std::move(kept);
}

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }

Task<void> resume_escape_blocking(std::weak_ptr<presentation::ComputerUseOverlayState> weak, AbandonFlag flag) {
  auto resume = [weak, flag] {
    if (auto o = weak.lock()) presentation::resume_escape_shortcut(o, flag);
  };
  co_await run_blocking(std::move(resume));
}

}  // namespace

std::shared_ptr<DesktopTools> unavailable_desktop_tools() { return std::make_shared<UnavailableDesktopTools>(); }

std::shared_ptr<presentation::PresentationBroker> broker_presentation(std::weak_ptr<ComputerUseBrokerState> broker) {
  return std::make_shared<BrokerPresentation>(std::move(broker));
}

Task<ToolAnswer> run_desktop_tool_call(std::shared_ptr<ComputerUseBrokerState> state, OverlayStateRef overlays,
                                       std::shared_ptr<DesktopTools> tools, ComputerToolCall call, json arguments) {
  {
    std::lock_guard lock(state->mutex);
    if (!state->policy.enabled) co_return failure(kPolicyOffText);
  }

  auto claim = claim_desktop_for_session(state, call.session_id, call.abandoned, call.caller_socket);
  record_desktop_result(*state, call.session_id,
                        claim ? std::nullopt : std::optional<std::string>(claim.error().what()));
  if (!claim) co_return fail(std::move(claim.error()));
  // Released in reverse order of these declarations: the lent Escape, the in-flight record, the claim.
  const std::shared_ptr<platform::FileLock> claim_lock = std::move(*claim);

  auto registered = register_inflight_action(state, claim_lock, call.abandoned, /*wake_overlays=*/true);
  if (!registered) co_return fail(std::move(registered.error()));
  const InflightGuard guard = std::move(*registered);

  presentation::ensure_overlay_presented(overlays);
  auto presenting = presentation::present_overlay_feedback(overlays, /*require_active=*/true);
  const FeedbackOutcome outcome = co_await std::move(presenting);
  if (outcome.kind == FeedbackOutcome::Kind::Failed) {
    // The presenter stops computer use for its own failures; an action's failure only ends this call.
    auto reporting = presentation::handle_feedback_failure(overlays, outcome.generation, outcome.message, false);
    co_await std::move(reporting);
  }
  if (outcome.kind != FeedbackOutcome::Kind::Presented) {
    std::string error = outcome.kind == FeedbackOutcome::Kind::Superseded ? std::string(kPresentationSupersededText)
                                                                          : outcome.message;
    release_claim_if_held(*state, claim_lock, call.abandoned);
    co_return fail(std::move(error));
  }

  if (call.tool_name == "computer.list_windows") {
    if (auto started = mark_action_started(guard, std::nullopt); !started) co_return fail(started.error());
    auto dispatching = tools->computer_tool_dispatch(call, std::move(arguments));
    ToolAnswer answer = co_await std::move(dispatching);
    drop_protected_windows(answer);
    co_return answer;
  }

  ActionTarget target;
  if (call.tool_name == "computer.launch") {
    const std::optional<std::string> app = optional_string_member(arguments, "app");
    if (!app) co_return failure(kMissingAppText);
    if (auto refusal = validate_launch_target(*app)) co_return failure(*refusal);
    target.label = app_display_name(*app);
    target.denial = protected_app_denial(launch_policy_identity(*app), target.label);
    if (!target.denial) {
      // A harmless name may still bring a protected application's open window to the front.
      auto open = tools->matching_open_windows(*app);
      if (open) {
        for (const ComputerWindow& window : *open) {
          if ((target.denial = window_denial(window))) break;
        }
      }
    }
  } else if (call.tool_name == "computer.clipboard" && optional_string_member(arguments, "action") == "read") {
    auto finding = tools->find_target_window(std::nullopt, std::nullopt);
    auto foreground = co_await std::move(finding);
    if (foreground && window_denial(*foreground)) {
      co_return failure("Computer Use cannot read the clipboard while " + app_display_name(foreground->app) +
                        " is frontmost");
    }
    target.label = kClipboardLabel;
  } else if (call.tool_name == "computer.clipboard") {
    target.label = kClipboardLabel;
  } else {
    auto finding = tools->find_target_window(window_id_member(arguments), optional_string_member(arguments, "app"));
    auto window = co_await std::move(finding);
    if (!window) co_return fail(std::move(window.error()));
    target.point = std::pair{window->x + window->width * 0.5, window->y + window->height * 0.5};
    target.label = app_display_name(window->app);
    target.denial = window_denial(*window);
    target.window_id = window->id;
  }
  if (target.denial) {
    co_return failure(control_refusal(target.label, *target.denial));
  }

  if (auto started = mark_action_started(guard, target.point); !started) co_return fail(started.error());

  // The observation covers exactly the window that passed the policy check.
  if (call.tool_name == "computer.observe" && arguments.is_object() && !arguments.contains("window_id") &&
      target.window_id) {
    arguments["window_id"] = *target.window_id;
    arguments.erase("app");
  }
  const bool escape = call.tool_name == "computer.key" && is_escape_key(string_member(arguments, "key")) &&
                      optional_string_member(arguments, "key").has_value();

  if (auto live = ensure_action_not_abandoned(call.abandoned); !live) co_return fail(std::move(live.error()));

  EscapeLoan loan{overlays, call.abandoned};
  if (escape) {
    if (Status suspended = presentation::suspend_escape_shortcut(overlays, call.abandoned); !suspended) {
      co_return fail(suspended.error().what());
    }
    loan.held = true;
  }
  auto dispatching = tools->computer_tool_dispatch(call, std::move(arguments));
  ToolAnswer answer = co_await std::move(dispatching);
  co_return answer;
}

Task<ToolAnswer> DesktopActionPipeline::run(ComputerToolCall call, json arguments) {
  auto broker = broker_.lock();
  if (!broker) co_return failure(kRequestFailedText);
  auto running = run_desktop_tool_call(std::move(broker), overlays_, tools_, std::move(call), std::move(arguments));
  co_return co_await std::move(running);
}

std::shared_ptr<DesktopActionPipeline> connect_desktop_pipeline(const std::shared_ptr<ComputerUseBrokerState>& broker,
                                                                const OverlayStateRef& overlays,
                                                                std::shared_ptr<DesktopTools> tools,
                                                                Executor resume_executor) {
  std::weak_ptr<presentation::ComputerUseOverlayState> weak = overlays;
  BrokerOverlayHooks hooks;
  hooks.ensure_presented = [weak] {
    if (auto o = weak.lock()) presentation::ensure_overlay_presented(o);
  };
  // Registering Escape waits for the X server: neither the broker's accept thread nor the runtime's own
  // threads wait for it, so the give-back goes to the runtime's blocking threads.
  hooks.resume_escape = [weak, resume_executor](const AbandonFlag& flag) {
    spawn(resume_executor, resume_escape_blocking(weak, flag), "give back Escape");
  };
  broker->set_overlay_hooks(std::move(hooks));
  auto pipeline = std::make_shared<DesktopActionPipeline>(broker, overlays, std::move(tools));
  broker->set_dispatcher(pipeline);
  return pipeline;
}

}  // namespace tavrin::cua::pipeline
