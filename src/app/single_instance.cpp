#include "app/single_instance.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/diag.hpp"
#include "app/setup.hpp"
#include "app/window_zoom.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::app {
namespace {

constexpr int kOlderInstanceChecks = 4;

class SingleInstancePlugin final : public fw::Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceHooks hooks) : hooks_(std::move(hooks)) {}
  std::string_view name() const override { return kSingleInstancePluginName; }
  Status setup(const fw::AppHandle& app) override { return single_instance_setup(app, hooks_); }
  void on_event(const fw::AppHandle& app, fw::RunEvent& event) override {
    handle_single_instance_event(app, event, hooks_);
  }

 private:
  SingleInstanceHooks hooks_;
};

void show_startup_error_box(const fw::AppHandle& app, const std::string& text) {
  // The box has no owner window; where no dialog service is up yet, standard error is the place the
  // user's terminal or session log shows.
  if (auto dialogs = app.try_state<fw::Dialogs>()) {
    dialogs->message(std::string(kStartupErrorCaption), text, fw::DialogKind::Error);
  }
  stderr_lines(std::string(kStartupErrorCaption) + ": " + text);
}

[[noreturn]] void exit_after_forward(const fw::AppHandle& app) {
  // A person who started it from a terminal would otherwise see it end at once without a word; a desktop's
  // hand-over of a link or a file needs none.
  if (::isatty(STDERR_FILENO) == 1) {
    stderr_line("Tavrin is already running: this start was handed to it. tavrin-bridge drives it "
                "(tavrin-bridge --ui tray-menu quit quits it).");
  }
  app.cleanup_before_exit();
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace

SingleInstanceHooks default_single_instance_hooks() {
  return SingleInstanceHooks{
      .older_window_present = older_instance_window_present,
      .show_startup_error = show_startup_error_box,
      .exit_after_forward = exit_after_forward,
      .on_activation = act_on_activation,
  };
}

std::unique_ptr<fw::Plugin> register_single_instance_plugin(SingleInstanceHooks hooks) {
  return std::make_unique<SingleInstancePlugin>(std::move(hooks));
}

bool older_instance_window_present(std::string_view /*identifier*/) { return false; }

Status wait_for_older_instance(std::string_view identifier, const std::function<bool(std::string_view)>& window_present,
                               std::chrono::milliseconds pause) {
  for (int check = 0; check < kOlderInstanceChecks; ++check) {
    if (!window_present(identifier)) return {};
    std::this_thread::sleep_for(pause);
  }
  if (window_present(identifier)) {
    return fail("An older Tavrin instance is running. Quit it from the tray, then start this version again.");
  }
  return {};
}

Status single_instance_setup(const fw::AppHandle& app, const SingleInstanceHooks& hooks) {
  const std::string identifier = app.config().identifier;
  auto decided = [&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(wait_for_older_instance(identifier, hooks.older_window_present));
    TAVRIN_ASSIGN_OR_RETURN(ActivationEndpoint endpoint, activation_endpoint(identifier));
    TAVRIN_ASSIGN_OR_RETURN(ActivationRequest request, current_activation_request(app.args()));
    TAVRIN_ASSIGN_OR_RETURN(auto owned, acquire_or_forward_activation(endpoint, request));
    if (!owned) {
      hooks.exit_after_forward(app);
      return {};  // only where the exit hook returns (tests)
    }
    auto [sender, receiver] = ActivationQueue::create(kActivationQueueCapacity);
    auto state = std::make_shared<SingleInstanceState>();
    state->deferred_consumer.emplace(std::move(receiver));
    state->listener = spawn_with_handle(
        app.executor(), serve_activation_requests(std::move(endpoint), std::move(*owned), std::move(sender)),
        "single-instance listener");
    app.manage(std::move(state));
    return {};
  }();
  if (!decided) {
    hooks.show_startup_error(app, "Tavrin could not start.\n\n" + decided.error().what());
    return fail(std::move(decided.error()).set_code(std::string(kStartupErrorShownCode)));
  }
  return {};
}

void handle_single_instance_event(const fw::AppHandle& app, const fw::RunEvent& event,
                                  const SingleInstanceHooks& hooks) {
  if (event.kind() != fw::RunEventKind::Ready && event.kind() != fw::RunEventKind::Exit) return;
  auto state = app.try_state<SingleInstanceState>();
  if (!state) return;
  if (event.kind() == fw::RunEventKind::Ready) {
    std::optional<ActivationQueue::Receiver> receiver;
    {
      std::lock_guard lock(state->mutex);
      receiver = std::exchange(state->deferred_consumer, std::nullopt);
    }
    if (!receiver) return;
    // A shared receiver: the thread's body is copied into its owner.
    auto shared = std::make_shared<ActivationQueue::Receiver>(std::move(*receiver));
    auto consume = [app, shared, act = hooks.on_activation](std::stop_token stop) {
      run_activation_consumer(app, *shared, act, stop);
    };
    Status started = state->consumer.start("activation", std::move(consume));
    if (!started) stderr_line("single instance: no activation consumer: " + started.error().what());
    return;
  }
  TaskHandle listener;
  std::optional<ActivationQueue::Receiver> unstarted;
  {
    std::lock_guard lock(state->mutex);
    listener = std::exchange(state->listener, TaskHandle());
    unstarted = std::exchange(state->deferred_consumer, std::nullopt);
  }
  // The aborted listener closes the socket; the consumer is stopped and joined here (after the activation
  // it is acting on, if any), so that nothing it acts on is freed under it.
  listener.abort();
  state->consumer.stop_all();
}

void run_activation_consumer(const fw::AppHandle& app, const ActivationQueue::Receiver& receiver,
                             const std::function<void(const fw::AppHandle&, const ActivationRequest&)>& act,
                             std::stop_token stop) {
  while (auto request = receiver.receive(stop)) act(app, *request);
}

void act_on_activation(const fw::AppHandle& app, const ActivationRequest& request) {
  if (auto shown = reveal_main_window(app); !shown) {
    stderr_line("window: failed to reveal main window: " + shown.error().what());
  }
  // A bundle named by a relative path is relative to the folder the later start ran in, not to ours.
  std::vector<std::string> args = request.arguments;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::filesystem::path path(args[i]);
    if (path.is_relative() && !request.working_directory.empty() && !workflow_bundle_args({args[i]}).empty()) {
      args[i] = (std::filesystem::path(request.working_directory) / path).string();
    }
  }
  act_on_launch_args(app, args);
}

}  // namespace tavrin::app
